/*
 * Loads the NVIDIA management library at run time with dlopen and calls it through function
 * pointers found by dlsym. It always asks for each device's memory; when a report is wanted, it
 * also asks for the PCI bus id, name, UUID, compute capability and driver version.
 * probe_nvml_vram_from runs the sequence open, resolve, init, per-device queries, shutdown, close,
 * and records each way it can stop in the report's status and detail. Its result, the largest
 * total memory of any device, is what merge_nvml_vram spreads over NVIDIA's candidates;
 * gpu_library_outcome turns the report into a short outcome word.
 */
#include "probe/gpu/nvml_probe.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "probe/base/text.hpp"

namespace {

// The library's calling convention, as far as this probe relies on it: every
// function returns 0 on success; the memory record starts with the total.
using NvmlReturn = int;
using NvmlDevice = void*;
// Field order must match the library's record, since the call fills it through a pointer; only
// total and free are read.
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
// The PCI information record of nvmlDeviceGetPciInfo_v3, as the library documents it.
struct NvmlPciInfo {
    // The layout must match the library's record byte for byte, because the call writes the whole
    // record and bus_id is read from its fixed place.
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;  // device << 16 | vendor
    unsigned int pci_subsystem_id;
    char bus_id[nvml_bus_id_size];  // "00000000:01:00.0"
};
using PciInfoFn = NvmlReturn (*)(NvmlDevice, NvmlPciInfo*);
using TextFn = NvmlReturn (*)(NvmlDevice, char*, unsigned int);
using CapabilityFn = NvmlReturn (*)(NvmlDevice, int*, int*);
using DriverVersionFn = NvmlReturn (*)(char*, unsigned int);

// The functions asked only with a report, each null where the library lacks it.
struct DetailFunctions {
    PciInfoFn pci_info = nullptr;
    TextFn name = nullptr;
    TextFn uuid = nullptr;
    CapabilityFn compute_capability = nullptr;
    DriverVersionFn driver_version = nullptr;
};

template <typename Fn>
Fn lookup(void* library, const char* name) {
    // dlsym gives null for an absent symbol, and callers test for null before any call.
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

std::string failed(const char* call, NvmlReturn code) {
    return std::string(call) + " returned " + std::to_string(code);
}

// A text call's answer: none when it fails or leaves no text in the buffer.
template <unsigned int Size, typename Call>
std::optional<std::string> text_answer(Call&& call) {
    // The buffer is zero-filled, so a call that writes nothing still leaves a terminator. Text
    // counts only if a NUL ends it within Size.
    char buffer[Size] = {};
    if (call(buffer, Size) != 0) return std::nullopt;
    return nvml_buffer_text(buffer, Size);
}

// What tells one device apart, into its report: each function the library
// has, asked once; a failure leaves its fact none.
void ask_details(NvmlDevice device, const DetailFunctions& functions, GpuDeviceReport& seen) {
    if (functions.pci_info != nullptr) {
        NvmlPciInfo info{};
        if (functions.pci_info(device, &info) == 0) {
            const std::optional<std::string> bus_id = nvml_buffer_text(info.bus_id, sizeof info.bus_id);
            if (bus_id) seen.pci_address = pci_address_from_bus_id(*bus_id);
            // The packed ids are kept only alongside a readable address, so a device never carries
            // ids without an address.
            if (seen.pci_address) seen.pci_device_id = info.pci_device_id;
        }
    }
    if (functions.name != nullptr) {
        seen.name = text_answer<nvml_name_size>(
            [&](char* buffer, unsigned int size) { return functions.name(device, buffer, size); });
    }
    if (functions.uuid != nullptr) {
        seen.uuid = text_answer<nvml_uuid_size>(
            [&](char* buffer, unsigned int size) { return functions.uuid(device, buffer, size); });
    }
    if (functions.compute_capability != nullptr) {
        // Negative starting values let compute_capability_text reject a call that succeeds without
        // writing them.
        int major = -1;
        int minor = -1;
        if (functions.compute_capability(device, &major, &minor) == 0) {
            seen.compute_capability = compute_capability_text(major, minor);
        }
    }
}

// Returns the largest total memory over devices whose memory call succeeded, or 0 when the count
// fails or is zero. With a null report, it only queries and records nothing.
std::uint64_t largest_total(CountFn get_count, HandleFn get_handle, MemoryFn get_memory,
                            const DetailFunctions& details, GpuLibraryReport* report) {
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
    // The count is capped at nvml_max_devices. The report keeps the number the library gave, and
    // only the first nvml_max_devices indices are asked.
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
            // Each index gets an entry before its handle is sought, so devices[i] is index i even
            // for failed devices. match_library_devices needs this to match by index.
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
        if (seen != nullptr) {
            // handle marks that the device answered, even when its memory call then failed; its
            // details are still asked.
            seen->handle = true;
            if (queried != 0) {
                seen->error = failed("nvmlDeviceGetMemoryInfo", queried);
            } else {
                seen->total_bytes = memory.total;
                // The library's own three figures; a free above the total is no answer.
                if (memory.free <= memory.total) seen->free_bytes = memory.free;
            }
            ask_details(device, details, *seen);
        }
        // Whatever the library left in a failed call's record is not an answer.
        if (queried != 0) continue;
        largest = std::max<std::uint64_t>(largest, memory.total);
    }
    return largest;
}

// The names of the functions the library lacks, comma-separated.
std::string missing_functions(const std::initializer_list<std::pair<const char*, bool>>& found) {
    // The names are joined in the order given, skipping the ones that were found.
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
    // RTLD_LAZY defers binding each function until it is first called.
    void* const handle = ::dlopen(library, RTLD_LAZY);
    if (handle == nullptr) {
        if (report != nullptr) {
            report->status = GpuLibraryStatus::NotFound;
            // dlerror can return null, which leaves the detail empty.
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
    // All five functions are needed. If any is missing, the status is Incomplete and the detail
    // lists exactly the missing names.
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
        DetailFunctions details;
        if (report != nullptr) {
            // Looked up only for a report: the plain call's library sees the five names alone.
            details.pci_info = lookup<PciInfoFn>(handle, "nvmlDeviceGetPciInfo_v3");
            details.name = lookup<TextFn>(handle, "nvmlDeviceGetName");
            details.uuid = lookup<TextFn>(handle, "nvmlDeviceGetUUID");
            details.compute_capability = lookup<CapabilityFn>(handle, "nvmlDeviceGetCudaComputeCapability");
            details.driver_version = lookup<DriverVersionFn>(handle, "nvmlSystemGetDriverVersion");
            report->status = GpuLibraryStatus::Ok;
        }
        largest = largest_total(get_count, get_handle, get_memory, details, report);
        // The driver version is asked before shutdown, while the library is still initialised.
        if (report != nullptr && details.driver_version != nullptr) {
            report->driver_version = text_answer<nvml_driver_version_size>(
                [&](char* buffer, unsigned int size) { return details.driver_version(buffer, size); });
        }
        // Shutdown is called only after a successful init.
        shutdown();
    }
    ::dlclose(handle);
    // vram_bytes is 0 whenever the probe stopped early.
    if (report != nullptr) report->vram_bytes = largest;
    return largest;
}

std::optional<std::string> nvml_buffer_text(const char* buffer, std::size_t size) {
    // The NUL must lie within size; a buffer with no terminator, or an empty text, gives none.
    const void* end = std::memchr(buffer, '\0', size);
    if (end == nullptr || end == buffer) return std::nullopt;
    return std::string(buffer, static_cast<const char*>(end));
}

std::optional<std::string> pci_address_from_bus_id(std::string_view bus_id) {
    // domain ":" bus ":" device "." function, as the kernel names the function.
    const std::size_t colon = bus_id.find(':');
    // The domain must be one to eight characters, followed by exactly eight characters of the form
    // ":BB:DD.F". This also keeps the indexing below in range.
    if (colon == 0 || colon == std::string_view::npos || colon > 8 || bus_id.size() != colon + 8) {
        return std::nullopt;
    }
    const std::string_view rest = bus_id.substr(colon);
    if (rest[0] != ':' || rest[3] != ':' || rest[6] != '.' || rest[7] < '0' || rest[7] > '7')
        return std::nullopt;
    const std::optional<std::uint64_t> domain = parse_hex_digits_u64(bus_id.substr(0, colon));
    const std::optional<std::uint64_t> bus = parse_hex_digits_u64(rest.substr(1, 2));
    const std::optional<std::uint64_t> device = parse_hex_digits_u64(rest.substr(4, 2));
    // The device number must be at most 0x1f and the function a digit 0 to 7.
    if (!domain || !bus || !device || *device > 0x1F) return std::nullopt;
    // Worked example: "00000000:01:00.0" gives colon 8, rest ":01:00.0", domain 0, bus 1, device 0
    // and function '0', written with widths 4, 2 and 2 as "0000:01:00.0".
    return lower_hex(*domain, 4) + ':' + lower_hex(*bus, 2) + ':' + lower_hex(*device, 2) + '.' + rest[7];
}

std::optional<std::string> compute_capability_text(int major, int minor) {
    // Either figure left negative means the library gave no capability.
    if (major < 0 || minor < 0) return std::nullopt;
    return std::to_string(major) + "." + std::to_string(minor);
}

const char* gpu_library_outcome(const GpuLibraryReport& report) {
    // Status is checked first; the device count matters only once the library answered Ok.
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
        // NotAsked and Listed both mean the device stage reported no failure, so both read as
        // "devices".
        case GpuDeviceCount::NotAsked:
        case GpuDeviceCount::Listed:
            break;
    }
    return "devices";
}

// Called without a report, so only the five required functions are looked up.
std::uint64_t probe_nvml_vram() { return probe_nvml_vram_from(nvml_library_name); }

void merge_nvml_vram(std::vector<GpuCandidate>& candidates, std::uint64_t vram_bytes) {
    // Zero means the probe learned nothing, so the candidates are left unchanged.
    if (vram_bytes == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (candidate.vendor_id != pci_vendor_nvidia) continue;
        // The single largest total is given to every NVIDIA candidate, raising but never lowering
        // its own figure, and each is marked discrete.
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
