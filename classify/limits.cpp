/*
 * Lowers a machine's hardware facts to what one process may use and records which limit caused
 * each drop. limit_facts takes the smaller of RAM and each memory limit, of threads and usable
 * CPUs, and of cores and usable cores (or CPUs). limit_process_facts runs it over the usable
 * facts, which carry the GPU of the cards the process can reach, then compares each result field
 * with the machine's to name the cause through cpus_lowered_by and same_gpu.
 */
#include "classify/limits.hpp"

#include <algorithm>

HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits) {
    HwFacts facts = machine;
    if (limits.memory_bytes && *limits.memory_bytes > 0)
        facts.ram_bytes = std::min(facts.ram_bytes, *limits.memory_bytes);
    if (limits.memory_high_bytes && *limits.memory_high_bytes > 0)
        facts.ram_bytes = std::min(facts.ram_bytes, *limits.memory_high_bytes);
    if (limits.usable_cpus > 0) facts.logical_threads = std::min(facts.logical_threads, limits.usable_cpus);
    // The cores the affinity's CPUs hold where they are known: two SMT
    // siblings are one core, not two.
    const std::int32_t cores_cap =
        limits.usable_cores && *limits.usable_cores > 0 ? *limits.usable_cores : limits.usable_cpus;
    if (facts.physical_cores > 0 && cores_cap > 0)
        facts.physical_cores = std::min(facts.physical_cores, cores_cap);
    return facts;
}

const char* lowered_by_name(LoweredBy lowered) {
    switch (lowered) {
        case LoweredBy::MemoryLimit:
            return "memory-limit";
        case LoweredBy::MemoryHigh:
            return "memory-high";
        case LoweredBy::CpuQuota:
            return "cpu-quota";
        case LoweredBy::CpuAffinity:
            return "cpu-affinity";
        case LoweredBy::AdapterAccess:
            return "adapter-access";
        case LoweredBy::None:
            break;
    }
    // Reached for None and for any value outside the enum's cases, so callers must handle a null
    // name.
    return nullptr;
}

namespace {

LoweredBy cpus_lowered_by(UsableCpusFrom from) {
    switch (from) {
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
    if (facts.ram_bytes < machine.ram_bytes) {
        // memory.high lowers it where it is below the limit (or there is none); a tie is the limit's.
        const bool by_high = limits.memory_high_bytes && facts.ram_bytes == *limits.memory_high_bytes &&
                             (!limits.memory_bytes || *limits.memory_high_bytes < *limits.memory_bytes);
        // Example: machine 16 GiB, memory limit 8 GiB, memory.high 6 GiB gives 6 GiB, equal to
        // memory.high and below the limit, so MemoryHigh. With both at 8 GiB the tie goes to
        // MemoryLimit.
        lowered.ram_bytes = by_high ? LoweredBy::MemoryHigh : LoweredBy::MemoryLimit;
    }
    if (facts.logical_threads < machine.logical_threads)
        lowered.logical_threads = cpus_lowered_by(limits.usable_cpus_from);
    if (facts.physical_cores < machine.physical_cores) {
        // Mirrors cores_cap in limit_facts: the cause is usable_cores' source only when
        // usable_cores was the cap actually applied, otherwise usable_cpus' source.
        lowered.physical_cores =
            cpus_lowered_by(limits.usable_cores && *limits.usable_cores > 0 ? limits.usable_cores_from
                                                                            : limits.usable_cpus_from);
    }
    // limit_facts never touches the GPU fields, so any difference here comes from usable versus
    // machine. is_apple_silicon is not part of the comparison.
    if (!same_gpu(facts, machine)) lowered.gpu = LoweredBy::AdapterAccess;
    return limited;
}
