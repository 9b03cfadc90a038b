#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // What tells the device apart, asked only with a report, each none when
    // the library lacks the function, the call fails or its answer is no text.
    bool handle = false;                            // its handle lookup succeeded
    std::optional<std::uint64_t> free_bytes;        // the memory record's free, with the total
    std::optional<std::string> pci_address;         // its bus id in the kernel's form, "0000:01:00.0"
    std::optional<std::uint32_t> pci_device_id;     // device << 16 | vendor, with the bus id
    std::optional<std::string> name;                // "NVIDIA GeForce RTX 4090"
    std::optional<std::string> uuid;                // "GPU-5f3c..."
    std::optional<std::string> compute_capability;  // "8.6"
};

struct GpuLibraryReport {
    GpuLibraryStatus status = GpuLibraryStatus::NotNeeded;
    std::string detail;  // the loader's message, the missing functions, a return code; empty for none
    GpuDeviceCount count = GpuDeviceCount::NotAsked;
    std::vector<GpuDeviceReport> devices;
    std::uint64_t vram_bytes = 0;               // the largest total, given to the NVIDIA adapters
    std::optional<std::string> driver_version;  // "550.54.14", asked only with a report
};

inline constexpr const char* nvml_library_name = "libnvidia-ml.so.1";

// The most device indexes the probe asks about, far beyond any machine's
// devices: a broken library that reports 2^31 of them would otherwise hold
// the call for minutes, and grow a report until memory runs out.
inline constexpr unsigned int nvml_max_devices = 4096;

// The sizes of the buffers given to the library's text calls: its own
// documented bounds (a name and a UUID take 96 bytes, the driver version 80).
inline constexpr unsigned int nvml_name_size = 96;
inline constexpr unsigned int nvml_uuid_size = 96;
inline constexpr unsigned int nvml_driver_version_size = 80;
inline constexpr std::size_t nvml_bus_id_size = 32;

// The text a library call left in a fixed buffer of size bytes: up to its
// first NUL; none without a NUL inside the buffer, or when empty.
std::optional<std::string> nvml_buffer_text(const char* buffer, std::size_t size);

// A bus id as the library writes it ("00000000:01:00.0": the domain in up to
// eight hex digits, either case) in the kernel's form ("0000:01:00.0": four
// or more lower-case digits of domain); none for any other text.
std::optional<std::string> pci_address_from_bus_id(std::string_view bus_id);

// "8.6" from the library's major and minor; none when either is negative.
std::optional<std::string> compute_capability_text(int major, int minor);

// The largest total memory over the devices that the GPU management library
// reports (the first nvml_max_devices of them), 0 on any failure. The library is loaded and unloaded within
// the call. Without a report it sees the five calls only; with one, how far it got and what each device
// answered are recorded there, and each device whose handle it gave is also asked, where the library has the
// function, for its PCI information, name, UUID and compute capability (after its memory), and the library
// once for its driver version (before the shutdown). A failing call leaves its fact unknown, nothing else.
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
