#pragma once

#include <cstdint>
#include <vector>

#include "probe/drm_scan.hpp"
#include "probe/probe_report.hpp"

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
