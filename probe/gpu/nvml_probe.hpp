#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/gpu/drm_scan.hpp"

enum class GpuLibraryStatus : std::uint8_t { NotNeeded, NotFound, Incomplete, InitFailed, Ok };

// What the library's device count said, once it started.
enum class GpuDeviceCount : std::uint8_t {
    NotAsked,  // the library was not needed, not found, incomplete, or did not start
    Failed,    // nvmlDeviceGetCount_v2 returned an error
    None,      // it counted no device
    Listed,    // it counted devices, each asked about
    TooMany,   // it counted more than nvml_max_devices: only those were asked about
};

// One device index the GPU management library was asked about.
struct GpuDeviceReport {
    std::uint32_t index = 0;
    std::optional<std::uint64_t> total_bytes;  // none when a call failed
    std::string error;                         // the call that failed and how, or empty
};

struct GpuLibraryReport {
    GpuLibraryStatus status = GpuLibraryStatus::NotNeeded;
    std::string detail;  // the loader's message, the missing functions, a return code; empty for none
    GpuDeviceCount count = GpuDeviceCount::NotAsked;
    std::vector<GpuDeviceReport> devices;
    std::uint64_t vram_bytes = 0;  // the largest total, given to the NVIDIA adapters
};

inline constexpr const char* nvml_library_name = "libnvidia-ml.so.1";

// The most device indexes the probe asks about, far beyond any machine's
// devices: a broken library that reports 2^31 of them would otherwise hold
// the call for minutes, and grow a report until memory runs out.
inline constexpr unsigned int nvml_max_devices = 4096;

// The largest total memory over the devices that the GPU management library
// reports (the first nvml_max_devices of them), 0 on any failure. The library is loaded and unloaded within
// the call. With a report, how far it got and what each device answered are recorded there; the library sees
// the same calls either way.
std::uint64_t probe_nvml_vram_from(const char* library,  // a path or a soname
                                   GpuLibraryReport* report = nullptr);

// How far the library got, as a code the views put into words: "not-needed",
// "not-found", "incomplete", "init-failed", then, once it started, its count:
// "count-failed", "no-devices", "too-many-devices" (only the first
// nvml_max_devices asked about) or "devices" (each device asked about).
const char* gpu_library_outcome(const GpuLibraryReport& report);

// Asks the library by its soname, found by the dynamic loader.
std::uint64_t probe_nvml_vram();

// Gives every NVIDIA candidate the library's figure, when it has one: such a
// candidate becomes discrete with the larger of its own and that memory.
void merge_nvml_vram(std::vector<GpuCandidate>& candidates, std::uint64_t vram_bytes);

// probe_nvml_vram_from() merged into the candidates.
void apply_nvml_vram_from(std::vector<GpuCandidate>& candidates, const char* library,
                          GpuLibraryReport* report = nullptr);

// probe_nvml_vram() merged into the candidates.
void apply_nvml_vram(std::vector<GpuCandidate>& candidates);
