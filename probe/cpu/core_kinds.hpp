#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/cpu/cpu_topology.hpp"

// Where the kernel's sysfs is; the tests pass a fixture tree.
inline constexpr const char* sysfs_dir = "/sys";

// The online CPUs of one kind, as a program sets its threads' affinity by them.
struct CoreKind {
    const char* kind = "";  // "performance" or "efficiency"
    std::int32_t cpus = 0;
    std::string cpu_list;  // the kernel's form: "5-9,15-19"
    // The cores' name, from the Arm parts of the kind, strongest first
    // ("Cortex-X925"; "Cortex-A715, Cortex-A510"); none where a part has no
    // name known, or the kernel names no core (an Intel hybrid's kinds).
    std::optional<std::string> model;
    std::vector<CpuRange> ranges;  // the CPUs of cpu_list
    // Those of its CPUs this process may run on (its affinity): 0 and "" when
    // none is, or the affinity is unknown.
    std::int32_t usable_cpus = 0;
    std::string usable_cpu_list;
};

// The kinds of a machine's cores, and the name of its strongest cores: of
// the one part of a machine of one part, else the parts that rank top.
struct CoreKinds {
    std::vector<CoreKind> kinds;
    std::optional<std::string> strongest_model;  // none where no name is known, or no part ranks first
};

// One processor block of an Arm cpuinfo text: its number and the codes of its
// "CPU implementer" and "CPU part" lines, as written ("0x41", "0xd85").
struct CpuPart {
    std::int32_t cpu = -1;
    std::string implementer;
    std::string part;
};

// How many CPUs the ranges hold, at most INT32_MAX.
std::int32_t cpu_count(const std::vector<CpuRange>& ranges);

// Ranges written as the kernel writes a cpu list: ascending, joined by commas,
// a lone CPU without a dash ("0-3,8,10-11").
std::string format_cpu_list(const std::vector<CpuRange>& ranges);

// The CPUs in both of two sorted, merged range lists.
std::vector<CpuRange> intersect_cpu_lists(const std::vector<CpuRange>& a, const std::vector<CpuRange>& b);

// An Intel hybrid's kinds from the CPUs of its two PMUs (/sys/devices/cpu_core/cpus
// and /sys/devices/cpu_atom/cpus), each kept to the online CPUs; empty unless both
// kinds have an online CPU.
std::vector<CoreKind> hybrid_core_kinds(const std::vector<CpuRange>& core_cpus,
                                        const std::vector<CpuRange>& atom_cpus,
                                        const std::optional<std::vector<CpuRange>>& online);

// An Arm machine's kinds: its CPUs grouped by (implementer, part), the groups ranked
// by their fastest core, the highest capacity among their CPUs (capacities[i]
// belongs to parts[i]; none where the kernel gives none). The groups with the top
// capacity are "performance", the others "efficiency", whatever slower clusters a
// group has besides. No kinds with one group, or where a group has no capacity: the
// capacities of one kind differ (by cluster, by binning), so a capacity alone never
// makes a kind. The strongest cores are named with one group whatever the
// capacities, and with several from the top groups.
CoreKinds arm_core_kinds(const std::vector<CpuPart>& parts,
                         const std::vector<std::optional<std::uint32_t>>& capacities);

// The kinds of the machine under sys (a tree in the shape of /sys; a string, which
// the call would otherwise build a path for and split): an Intel hybrid's
// PMU lists where both exist, else the Arm grouping of the cpuinfo blocks with each
// CPU's devices/system/cpu/cpu<N>/cpu_capacity, read only where the blocks name two
// pairs of codes or more. No kinds on a machine of one kind, or where the kernel
// says nothing.
CoreKinds probe_core_kinds_in(const std::string& sys, const std::vector<CpuPart>& parts);
