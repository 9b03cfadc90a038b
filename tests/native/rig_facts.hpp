#pragma once

#include <cstdint>

#include "probe/hw_facts.hpp"

// A rig's facts: 64 GiB, 16 cores of two threads, a discrete GPU of 24 GiB.
inline HwFacts rig_facts() {
    HwFacts facts;
    facts.ram_bytes = std::uint64_t{64} << 30;
    facts.physical_cores = 16;
    facts.logical_threads = 32;
    facts.gpu_kind = static_cast<std::int32_t>(GpuKind::Discrete);
    facts.has_discrete_gpu = true;
    facts.vram_bytes = std::uint64_t{24} << 30;
    return facts;
}
