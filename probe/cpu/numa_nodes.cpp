/*
 * Reads the NUMA nodes of a tree shaped like /sys: the node online list drives a walk over each
 * node id, whose cpulist and meminfo fill a NumaNode with its ranges, CPU count, kernel-form list
 * and MemTotal in bytes. Nodes without CPUs are skipped, and the list is kept only when at least
 * two nodes have CPUs. set_usable_cpus_of_nodes then runs over those entries, reading the ranges
 * the probe filled.
 */
#include "probe/cpu/numa_nodes.hpp"

#include <algorithm>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/cpu/core_kinds.hpp"
#include "probe/memory/memory_info.hpp"

std::optional<std::uint64_t> parse_node_memtotal(std::string_view meminfo, std::int32_t node) {
    return parse_meminfo_bytes(meminfo, "Node " + std::to_string(node) + " MemTotal:");
}

std::vector<NumaNode> probe_numa_nodes_in(const std::string& sys) {
    // Trailing slashes are dropped so that "/sys/" and "/sys" both lead to
    // "/sys/devices/system/node".
    std::string dir = sys;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir += "/devices/system/node";
    const std::optional<std::vector<CpuRange>> online = read_cpu_list(dir + "/online");
    if (!online) return {};
    std::vector<NumaNode> nodes;
    for (const CpuRange& range : *online) {
        // The max_numa_nodes bound also stops a list such as "0-2147483647" from walking every id,
        // and keeps ++node from overflowing at the int32 limit.
        for (std::int32_t node = range.first; node <= range.last && node < max_numa_nodes; ++node) {
            const std::string node_dir = dir + "/node" + std::to_string(node);
            std::optional<std::vector<CpuRange>> cpus = read_cpu_list(node_dir + "/cpulist");
            if (!cpus || cpus->empty()) continue;  // a node of memory alone, or no list to read
            NumaNode entry;
            entry.node = node;
            entry.cpus = cpu_count(*cpus);
            entry.cpu_list = format_cpu_list(*cpus);
            const std::optional<std::string> meminfo =
                read_bounded_file(node_dir + "/meminfo", memory_text_limit);
            // memory_bytes stays none when meminfo cannot be read or holds no line for this node.
            if (meminfo) entry.memory_bytes = parse_node_memtotal(*meminfo, node);
            // The ranges move only after cpu_count and format_cpu_list have read them.
            entry.ranges = std::move(*cpus);
            nodes.push_back(std::move(entry));
        }
    }
    if (nodes.size() < 2) return {};
    return nodes;
}

void set_usable_cpus_of_nodes(std::vector<NumaNode>& nodes,
                              const std::optional<std::vector<CpuRange>>& affinity) {
    for (NumaNode& node : nodes) {
        // Without an affinity the empty list gives 0 and an empty list text.
        const std::vector<CpuRange> usable =
            affinity ? intersect_cpu_lists(node.ranges, *affinity) : std::vector<CpuRange>{};
        node.usable_cpus = cpu_count(usable);
        node.usable_cpu_list = format_cpu_list(usable);
    }
}
