#include "classify/limits.hpp"

#include <algorithm>

HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits) {
    HwFacts facts = machine;
    if (limits.memory_bytes && *limits.memory_bytes > 0)
        facts.ram_bytes = std::min(facts.ram_bytes, *limits.memory_bytes);
    if (limits.usable_cpus > 0) {
        facts.logical_threads = std::min(facts.logical_threads, limits.usable_cpus);
        if (facts.physical_cores > 0)
            facts.physical_cores = std::min(facts.physical_cores, limits.usable_cpus);
    }
    return facts;
}

const char* lowered_by_name(LoweredBy lowered) {
    switch (lowered) {
        case LoweredBy::MemoryLimit:
            return "memory-limit";
        case LoweredBy::CpuQuota:
            return "cpu-quota";
        case LoweredBy::CpuAffinity:
            return "cpu-affinity";
        case LoweredBy::AdapterAccess:
            return "adapter-access";
        case LoweredBy::None:
            break;
    }
    return nullptr;
}

namespace {

LoweredBy cpus_lowered_by(const ProcessLimits& limits) {
    switch (limits.usable_cpus_from) {
        case UsableCpusFrom::Quota:
            return LoweredBy::CpuQuota;
        case UsableCpusFrom::Affinity:
            return LoweredBy::CpuAffinity;
        case UsableCpusFrom::None:
            break;
    }
    return LoweredBy::None;
}

bool same_gpu(const HwFacts& a, const HwFacts& b) {
    return a.gpu_kind == b.gpu_kind && a.vram_bytes == b.vram_bytes &&
           a.has_discrete_gpu == b.has_discrete_gpu && a.is_intel_arc == b.is_intel_arc;
}

}  // namespace

LimitedFacts limit_process_facts(const HwFacts& machine, const HwFacts& usable, const ProcessLimits& limits) {
    LimitedFacts limited;
    limited.facts = limit_facts(usable, limits);
    const HwFacts& facts = limited.facts;
    LoweredFacts& lowered = limited.lowered_by;
    if (facts.ram_bytes < machine.ram_bytes) lowered.ram_bytes = LoweredBy::MemoryLimit;
    if (facts.logical_threads < machine.logical_threads) lowered.logical_threads = cpus_lowered_by(limits);
    if (facts.physical_cores < machine.physical_cores) lowered.physical_cores = cpus_lowered_by(limits);
    if (!same_gpu(facts, machine)) lowered.gpu = LoweredBy::AdapterAccess;
    return limited;
}
