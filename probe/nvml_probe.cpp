/*
 * Loads the GPU management library at run time, looks up five of its functions by name, starts it,
 * asks each device index for its memory record and keeps the largest total, then shuts it down and
 * unloads it. A failure at any step before the count yields 0. merge_nvml_vram gives that figure
 * to every NVIDIA candidate, which then becomes discrete with the larger of its own memory and the
 * figure.
 */
#include "probe/nvml_probe.hpp"

#include <dlfcn.h>

#include <algorithm>

namespace {

// The library's calling convention, as far as this probe relies on it: every
// function returns 0 on success; the memory record starts with the total.
using NvmlReturn = int;
using NvmlDevice = void*;
// Only total is read, but the three fields keep the record's layout the library writes into.
struct NvmlMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using CountFn = NvmlReturn (*)(unsigned int*);
using HandleFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
using MemoryFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);

template <typename Fn>
Fn lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

std::uint64_t largest_total(CountFn get_count, HandleFn get_handle, MemoryFn get_memory) {
    unsigned int count = 0;
    // A failed count and a count of zero both give 0, the same as no figure at all.
    if (get_count(&count) != 0 || count == 0) return 0;
    std::uint64_t largest = 0;
    for (unsigned int index = 0; index < count; ++index) {
        NvmlDevice device = nullptr;
        // A device whose handle or memory call fails is skipped: devices answering 8 GiB, an
        // error, then 24 GiB give 24 GiB.
        if (get_handle(index, &device) != 0 || device == nullptr) continue;
        NvmlMemory memory{};
        if (get_memory(device, &memory) != 0) continue;
        largest = std::max<std::uint64_t>(largest, memory.total);
    }
    return largest;
}

}  // namespace

std::uint64_t probe_nvml_vram_from(const char* library) {
    void* const handle = ::dlopen(library, RTLD_LAZY);
    if (handle == nullptr) return 0;
    const auto init = lookup<InitFn>(handle, "nvmlInit_v2");
    const auto shutdown = lookup<ShutdownFn>(handle, "nvmlShutdown");
    const auto get_count = lookup<CountFn>(handle, "nvmlDeviceGetCount_v2");
    const auto get_handle = lookup<HandleFn>(handle, "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = lookup<MemoryFn>(handle, "nvmlDeviceGetMemoryInfo");
    std::uint64_t largest = 0;
    // No device call runs unless all five functions resolve and init returns 0; shutdown runs only
    // after a successful init.
    if (init != nullptr && shutdown != nullptr && get_count != nullptr &&
        get_handle != nullptr && get_memory != nullptr && init() == 0) {
        largest = largest_total(get_count, get_handle, get_memory);
        shutdown();
    }
    ::dlclose(handle);
    return largest;
}

std::uint64_t probe_nvml_vram() { return probe_nvml_vram_from(nvml_library_name); }

void merge_nvml_vram(std::vector<GpuCandidate>& candidates, std::uint64_t vram_bytes) {
    // 0 means no figure, so no candidate changes.
    if (vram_bytes == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (candidate.vendor_id != pci_vendor_nvidia) continue;
        candidate.is_discrete = true;
        candidate.vram_bytes = std::max(candidate.vram_bytes, vram_bytes);
    }
}

void apply_nvml_vram_from(std::vector<GpuCandidate>& candidates, const char* library) {
    merge_nvml_vram(candidates, probe_nvml_vram_from(library));
}

void apply_nvml_vram(std::vector<GpuCandidate>& candidates) {
    apply_nvml_vram_from(candidates, nvml_library_name);
}
