#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/core_kinds.hpp"
#include "probe/gpu_candidate.hpp"

// What one probe saw beyond the facts, for explaining them. The driver fills
// it only when asked; the plain call does none of this work.

// One card<N> entry of the DRM class directory, whether the scan kept it or not.
struct AdapterReport {
    std::string name;                        // "card0"
    std::optional<std::string> pci_address;  // where its device link leads, e.g. "0000:0a:00.0"
    std::optional<std::uint64_t> vendor_id;  // none when the file is missing, unreadable or no number
    std::optional<std::uint64_t> device_id;
    std::optional<std::string> vendor_name;  // from the PCI id database; none without an entry or a database
    std::optional<std::string> device_name;
    bool discrete = false;
    std::uint64_t vram_bytes = 0;
    std::optional<std::uint64_t> shared_memory_bytes;  // amdgpu's GTT size: an APU's real budget
    bool is_arc = false;
    std::optional<std::uint64_t> score;  // none for a skipped card
    bool chosen = false;
    const char* skipped = nullptr;         // why the scan left it out, or null
    std::optional<std::size_t> candidate;  // its place in the scan's candidate list
};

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

// One "processor" line of /proc/cpuinfo and what its block says of the core.
struct CpuProcessorReport {
    std::optional<std::int32_t> processor;  // its number; none where the line holds no number
    // The Arm "CPU implementer" and "CPU part" of its block, e.g. "0x41" and
    // "0xd0c", by which cores of one kind group; empty where none is named.
    // Older 32-bit Arm kernels name them once, in a block without a processor
    // after the processors' own: theirs then, for each processor without any.
    std::string implementer;
    std::string part;
};

// What /proc/cpuinfo says of the processors beyond their count.
struct CpuReport {
    std::string vendor;      // the first "vendor_id", e.g. "GenuineIntel"; empty without one
    std::string model_name;  // the first "model name"
    // The x86_flag_words on every "flags" line and the arm_feature_words on
    // every "Features" line, in the lists' order: what every core can do.
    std::vector<std::string> flags;
    std::vector<std::string> features;
    bool hypervisor = false;  // "hypervisor" among the first flags line's words
    bool flags_seen = false;  // any "flags" line: the x86 layout
    // Any "fdiv_bug" line: only a 32-bit x86 kernel writes one (with its
    // other bug lines), whatever the processor's "lm" says.
    bool fdiv_bug = false;
    std::vector<CpuProcessorReport> processors;  // in the text's order
};

// The CPU as a program picks its build and its threads by: the report's
// words read through the x86-64 psABI levels and the feature lists, and the
// kinds of its cores from the kernel's sysfs.
struct CpuAnswer {
    std::optional<std::string> vendor;  // vendor_id, else the first processor's implementer named
    // The first "model name", else the name of the strongest Arm cores; none
    // without either.
    std::optional<std::string> model;
    // "x86-64-v1" to "x86-64-v4"; none below v1, without flags, or where no
    // x86-64 program runs (a 32-bit kernel, a kernel of another machine).
    std::optional<std::string> isa_level;
    // Why isa_level is none, a code the views put into words: "no-flags",
    // "below-v1", "32-bit-kernel" or "other-machine"; null with a level.
    const char* isa_level_absent = nullptr;
    std::vector<std::string> features;  // x86_feature_words, then arm_feature_words, that all share
    std::vector<CoreKind> core_kinds;   // the strongest first; empty for one kind or none known
    std::optional<bool> hypervisor;     // the first flags line's word; none without a flags line
};

struct ProbeReport {
    std::vector<AdapterReport> adapters;  // by card number, equal numbers in the listing order
    // The scan's candidates in the listing order, with the GPU library's memory
    // given: what the choice compared, for a choice over some of them.
    std::vector<GpuCandidate> candidates;
    GpuLibraryReport gpu_library;
    std::string kernel_release;  // uname(2)'s release
    bool wsl = false;            // is_wsl_release(kernel_release)
    CpuReport cpu;
    CpuAnswer cpu_answer;
};
