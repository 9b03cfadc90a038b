#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/cpu/numa_nodes.hpp"

// The CPU as a program picks its build and its threads by: the report's
// words read through the x86-64 psABI levels and the feature lists, and the
// kinds of its cores from the kernel's sysfs.
struct CpuAnswer {
    std::optional<std::string> vendor;  // vendor_id, else the first processor's implementer named
    // The first "model name", else the name of the strongest Arm cores; none
    // without either.
    std::optional<std::string> model;
    // "x86-64-v1" to "x86-64-v4"; none below v1, without flags, or where no
    // x86-64 program runs (a 32-bit kernel, a kernel of another machine).
    std::optional<std::string> isa_level;
    // Why isa_level is none, a code the views put into words: "no-flags",
    // "below-v1", "32-bit-kernel" or "other-machine"; null with a level.
    const char* isa_level_absent = nullptr;
    std::vector<std::string> features;  // x86_feature_words, then arm_feature_words, that all share
    std::vector<CoreKind> core_kinds;   // the strongest first; empty for one kind or none known
    std::optional<bool> hypervisor;     // the first flags line's word; none without a flags line
    std::vector<NumaNode> numa_nodes;   // the nodes with CPUs; empty on a machine of one node
};

// The CPU of the inventory, from the report of the one read of /proc/cpuinfo,
// the kernel's machine name and, for the kinds of its cores, the kernel's sysfs.

// Each processor's number and Arm codes, by which cores of one kind group; -1
// for a processor line without a number.
std::vector<CpuPart> cpu_parts_of(const CpuReport& report);

// The answer a report gives on a kernel whose uname(2) machine is the one
// given ("x86_64": an x86-64 level is possible), with the kinds found.
CpuAnswer cpu_answer_of(const CpuReport& report, std::string_view kernel_machine, CoreKinds core_kinds);

// The answer a report gives, the kinds and the NUMA nodes read under sys (a
// tree in the shape of /sys); null sys: none read, no kinds or nodes, the one
// part of a machine of one named. The CPUs of each that this process may use
// are left for set_usable_cpus.
CpuAnswer probe_cpu_answer(const CpuReport& report, std::string_view kernel_machine, const char* sys);

// Gives each kind of core and each NUMA node of an answer the CPUs of the
// affinity it holds; none without one.
void set_usable_cpus(CpuAnswer& answer, const std::optional<std::vector<CpuRange>>& affinity);
