#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/base/visibility.hpp"
#include "probe/cpu/cpu_answer.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/machine_root.hpp"

// Kind of the machine's main graphics adapter; the numbers are part of the
// Python interface (the "gpu_kind" entry of detect_hw_facts()).
enum class GpuKind : std::int32_t {
    None = 0,
    Integrated = 1,
    Unified = 2,  // unified-memory GPU of an Apple silicon machine; never probed on Linux
    Discrete = 3,
};

// What the probes found out about the machine; all zero when nothing was found.
struct HwFacts {
    std::uint64_t ram_bytes = 0;
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
    std::int32_t gpu_kind = static_cast<std::int32_t>(GpuKind::None);
    std::uint64_t vram_bytes = 0;
    bool has_discrete_gpu = false;
    bool is_apple_silicon = false;
    bool is_intel_arc = false;
};

// What one probe saw beyond the facts, for explaining them. The driver fills
// it only when asked; the plain call does none of this work.
struct ProbeReport {
    std::vector<AdapterReport> adapters;  // by card number, equal numbers in the listing order
    // The scan's candidates in the listing order, with the GPU library's memory
    // given: what the choice compared, for a choice over some of them.
    std::vector<GpuCandidate> candidates;
    GpuLibraryReport gpu_library;
    std::string kernel_release;  // uname(2)'s release
    bool wsl = false;            // is_wsl_release(kernel_release)
    // The PCI addresses NVIDIA's driver lists under /proc/driver/nvidia/gpus, sorted.
    std::vector<std::string> nvidia_driver_gpus;
    bool dxg = false;  // on WSL, /dev/dxg exists: the Windows GPU passed through
    CpuReport cpu;
    CpuAnswer cpu_answer;
};

// Total main memory from sysinfo(2): totalram * mem_unit, 0 when the call fails.
std::uint64_t probe_ram_bytes();

// Runs every probe under root and returns the filled record. With
// a report, also records every adapter seen, the candidates, the GPU library's
// answer, the kernel release, what /proc/cpuinfo says of the processors and the
// CPU's answer (with the kinds of its cores and its NUMA nodes from the root's
// /sys) there, the GPUs NVIDIA's driver lists under the root's /proc and WSL's
// /dev/dxg; the library is then also loaded where either shows a GPU that the
// DRM scan did not, and asked what tells its devices apart. The facts are the
// same either way.
HwFacts fill_hw_facts_from(const MachineRoot& root, ProbeReport* report = nullptr);

// Writes the GPU fields of a record from the candidate chosen for it, as the
// driver writes the machine's: kind, discrete mark, video memory and Arc mark.
void write_gpu_facts(HwFacts& facts, const GpuCandidate& chosen);

// The index in candidates of the card the driver's choice takes among the
// usable ones alone (candidates in the listing order, so ties go as on the
// machine; usable by index, a candidate past its end counts as usable);
// none when no candidate is usable.
std::optional<std::size_t> usable_gpu_choice(const std::vector<GpuCandidate>& candidates,
                                             const std::vector<bool>& usable);

// The record with its GPU fields written from one candidate, as the driver
// writes the machine's, or a machine without a card's for none.
HwFacts with_gpu_of(const HwFacts& machine, const GpuCandidate* chosen);

// Whether a kernel release is one of WSL's kernels, which name themselves
// ("5.15.153.1-microsoft-standard-WSL2", "4.4.0-19041-Microsoft"): "microsoft"
// in any case of its ASCII letters.
bool is_wsl_release(std::string_view release);

// uname(2)'s release and machine ("x86_64", "aarch64", "i686"), from one call;
// both empty when it fails.
struct KernelNames {
    std::string release;
    std::string machine;
};
KernelNames kernel_names();

// The Linux probe driver over the machine itself (MachineRoot{}: the real paths).
KELVO_EXPORT HwFacts fill_hw_facts_platform();

// Public entry: one fresh probe of the machine.
KELVO_EXPORT HwFacts detect_hw_facts();
