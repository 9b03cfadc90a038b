/*
 * Gathers the machine's facts in one pass: memory from sysinfo(2), cores and threads from the
 * root's cpuinfo with fallbacks, then the GPU candidates of the DRM scan, which the GPU library
 * may give memory before the best one is chosen and written into the record. A report, when
 * passed, rides the same pass and also takes the kernel names, the CPU's answer, the adapters'
 * names, NVIDIA's driver listing and WSL's /dev/dxg. The order matters: adapters are named only
 * after the scan has listed them, and the library's memory is applied before the choice so that
 * the choice and the scores compare it. write_gpu_facts writes the GPU fields both for the machine
 * and in with_gpu_of.
 */
#include "probe/hw_facts.hpp"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/nvidia_driver.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/gpu/pci_ids.hpp"

std::uint64_t probe_ram_bytes() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return 0;
    // Older kernels count in mem_unit-sized units; the product is the byte total.
    return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

// Only the release's letters are lowered, since the word is already lower case:
// "4.4.0-19041-Microsoft" matches at its 'M'. An empty release finds nothing and gives false.
bool is_wsl_release(std::string_view release) {
    constexpr std::string_view word = "microsoft";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto found = std::search(release.begin(), release.end(), word.begin(), word.end(),
                                   [&lower](char a, char b) { return lower(a) == b; });
    return found != release.end();
}

// On failure both names stay empty, so a report then shows no release and is_wsl_release gives
// false.
KernelNames kernel_names() {
    struct utsname names{};
    if (::uname(&names) != 0) return {};
    return {names.release, names.machine};
}

namespace {

// The scan's final word on each card it kept: memory after the GPU library,
// the score the choice compared, and which one it chose.
void record_choice(std::vector<AdapterReport>& adapters, const std::vector<GpuCandidate>& candidates,
                   std::size_t chosen) {
    // Adapters that the scan did not keep as candidates keep what the scan wrote; each kept one's
    // index must lie within candidates.
    for (AdapterReport& card : adapters) {
        if (!card.candidate) continue;
        const GpuCandidate& candidate = candidates[*card.candidate];
        card.discrete = candidate.is_discrete;
        card.vram_bytes = candidate.vram_bytes;
        card.is_arc = candidate.is_arc;
        card.score = gpu_score(candidate);
        card.chosen = *card.candidate == chosen;
    }
}

}  // namespace

HwFacts fill_hw_facts_from(const MachineRoot& root, ProbeReport* report) {
    HwFacts facts;
    facts.ram_bytes = probe_ram_bytes();

    const CpuTopology cpu =
        probe_cpu_topology_at(root.path(cpuinfo_path), report != nullptr ? &report->cpu : nullptr);
    facts.physical_cores = cpu.physical_cores;
    // The topology count is compiled in only where cores_from_topology holds, and is asked only
    // when cpuinfo gave no cores.
    if constexpr (cores_from_topology) {
        if (facts.physical_cores == 0)
            facts.physical_cores = count_cores_from_topology(root.path(cpu_topology_dir));
    }
    facts.logical_threads = cpu.logical_threads;
    // Zero or a negative count from cpuinfo falls back to the count the standard library reports.
    if (facts.logical_threads <= 0) facts.logical_threads = hardware_concurrency_threads();
    if (report != nullptr) {
        KernelNames kernel = kernel_names();
        report->kernel_release = std::move(kernel.release);
        report->wsl = is_wsl_release(report->kernel_release);
        report->cpu_answer = probe_cpu_answer(report->cpu, kernel.machine, root.path(sysfs_dir).c_str());
    }

    std::vector<GpuCandidate> candidates =
        scan_drm_gpus_in(root.path(drm_class_dir), report != nullptr ? &report->adapters : nullptr);
    // Must follow the scan, which is what fills report->adapters.
    if (report != nullptr) name_adapters(report->adapters);
    const bool has_nvidia = std::any_of(candidates.begin(), candidates.end(), [](const GpuCandidate& c) {
        return c.vendor_id == pci_vendor_nvidia;
    });
    // The management library is only loaded when the scan found its vendor's
    // card; for a report also where NVIDIA's driver lists a GPU or WSL passes one through.
    bool library_wanted = has_nvidia;
    if (report != nullptr) {
        report->nvidia_driver_gpus = list_nvidia_driver_gpus(root.path("/proc").c_str());
        struct stat dxg{};
        // && stops before stat(2) off WSL, so dxg is false there without touching the file.
        report->dxg = report->wsl && ::stat(root.path("/dev/dxg").c_str(), &dxg) == 0;
        library_wanted = library_wanted || !report->nvidia_driver_gpus.empty() || report->dxg;
    }
    if (library_wanted) {
        apply_nvml_vram_from(candidates, root.gpu_library,
                             report != nullptr ? &report->gpu_library : nullptr);
    }
    // Copied after the library has run, so the report holds the memory the choice compares.
    if (report != nullptr) report->candidates = candidates;
    // With no card the GPU fields keep their defaults: kind None, no memory, no discrete or Arc
    // mark.
    if (candidates.empty()) return facts;

    const std::size_t chosen = choose_best_gpu_index(candidates);
    if (report != nullptr) record_choice(report->adapters, candidates, chosen);
    write_gpu_facts(facts, candidates[chosen]);
    return facts;
}

// The integrated branch leaves vram_bytes and has_discrete_gpu as they were, so the fields must
// start cleared; with_gpu_of clears them first. A discrete card with 8 GiB gives kind 3, the
// discrete mark and 8 GiB; the Arc mark needs Intel's vendor id too.
void write_gpu_facts(HwFacts& facts, const GpuCandidate& chosen) {
    facts.is_intel_arc = chosen.vendor_id == pci_vendor_intel && chosen.is_arc;
    if (chosen.is_discrete) {
        facts.gpu_kind = static_cast<std::int32_t>(GpuKind::Discrete);
        facts.has_discrete_gpu = true;
        facts.vram_bytes = chosen.vram_bytes;
    } else {
        facts.gpu_kind = static_cast<std::int32_t>(GpuKind::Integrated);
    }
}

std::optional<std::size_t> usable_gpu_choice(const std::vector<GpuCandidate>& candidates,
                                             const std::vector<bool>& usable) {
    std::vector<GpuCandidate> kept;
    std::vector<std::size_t> place;  // each kept candidate's index in candidates
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // For three candidates and usable {false}, indices 1 and 2 are kept; a choice of 0 among
        // them maps back through place to 1.
        if (i >= usable.size() || usable[i]) {
            kept.push_back(candidates[i]);
            place.push_back(i);
        }
    }
    // The subset keeps the listing order, so ties go as on the machine.
    if (kept.empty()) return std::nullopt;
    return place[choose_best_gpu_index(kept)];
}

HwFacts with_gpu_of(const HwFacts& machine, const GpuCandidate* chosen) {
    HwFacts facts = machine;
    // The record's GPU fields are reset to a default record's before writing, because
    // write_gpu_facts leaves some of them untouched; memory, cores and the Apple mark stay the
    // machine's.
    const HwFacts without_card;
    facts.gpu_kind = without_card.gpu_kind;
    facts.vram_bytes = without_card.vram_bytes;
    facts.has_discrete_gpu = without_card.has_discrete_gpu;
    facts.is_intel_arc = without_card.is_intel_arc;
    if (chosen != nullptr) write_gpu_facts(facts, *chosen);
    return facts;
}

// Passes no report, so none of the report-only probes run.
HwFacts fill_hw_facts_platform() { return fill_hw_facts_from(MachineRoot{}); }

HwFacts detect_hw_facts() { return fill_hw_facts_platform(); }
