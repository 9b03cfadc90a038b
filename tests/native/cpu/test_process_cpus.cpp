/*
 * Tests the probe's CPU and NUMA readings. It checks how an affinity bitmask becomes merged CPU
 * ranges, how one CPU's sibling list is parsed and checked against the online list, and how cores
 * within an affinity are counted from a sysfs tree or from /proc/cpuinfo blocks. It also checks
 * how hybrid core kinds and NUMA nodes get the affinity's share of their CPUs, and how a node's
 * meminfo gives its memory. The fixtures write fake sysfs files under a temporary directory with
 * put, and the functions under test read them by path. Several tests rewrite one file partway
 * through to show how a single bad file changes the answer.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/numa_nodes.hpp"
#include "probe/cpu/process_cpus.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

using Ranges = std::vector<CpuRange>;

// Parses a literal list for the expectations. On a parse failure it returns the single range {-1,
// -1}, which matches no real result, so a mistyped case fails instead of quietly becoming an empty
// list.
Ranges list(const char* text) { return parse_cpu_list(text).value_or(Ranges{{-1, -1}}); }

// ---- the affinity mask -----------------------------------------------------

TEST(AffinityMask, BitsBecomeMergedRanges) {
    // An empty mask and an all-zero mask both give no ranges, not a failure.
    EXPECT_EQ(mask_cpu_ranges({}), Ranges{});
    EXPECT_EQ(mask_cpu_ranges({0, 0}), Ranges{});
    // Mask words are 64 bits wide, so bit 0 of the second word is CPU 64, as the border case below
    // shows.
    EXPECT_EQ(mask_cpu_ranges({0b11}), list("0-1"));
    // taskset -c 0,1,12-19 on the hybrid laptop
    EXPECT_EQ(mask_cpu_ranges({0xff003}), list("0-1,12-19"));
    // A range across the words' border, and the last bit of a later word.
    EXPECT_EQ(mask_cpu_ranges({1ULL << 63, 1, 0, 1ULL << 63}), list("63-64,255"));
}

TEST(Affinity, ListsThisProcesssMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The kernel's own mask is the reference the probe's ranges are checked against.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::optional<Ranges> cpus = process_affinity();
    ASSERT_TRUE(cpus);
    // Both checks must hold: the count must match, and each listed CPU must be set in the kernel's
    // mask.
    EXPECT_EQ(cpu_count(*cpus), CPU_COUNT(&set));
    for (const CpuRange& range : *cpus) {
        for (std::int32_t cpu = range.first; cpu <= range.last; ++cpu)
            EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
    }
}

// ---- a CPU's core list -------------------------------------------------------

struct CoreListCase {
    const char* name;
    const char* text;
    std::int32_t cpu;
    // The online list the siblings must fall inside; nullopt skips that check.
    std::optional<Ranges> online;
    // The expected siblings, or nullopt where the list must be rejected.
    std::optional<Ranges> core;
};

// Besides bad text, a list is rejected when it leaves out the CPU it was read for, or when it
// names a CPU that is not online, even one in a gap such as CPU 4 of 0-3,5-7.
const std::vector<CoreListCase> core_list_cases = {
    {"siblings_as_a_range", "0-1\n", 1, list("0-7"), list("0-1")},
    {"siblings_apart", "0,8\n", 8, list("0-15"), list("0,8")},
    {"a_core_of_one_thread", "5\n", 5, list("0-7"), list("5")},
    {"without_an_online_list", "2-3\n", 2, std::nullopt, list("2-3")},
    {"empty", "\n", 0, list("0-7"), std::nullopt},
    {"garbage", "zero\n", 0, list("0-7"), std::nullopt},
    {"trailing_garbage", "0-1x\n", 0, list("0-7"), std::nullopt},
    {"leaves_out_the_cpu_itself", "2-3\n", 0, list("0-7"), std::nullopt},
    {"names_a_cpu_outside_the_online_list", "6-9\n", 6, list("0-7"), std::nullopt},
    {"names_an_offline_cpu_in_a_gap", "0,4\n", 0, list("0-3,5-7"), std::nullopt},
};

class CoreList : public testing::TestWithParam<CoreListCase> {};

TEST_P(CoreList, SiblingsOrNone) {
    const CoreListCase& c = GetParam();
    EXPECT_EQ(parse_core_cpus(c.text, c.cpu, c.online), c.core);
}

INSTANTIATE_TEST_SUITE_P(ProcessCpus, CoreList, testing::ValuesIn(core_list_cases), CaseName());

// ---- the cores among the affinity's CPUs --------------------------------------

class CpuTree : public TempDir {
protected:
    CpuTree() : TempDir("process-cpus") {}

    // The cpu directory of the tree, under which the counter reads online and cpuN/topology.
    std::string cpu_dir() const { return (dir / "cpu").native(); }

    // Every CPU of online in a core of `threads` siblings numbered apart by
    // `stride` (siblings 0 and 8 with stride 8), as x86 kernels number them.
    void cores(std::int32_t cpus, std::int32_t threads, std::int32_t stride,
               const char* file = "core_cpus_list") const {
        // The online list covers every CPU written below.
        put("cpu/online", "0-" + std::to_string(cpus - 1) + "\n");
        for (std::int32_t cpu = 0; cpu < cpus; ++cpu) {
            // With 16 CPUs, 2 threads and stride 8, CPU 9 gets first 1 and the siblings "1,9", the
            // same list that CPU 1 gets.
            const std::int32_t first = cpu % stride;
            std::string siblings;
            for (std::int32_t t = 0; t < threads; ++t) {
                siblings += (t ? "," : "") + std::to_string(first + t * stride);
            }
            put("cpu/cpu" + std::to_string(cpu) + "/topology/" + file, siblings + "\n");
        }
    }
};

struct CoresCase {
    const char* name;
    const char* affinity;
    // The expected core count, or nullopt where it cannot be known.
    std::optional<std::int32_t> cores;
};

// 16 CPUs, cores of siblings n and n + 8.
const std::vector<CoresCase> smt_cases = {
    {"two_siblings_of_one_core", "0,8", 1},
    {"one_thread_of_each_of_two_cores", "0-1", 2},
    {"every_cpu", "0-15", 8},
    {"siblings_and_a_lone_thread", "0,3,8", 2},
};

class SmtCores : public CpuTree, public testing::WithParamInterface<CoresCase> {};

TEST_P(SmtCores, SiblingsCountOnce) {
    cores(16, 2, 8);
    // For "0,3,8", CPUs 0 and 8 share the core {0,8}, and CPU 3 is in the core {3,11}, so the
    // count is 2.
    EXPECT_EQ(count_cores_within(cpu_dir(), list(GetParam().affinity)), GetParam().cores);
}

INSTANTIATE_TEST_SUITE_P(ProcessCpus, SmtCores, testing::ValuesIn(smt_cases), CaseName());

TEST_F(CpuTree, OlderKernelsThreadSiblingsList) {
    // With stride 2 on 4 CPUs, CPUs 0 and 2 are one core, and only thread_siblings_list exists for
    // them.
    cores(4, 2, 2, "thread_siblings_list");
    EXPECT_EQ(count_cores_within(cpu_dir(), list("0,2")), 1);
    // core_cpus_list, where both are, is the one read.
    put("cpu/cpu0/topology/core_cpus_list", "0\n");
    put("cpu/cpu2/topology/core_cpus_list", "2\n");
    // The newer file makes CPUs 0 and 2 cores of one thread each, so they count as 2.
    EXPECT_EQ(count_cores_within(cpu_dir(), list("0,2")), 2);
}

TEST_F(CpuTree, ABadListMakesTheCountUnknown) {
    // Eight CPUs whose siblings are n and n + 4 make four cores.
    cores(8, 2, 4);
    const std::optional<std::int32_t> none;
    EXPECT_EQ(count_cores_within(cpu_dir(), list("0-7")), 4);
    put("cpu/cpu5/topology/core_cpus_list", "1,5,9\n");  // 9 is not online
    // Only CPUs 5-7 are read here, and CPU 5's bad list spoils the whole count rather than being
    // skipped.
    EXPECT_EQ(count_cores_within(cpu_dir(), list("5-7")), none);
    EXPECT_EQ(count_cores_within(cpu_dir(), list("0-7")), 4);  // CPU 1's list names 5, which is not read
    put("cpu/cpu5/topology/core_cpus_list", "\n");
    // An empty sibling list also leaves the count unknown.
    EXPECT_EQ(count_cores_within(cpu_dir(), list("5")), none);
    put("cpu/cpu5/topology/core_cpus_list", "0-5\n");  // overlaps the core of 0 and 4
    // A core list that overlaps another core makes the cores ambiguous, so there is no count.
    EXPECT_EQ(count_cores_within(cpu_dir(), list("0,5")), none);
    std::filesystem::remove(dir / "cpu/cpu5/topology/core_cpus_list");
    // A missing topology file leaves the count unknown.
    EXPECT_EQ(count_cores_within(cpu_dir(), list("5")), none);
    // An empty affinity gives no count rather than zero.
    EXPECT_EQ(count_cores_within(cpu_dir(), {}), none);
}

// The blocks of /proc/cpuinfo where sysfs has no topology.
TEST(CoresOfProcessors, DistinctPairsAmongTheCpus) {
    // Builds a cpuinfo block with only its processor number, physical id and core id set.
    const auto processor = [](std::int32_t n, std::optional<std::int32_t> package,
                              std::optional<std::int32_t> core) {
        CpuProcessorReport p;
        p.processor = n;
        p.physical_id = package;
        p.core_id = core;
        return p;
    };
    // Two packages of two cores, siblings n and n + 4; the packages reuse core ids.
    const std::vector<CpuProcessorReport> two_sockets = {
        processor(0, 0, 0), processor(1, 0, 1), processor(2, 1, 0), processor(3, 1, 1),
        processor(4, 0, 0), processor(5, 0, 1), processor(6, 1, 0), processor(7, 1, 1),
    };
    // CPUs 0 and 4 are both package 0, core 0, so they make one core.
    EXPECT_EQ(count_cores_of_processors(two_sockets, list("0,4")), 1);
    // CPUs 0 and 2 share core id 0 but sit in different packages, so a core is the pair of package
    // and core id, and this gives 2.
    EXPECT_EQ(count_cores_of_processors(two_sockets, list("0,2")), 2);
    EXPECT_EQ(count_cores_of_processors(two_sockets, list("0-7")), 4);
    const std::optional<std::int32_t> none;
    EXPECT_EQ(count_cores_of_processors(two_sockets, list("0,9")), none);  // no block for CPU 9
    std::vector<CpuProcessorReport> arm = {processor(0, std::nullopt, std::nullopt),
                                           processor(1, std::nullopt, std::nullopt)};
    // Blocks that carry neither physical id nor core id give no count.
    EXPECT_EQ(count_cores_of_processors(arm, list("0-1")), none);
}

// ---- the kinds the affinity holds ----------------------------------------------

struct KindsCase {
    const char* name;
    const char* affinity;
    // The expected result of strongest_kind_cpus. These cases give the affinity's CPUs in the
    // first kind that holds any of them, or the whole affinity when no kind holds one, as CPU 25
    // shows.
    std::int32_t strongest;
    std::int32_t performance;
    const char* performance_list;
    std::int32_t efficiency;
    const char* efficiency_list;
};

// The hybrid laptop: P-cores 0-11, E-cores 12-19.
const std::vector<KindsCase> kinds_cases = {
    {"two_p_core_cpus_and_the_e_cores", "0,1,12-19", 2, 2, "0-1", 8, "12-19"},
    {"the_e_cores_alone", "12-19", 8, 0, "", 8, "12-19"},
    {"every_cpu", "0-19", 12, 12, "0-11", 8, "12-19"},
    {"a_cpu_of_no_kind", "25", 1, 0, "", 0, ""},
};

class KindsWithin : public testing::TestWithParam<KindsCase> {};

TEST_P(KindsWithin, StrongestHeldAndEachKindsShare) {
    const KindsCase& c = GetParam();
    // Built from the P-core list, the E-core list and the online list. As the expectations show,
    // kinds[0] is the P-core kind.
    std::vector<CoreKind> kinds = hybrid_core_kinds(list("0-11"), list("12-19"), list("0-19"));
    ASSERT_EQ(kinds.size(), 2U);
    EXPECT_EQ(strongest_kind_cpus(kinds, list(c.affinity)), c.strongest);
    // Fills each kind's usable count and list from the affinity. A kind holding none of it gets 0
    // and an empty string.
    set_usable_cpus_of_kinds(kinds, list(c.affinity));
    EXPECT_EQ(kinds[0].usable_cpus, c.performance);
    EXPECT_EQ(kinds[0].usable_cpu_list, c.performance_list);
    EXPECT_EQ(kinds[1].usable_cpus, c.efficiency);
    EXPECT_EQ(kinds[1].usable_cpu_list, c.efficiency_list);
}

INSTANTIATE_TEST_SUITE_P(ProcessCpus, KindsWithin, testing::ValuesIn(kinds_cases), CaseName());

TEST(KindsWithin, OneKindIsEveryCpuAndAnUnknownAffinityNone) {
    // With no kinds, every CPU of the affinity counts: 2 in 0-1 plus 8 in 12-19 gives 10.
    EXPECT_EQ(strongest_kind_cpus({}, list("0,1,12-19")), 10);
    std::vector<CoreKind> kinds = hybrid_core_kinds(list("0-11"), list("12-19"), list("0-19"));
    // An unknown affinity leaves each kind at zero usable CPUs.
    set_usable_cpus_of_kinds(kinds, std::nullopt);
    EXPECT_EQ(kinds[0].usable_cpus, 0);
    EXPECT_EQ(kinds[0].usable_cpu_list, "");
}

// ---- NUMA nodes ----------------------------------------------------------------

TEST(NodeMeminfo, MemTotalOfItsNode) {
    const std::string meminfo =
        "Node 1 MemTotal:       32786604 kB\nNode 1 MemFree:        30000000 kB\n"
        "Node 1 MemUsed:         2786604 kB\n";
    // The kB figure is scaled by 1024 into bytes.
    EXPECT_EQ(parse_node_memtotal(meminfo, 1), std::uint64_t{32786604} * 1024);
    EXPECT_EQ(parse_node_memtotal(meminfo, 0), std::nullopt);  // another node's text
    // Only a kB unit is accepted.
    EXPECT_EQ(parse_node_memtotal("Node 0 MemTotal: 12 MB\n", 0), std::nullopt);
    EXPECT_EQ(parse_node_memtotal("Node 0 MemTotal: 12x kB\n", 0), std::nullopt);
    // The kB figure fits in 64 bits, but its byte count would not, and the result is nullopt.
    EXPECT_EQ(parse_node_memtotal("Node 0 MemTotal: 18446744073709551615 kB\n", 0), std::nullopt);
    EXPECT_EQ(parse_node_memtotal("", 0), std::nullopt);
}

class NodeTree : public TempDir {
protected:
    NodeTree() : TempDir("numa") {}

    // Writes node n's cpulist and a meminfo whose MemTotal is kib kilobytes.
    void node(std::int32_t n, const std::string& cpulist, std::uint64_t kib) const {
        const std::string at = "devices/system/node/node" + std::to_string(n);
        put(at + "/cpulist", cpulist + "\n");
        put(at + "/meminfo", "Node " + std::to_string(n) + " MemTotal: " + std::to_string(kib) +
                                 " kB\nNode " + std::to_string(n) + " MemFree: 1 kB\n");
    }

    // A two-socket server: node 0 CPUs 0-15,32-47, node 1 CPUs 16-31,48-63, 64 GiB each.
    void two_sockets() const {
        put("devices/system/node/online", "0-1\n");
        // 67108864 kB times 1024 is 2^36 bytes, which is 64 GiB.
        node(0, "0-15,32-47", 67108864);
        node(1, "16-31,48-63", 67108864);
    }

    // Reads the nodes under the tree's root, then applies the affinity, as the driver's answer
    // does.
    std::vector<NumaNode> nodes(const std::optional<Ranges>& affinity) const {
        std::vector<NumaNode> found = probe_numa_nodes_in(dir.native());
        set_usable_cpus_of_nodes(found, affinity);
        return found;
    }
};

struct NodesCase {
    const char* name;
    const char* affinity;
    std::int32_t usable0;
    const char* list0;
    std::int32_t usable1;
    const char* list1;
};

const std::vector<NodesCase> nodes_cases = {
    {"affinity_inside_node_1", "16-23", 0, "", 8, "16-23"},
    {"affinity_across_both", "8-23", 8, "8-15", 8, "16-23"},
    {"every_cpu", "0-63", 32, "0-15,32-47", 32, "16-31,48-63"},
};

class TwoNodes : public NodeTree, public testing::WithParamInterface<NodesCase> {};

TEST_P(TwoNodes, EachNodesCpusAndTheUsableOnes) {
    const NodesCase& c = GetParam();
    two_sockets();
    const std::vector<NumaNode> found = nodes(list(c.affinity));
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].node, 0);
    EXPECT_EQ(found[0].cpus, 32);
    EXPECT_EQ(found[0].cpu_list, "0-15,32-47");
    // Matches the 67108864 kB written by two_sockets.
    EXPECT_EQ(found[0].memory_bytes, 64ULL << 30);
    EXPECT_EQ(found[1].node, 1);
    EXPECT_EQ(found[1].cpu_list, "16-31,48-63");
    EXPECT_EQ(found[0].usable_cpus, c.usable0);
    EXPECT_EQ(found[0].usable_cpu_list, c.list0);
    EXPECT_EQ(found[1].usable_cpus, c.usable1);
    EXPECT_EQ(found[1].usable_cpu_list, c.list1);
}

INSTANTIATE_TEST_SUITE_P(NumaNodes, TwoNodes, testing::ValuesIn(nodes_cases), CaseName());

TEST_F(NodeTree, OneNodeOrNoneIsNoList) {
    EXPECT_TRUE(nodes(list("0-3")).empty());  // no node directory: a kernel without NUMA
    put("devices/system/node/online", "0\n");
    node(0, "0-3", 1024);
    // A single node is no list at all.
    EXPECT_TRUE(nodes(list("0-3")).empty());
    // A second node of memory alone (no CPUs) is no node to pin to.
    put("devices/system/node/online", "0-1\n");
    // Node 1 has memory but an empty CPU list, so it is dropped, leaving only one node.
    node(1, "", 1024);
    EXPECT_TRUE(nodes(list("0-3")).empty());
}

TEST_F(NodeTree, BadFilesLeaveTheirFactsOut) {
    two_sockets();
    // A bad MemTotal drops only that node's memory; the node itself stays.
    put("devices/system/node/node1/meminfo", "Node 1 MemTotal: lots\n");
    std::vector<NumaNode> found = nodes(std::nullopt);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[1].memory_bytes, std::nullopt);
    EXPECT_EQ(found[1].usable_cpus, 0);  // no affinity known
    put("devices/system/node/node1/cpulist", "16-x\n");
    EXPECT_TRUE(nodes(std::nullopt).empty());             // one node left
    put("devices/system/node/online", "0-2147483647\n");  // nodes past the kernel's bound are not read
    // A valid cpulist restores node 1, so the two nodes come back even though the online list is
    // huge.
    node(1, "16-31", 1);
    EXPECT_EQ(nodes(std::nullopt).size(), 2U);
    put("devices/system/node/online", "garbage\n");
    // An online list that cannot be parsed gives no nodes.
    EXPECT_TRUE(nodes(std::nullopt).empty());
}

// The answer of the driver's report: the kinds' usable CPUs and the nodes under sys.
TEST_F(NodeTree, CpuAnswerWithinAnAffinity) {
    two_sockets();
    put("devices/cpu_core/cpus", "0-11\n");
    put("devices/cpu_atom/cpus", "12-19\n");
    put("devices/system/cpu/online", "0-19\n");
    // The kinds come from the cpu_core and cpu_atom lists and the CPU online list under the given
    // root, and the nodes come from the node directory under it.
    CpuAnswer answer = probe_cpu_answer(CpuReport{}, "x86_64", dir.c_str());
    // Applies one affinity to both the core kinds and the NUMA nodes.
    set_usable_cpus(answer, list("0,1,12-19"));
    ASSERT_EQ(answer.core_kinds.size(), 2U);
    EXPECT_EQ(answer.core_kinds[0].usable_cpu_list, "0-1");
    EXPECT_EQ(answer.core_kinds[1].usable_cpus, 8);
    ASSERT_EQ(answer.numa_nodes.size(), 2U);
    // Node 0 holds CPUs 0-15, so the affinity 0,1,12-19 splits into 0-1,12-15 on node 0 and 16-19
    // on node 1.
    EXPECT_EQ(answer.numa_nodes[0].usable_cpu_list, "0-1,12-15");
    EXPECT_EQ(answer.numa_nodes[1].usable_cpu_list, "16-19");
    // A null root gives no NUMA nodes.
    EXPECT_TRUE(probe_cpu_answer(CpuReport{}, "x86_64", nullptr).numa_nodes.empty());
}

}  // namespace
