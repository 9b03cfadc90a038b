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
