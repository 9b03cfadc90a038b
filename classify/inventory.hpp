#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "classify/kelvo.hpp"
#include "classify/limits.hpp"
#include "probe/gpu/gpu_access.hpp"
#include "probe/gpu/gpus.hpp"
#include "probe/hw_facts.hpp"
#include "probe/limits/process_limits.hpp"
#include "probe/memory/memory_info.hpp"

// Where one look at the machine reads from: one prefix for every path the
// probes read (the kernel's /proc and /sys, /dev, udev's /run/udev), the way
// a recorded tree is read exactly as the live one, and the GPU library.
struct MachineRoot {
    std::string tree;  // "" on the machine; a fixture tree holding proc/, sys/, dev/, run/ in tests
    const char* gpu_library = nvml_library_name;  // a path or a soname for dlopen

    // A path of the machine ("/proc/cpuinfo") as this root has it.
    std::string path(const char* machine_path) const { return tree + machine_path; }
};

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
// the CPUs of the affinity mask as given.
Inventory probe_inventory_from(const MachineRoot& root, const GpuVisibilityVariables& variables,
                               std::int32_t affinity_cpus);

// The machine itself: the real paths, this process's environment and affinity.
Inventory probe_inventory();
