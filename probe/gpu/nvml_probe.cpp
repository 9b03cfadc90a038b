#include "probe/gpu/nvml_probe.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// The library's calling convention, as far as this probe relies on it: every
// function returns 0 on success; the memory record starts with the total.
using NvmlReturn = int;
using NvmlDevice = void*;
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

std::string failed(const char* call, NvmlReturn code) {
    return std::string(call) + " returned " + std::to_string(code);
}

std::uint64_t largest_total(CountFn get_count, HandleFn get_handle, MemoryFn get_memory,
                            GpuLibraryReport* report) {
    unsigned int count = 0;
    const NvmlReturn counted = get_count(&count);
    if (counted != 0 || count == 0) {
        if (report != nullptr) {
            report->detail = counted != 0 ? failed("nvmlDeviceGetCount_v2", counted) : "no devices";
            report->count = counted != 0 ? GpuDeviceCount::Failed : GpuDeviceCount::None;
        }
        return 0;
    }
    if (report != nullptr) report->count = GpuDeviceCount::Listed;
    if (count > nvml_max_devices) {
        if (report != nullptr) {
            report->count = GpuDeviceCount::TooMany;
            report->detail = "nvmlDeviceGetCount_v2 gave " + std::to_string(count) +
                             " devices; only the first " + std::to_string(nvml_max_devices) + " were asked";
        }
        count = nvml_max_devices;
    }
    std::uint64_t largest = 0;
    for (unsigned int index = 0; index < count; ++index) {
        GpuDeviceReport* seen = nullptr;
        if (report != nullptr) {
            seen = &report->devices.emplace_back();
            seen->index = index;
        }
        NvmlDevice device = nullptr;
        const NvmlReturn found = get_handle(index, &device);
        if (found != 0 || device == nullptr) {
            if (seen != nullptr) {
                seen->error = found != 0 ? failed("nvmlDeviceGetHandleByIndex_v2", found)
                                         : "nvmlDeviceGetHandleByIndex_v2 gave no handle";
            }
            continue;
        }
        NvmlMemory memory{};
        const NvmlReturn queried = get_memory(device, &memory);
        if (queried != 0) {
            // Whatever the library left in the record is not an answer.
            if (seen != nullptr) seen->error = failed("nvmlDeviceGetMemoryInfo", queried);
            continue;
        }
        if (seen != nullptr) seen->total_bytes = memory.total;
        largest = std::max<std::uint64_t>(largest, memory.total);
    }
    return largest;
}

// The names of the functions the library lacks, comma-separated.
std::string missing_functions(const std::initializer_list<std::pair<const char*, bool>>& found) {
    std::string names;
    for (const auto& [name, present] : found) {
        if (present) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

}  // namespace

std::uint64_t probe_nvml_vram_from(const char* library, GpuLibraryReport* report) {
    void* const handle = ::dlopen(library, RTLD_LAZY);
    if (handle == nullptr) {
        if (report != nullptr) {
            report->status = GpuLibraryStatus::NotFound;
            const char* message = ::dlerror();
            report->detail = message != nullptr ? message : "";
        }
        return 0;
    }
    const auto init = lookup<InitFn>(handle, "nvmlInit_v2");
    const auto shutdown = lookup<ShutdownFn>(handle, "nvmlShutdown");
    const auto get_count = lookup<CountFn>(handle, "nvmlDeviceGetCount_v2");
    const auto get_handle = lookup<HandleFn>(handle, "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = lookup<MemoryFn>(handle, "nvmlDeviceGetMemoryInfo");
    std::uint64_t largest = 0;
    if (init == nullptr || shutdown == nullptr || get_count == nullptr || get_handle == nullptr ||
        get_memory == nullptr) {
        if (report != nullptr) {
            report->status = GpuLibraryStatus::Incomplete;
            report->detail = missing_functions({{"nvmlInit_v2", init != nullptr},
                                                {"nvmlShutdown", shutdown != nullptr},
                                                {"nvmlDeviceGetCount_v2", get_count != nullptr},
                                                {"nvmlDeviceGetHandleByIndex_v2", get_handle != nullptr},
                                                {"nvmlDeviceGetMemoryInfo", get_memory != nullptr}});
        }
    } else if (const NvmlReturn started = init(); started != 0) {
        if (report != nullptr) {
            report->status = GpuLibraryStatus::InitFailed;
            report->detail = failed("nvmlInit_v2", started);
        }
    } else {
        if (report != nullptr) report->status = GpuLibraryStatus::Ok;
        largest = largest_total(get_count, get_handle, get_memory, report);
        shutdown();
    }
    ::dlclose(handle);
    if (report != nullptr) report->vram_bytes = largest;
    return largest;
}

const char* gpu_library_outcome(const GpuLibraryReport& report) {
    switch (report.status) {
        case GpuLibraryStatus::NotNeeded:
            return "not-needed";
        case GpuLibraryStatus::NotFound:
            return "not-found";
        case GpuLibraryStatus::Incomplete:
            return "incomplete";
        case GpuLibraryStatus::InitFailed:
            return "init-failed";
        case GpuLibraryStatus::Ok:
            break;
    }
    switch (report.count) {
        case GpuDeviceCount::Failed:
            return "count-failed";
        case GpuDeviceCount::None:
            return "no-devices";
        case GpuDeviceCount::TooMany:
            return "too-many-devices";
        case GpuDeviceCount::NotAsked:
        case GpuDeviceCount::Listed:
            break;
    }
    return "devices";
}

std::uint64_t probe_nvml_vram() { return probe_nvml_vram_from(nvml_library_name); }

void merge_nvml_vram(std::vector<GpuCandidate>& candidates, std::uint64_t vram_bytes) {
    if (vram_bytes == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (candidate.vendor_id != pci_vendor_nvidia) continue;
        candidate.is_discrete = true;
        candidate.vram_bytes = std::max(candidate.vram_bytes, vram_bytes);
    }
}

void apply_nvml_vram_from(std::vector<GpuCandidate>& candidates, const char* library,
                          GpuLibraryReport* report) {
    merge_nvml_vram(candidates, probe_nvml_vram_from(library, report));
}

void apply_nvml_vram(std::vector<GpuCandidate>& candidates) {
    apply_nvml_vram_from(candidates, nvml_library_name);
}
