#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu/cpu_topology.hpp"

// The NUMA nodes of a machine that have CPUs, as a launcher pins one worker a
// node by them: /sys/devices/system/node.

struct NumaNode {
    std::int32_t node = 0;
    std::vector<CpuRange> ranges;  // its CPUs
    std::int32_t cpus = 0;
    std::string cpu_list;                       // the kernel's form: "0-15,32-47"
    std::optional<std::uint64_t> memory_bytes;  // its MemTotal; none when unknown
    // Its CPUs in this process's affinity: 0 and "" when none is, or the
    // affinity is unknown.
    std::int32_t usable_cpus = 0;
    std::string usable_cpu_list;
};

// The nodes' ids the kernel numbers up to: MAX_NUMNODES is at most 1 << 10.
inline constexpr std::int32_t max_numa_nodes = 1024;

// MemTotal of a node's meminfo ("Node 0 MemTotal:       32786604 kB"), in
// bytes; none without the line for that node, with anything but digits and
// "kB", or when the bytes overflow 64 bits.
std::optional<std::uint64_t> parse_node_memtotal(std::string_view meminfo, std::int32_t node);

// The nodes under sys (a tree in the shape of /sys) that have CPUs: those of
// devices/system/node/online, below max_numa_nodes, whose node<N>/cpulist
// reads as a cpu list naming any, with node<N>/meminfo's MemTotal. Empty
// with fewer than two such nodes (a machine of one node, or a kernel without
// NUMA), or without the online list.
std::vector<NumaNode> probe_numa_nodes_in(const std::string& sys);

// Gives each node the CPUs of the affinity it holds; none without one.
void set_usable_cpus_of_nodes(std::vector<NumaNode>& nodes,
                              const std::optional<std::vector<CpuRange>>& affinity);
