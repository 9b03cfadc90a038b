#pragma once

#include <cstdint>

#include "probe/hw_facts.hpp"
#include "probe/limits/process_limits.hpp"

// The machine's facts as this process can use them: ram_bytes lowered to the
// memory limit and to memory.high, logical_threads lowered to usable_cpus,
// physical_cores (when above 0) lowered to usable_cores where known, else to
// usable_cpus. A count only ever goes down; a limit of 0 or an absent one
// changes nothing.
HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits);

// What lowered a fact of the process below the machine's.
enum class LoweredBy : std::uint8_t {
    None,
    MemoryLimit,    // the cgroups' memory limit
    MemoryHigh,     // the cgroups' memory.high, below their memory limit
    CpuQuota,       // the CPU quota, rounded up
    CpuAffinity,    // the CPU affinity mask
    AdapterAccess,  // a card the process cannot use: its GPU facts are the other cards'
};

// The code's name as the inventory gives it ("memory-limit", "memory-high",
// "cpu-quota", "cpu-affinity", "adapter-access"); null for None.
const char* lowered_by_name(LoweredBy lowered);

// For each fact that the process has below the machine, the limit that lowered it.
struct LoweredFacts {
    LoweredBy ram_bytes = LoweredBy::None;
    LoweredBy logical_threads = LoweredBy::None;
    LoweredBy physical_cores = LoweredBy::None;
    LoweredBy gpu = LoweredBy::None;  // any of gpu_kind, vram_bytes, has_discrete_gpu, is_intel_arc
};

struct LimitedFacts {
    HwFacts facts;
    LoweredFacts lowered_by;
};

// limit_facts over usable (the machine's facts with the GPU of the cards this
// process can use), and what lowered each fact below machine's: a count by
// the limit it was lowered to (a CPU count by the limit usable_cpus came
// from), the GPU facts by the cards the process cannot use where they differ.
LimitedFacts limit_process_facts(const HwFacts& machine, const HwFacts& usable, const ProcessLimits& limits);
