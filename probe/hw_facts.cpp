#include "probe/hw_facts.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "probe/cpu_topology.hpp"
#include "probe/drm_scan.hpp"
#include "probe/nvml_probe.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::uint64_t probe_ram_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    // Older kernels count in mem_unit-sized units; the product is the byte total.
    return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

std::int32_t hardware_concurrency_threads() {
    const unsigned int threads = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<std::int32_t>(
        std::min<unsigned int>(threads, std::numeric_limits<std::int32_t>::max()));
}

HwFacts fill_hw_facts_from(const ProbeSources& sources) {
    HwFacts facts;
    facts.ram_bytes = probe_ram_bytes();

    const CpuTopology cpu = probe_cpu_topology_at(sources.cpuinfo);
    facts.physical_cores = cpu.physical_cores;
    facts.logical_threads = cpu.logical_threads;
    if (facts.logical_threads <= 0) facts.logical_threads = hardware_concurrency_threads();

    std::vector<GpuCandidate> candidates = scan_drm_gpus_in(sources.drm_dir);
    const bool has_nvidia =
        std::any_of(candidates.begin(), candidates.end(),
                    [](const GpuCandidate& c) { return c.vendor_id == pci_vendor_nvidia; });
    // The management library is only loaded when the scan found its vendor's card.
    if (has_nvidia) apply_nvml_vram_from(candidates, sources.nvml_library);
    if (candidates.empty()) return facts;

    const GpuCandidate best = choose_best_gpu(candidates);
    facts.is_intel_arc = best.vendor_id == pci_vendor_intel && best.is_arc;
    if (best.is_discrete) {
        facts.gpu_kind = static_cast<std::int32_t>(GpuKind::Discrete);
        facts.has_discrete_gpu = true;
        facts.vram_bytes = best.vram_bytes;
    } else {
        facts.gpu_kind = static_cast<std::int32_t>(GpuKind::Integrated);
    }
    return facts;
}

HwFacts fill_hw_facts_platform() {
    return fill_hw_facts_from({cpuinfo_path, drm_class_dir, nvml_library_name});
}

HwFacts detect_hw_facts() { return fill_hw_facts_platform(); }
