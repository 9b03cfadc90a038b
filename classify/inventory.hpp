#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classify/kelvo.hpp"
#include "classify/limits.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/gpu/gpu_access.hpp"
#include "probe/gpu/gpus.hpp"
#include "probe/hw_facts.hpp"
#include "probe/limits/process_limits.hpp"
#include "probe/machine_root.hpp"
#include "probe/memory/memory_info.hpp"

// The rules' answer for one record of facts: each step, the tier and reason
// they end in, and the card whose GPU facts it holds.
struct Answer {
    HwFacts facts;
    RuleSteps steps;
    Classification result;
    // Its place in Inventory::report.adapters; none without a card.
    std::optional<std::size_t> adapter;
    // Its place in Inventory::gpus; none without a GPU.
    std::optional<std::size_t> gpu;
};

// Everything one look at the machine saw, and what the rules made of it:
// the facts and the report beside them (every card with its names, the
// GPU library's answer and whether this process can use it; the kernel; the
// CPU), the memory, this process's limits, the machine's answer with what
// the next tier needs, and the answer for what this process can use.
struct Inventory {
    ProbeReport report;
    // Every GPU, the DRM cards' and those outside the DRM class (assemble_gpus).
    std::vector<GpuRecord> gpus;
    MemoryFigure installed_memory;
    ProcessLimits limits;
    Answer machine;
    NextTier next_tier;
    // The machine's facts with the GPU of the GPUs this process can use (every
    // GPU a candidate, NVIDIA's with their own memory where the library
    // matched them), lowered to its limits; lowered_by says what lowered each,
    // the GPU facts against the same choice over every GPU.
    Answer process;
    LoweredFacts lowered_by;
};

// One look at the machine under root, with the variables that hide GPUs and
// the CPUs of the affinity mask as given (none: it could not be read); the
// CPU answer and the limits both take theirs from that one mask.
Inventory probe_inventory_from(const MachineRoot& root, const GpuVisibilityVariables& variables,
                               const std::optional<std::vector<CpuRange>>& affinity);

// The machine itself: the real paths, this process's environment and affinity.
Inventory probe_inventory();
