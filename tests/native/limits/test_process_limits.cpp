/*
 * Tests the probe of the limits a process runs under, from single-file parsers up to whole probes
 * over fixture trees that CgroupTree builds under a temporary root from mountinfo, cgroup and
 * limit files. The whole-probe tests show the probe walks from the process's group up to its mount
 * point, takes the smallest memory and CPU limit with ties going to the deepest level, combines v1
 * and v2 hierarchies on a hybrid host, and treats missing, garbled or non-regular files as no
 * limit. Later sections cover the memory still available, memory.high, and usable cores and
 * compute threads inside an affinity on mixed CPU layouts. The last test runs on the real machine
 * and briefly pins this process to one CPU.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classify/inventory.hpp"
#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/process_cpus.hpp"
#include "probe/limits/process_limits.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/cgroup_tree.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t v1_unlimited = 9223372036854771712ULL;  // PAGE_COUNTER_MAX with 4 KiB pages

// ---- limit file values -----------------------------------------------------

TEST(LimitValues, MemoryFiles) {
    // Only a plain positive decimal that fits 64 bits is a limit: "max", zero, signs, suffixes, a
    // second token, overflow, empty text and an embedded NUL all give none.
    EXPECT_EQ(parse_v2_memory_max("8589934592\n"), 8 * gib);
    EXPECT_FALSE(parse_v2_memory_max("max\n"));
    EXPECT_FALSE(parse_v2_memory_max("0\n"));
    EXPECT_FALSE(parse_v2_memory_max("-1\n"));
    EXPECT_FALSE(parse_v2_memory_max("+8589934592\n"));
    EXPECT_FALSE(parse_v2_memory_max("8G\n"));
    EXPECT_FALSE(parse_v2_memory_max("8589934592 max\n"));
    EXPECT_FALSE(parse_v2_memory_max("18446744073709551616\n"));  // one past the largest 64-bit number
    EXPECT_FALSE(parse_v2_memory_max(""));
    // Built with an explicit length of 3 so the NUL stays inside the string instead of ending the
    // literal.
    EXPECT_FALSE(
        parse_v2_memory_max(std::string("1\0"
                                        "2",
                                        3)));

    // v1 values are limits only below 2^62; the largest such value still counts.
    EXPECT_EQ(parse_v1_memory_limit("2147483648\n"), 2 * gib);
    EXPECT_EQ(parse_v1_memory_limit("4611686018427387903\n"), (1ULL << 62) - 1);
    EXPECT_FALSE(parse_v1_memory_limit("4611686018427387904\n"));  // 2^62: the kernel's "no limit" range
    EXPECT_FALSE(parse_v1_memory_limit(std::to_string(v1_unlimited) + "\n"));
    EXPECT_FALSE(parse_v1_memory_limit("-1\n"));
    EXPECT_FALSE(parse_v1_memory_limit("max\n"));
}

TEST(LimitValues, CpuFiles) {
    // quota divided by period gives CPUs: 150000 / 100000 = 1.5. A single space must separate
    // them, a period of zero or a quota that overflows gives none.
    EXPECT_EQ(parse_v2_cpu_max("150000 100000\n"), 1.5);
    EXPECT_EQ(parse_v2_cpu_max("50000 100000\n"), 0.5);
    EXPECT_EQ(parse_v2_cpu_max("150000\n"), 1.5);  // the kernel's default period
    EXPECT_FALSE(parse_v2_cpu_max("max 100000\n"));
    EXPECT_FALSE(parse_v2_cpu_max("max\n"));
    EXPECT_FALSE(parse_v2_cpu_max("0 100000\n"));
    EXPECT_FALSE(parse_v2_cpu_max("150000 0\n"));
    EXPECT_FALSE(parse_v2_cpu_max("-150000 100000\n"));
    EXPECT_FALSE(parse_v2_cpu_max("150000  100000\n"));
    EXPECT_FALSE(parse_v2_cpu_max("150000 100000 1\n"));
    EXPECT_FALSE(parse_v2_cpu_max("150000 max\n"));
    EXPECT_FALSE(parse_v2_cpu_max("99999999999999999999 100000\n"));
    EXPECT_FALSE(parse_v2_cpu_max(""));

    // v1 keeps quota and period in two files: 250000 / 100000 = 2.5; any negative or zero quota,
    // and a zero, negative or empty period, give none.
    EXPECT_EQ(parse_v1_cpu_quota("250000\n", "100000\n"), 2.5);
    EXPECT_FALSE(parse_v1_cpu_quota("-1\n", "100000\n"));
    EXPECT_FALSE(parse_v1_cpu_quota("-2\n", "100000\n"));
    EXPECT_FALSE(parse_v1_cpu_quota("0\n", "100000\n"));
    EXPECT_FALSE(parse_v1_cpu_quota("250000\n", "0\n"));
    EXPECT_FALSE(parse_v1_cpu_quota("250000\n", ""));
    EXPECT_FALSE(parse_v1_cpu_quota("250000\n", "-100000\n"));
    EXPECT_FALSE(parse_v1_cpu_quota("lots\n", "100000\n"));
}

// ---- whole probes over fixture trees ---------------------------------------

void expect_no_limits(const ProcessLimits& limits, std::int32_t affinity) {
    // With no limit both sources are empty strings, and the usable CPUs fall back to the affinity,
    // credited to Affinity only when it is positive.
    EXPECT_FALSE(limits.memory_bytes);
    EXPECT_EQ(limits.memory_source, "");
    EXPECT_FALSE(limits.cpus);
    EXPECT_EQ(limits.cpus_source, "");
    EXPECT_EQ(limits.affinity_cpus, affinity);
    EXPECT_EQ(limits.usable_cpus, affinity);
    EXPECT_EQ(limits.usable_cpus_from, affinity > 0 ? UsableCpusFrom::Affinity : UsableCpusFrom::None);
}

// Which limit sets the usable CPUs: the quota rounded up, unless the affinity is smaller.
struct UsableCase {
    // quota is the CPU limit, affinity the count of CPUs in the mask; count and from are the
    // expected answer.
    const char* name;
    std::optional<double> quota;
    std::int32_t affinity;
    std::int32_t count;
    UsableCpusFrom from;
};

const std::vector<UsableCase> usable_cases = {
    {"quota_below_affinity", 1.0, 4, 1, UsableCpusFrom::Quota},
    {"fractional_quota_rounds_up", 1.5, 4, 2, UsableCpusFrom::Quota},
    {"small_quota_is_one_cpu", 0.01, 4, 1, UsableCpusFrom::Quota},
    {"quota_equal_to_affinity_is_the_quota", 2.0, 2, 2, UsableCpusFrom::Quota},
    {"quota_rounded_up_to_affinity_is_the_quota", 1.5, 2, 2, UsableCpusFrom::Quota},
    {"affinity_below_quota", 4.0, 1, 1, UsableCpusFrom::Affinity},
    {"affinity_below_the_rounded_quota", 2.5, 2, 2, UsableCpusFrom::Affinity},
    {"quota_without_affinity", 2.5, 0, 3, UsableCpusFrom::Quota},
    {"quota_with_an_unknown_negative_affinity", 2.5, -5, 3, UsableCpusFrom::Quota},
    {"quota_past_the_32_bit_range", 1e12, 0, 2147483647, UsableCpusFrom::Quota},
    {"huge_quota_with_affinity", 1e12, 64, 64, UsableCpusFrom::Affinity},
    {"affinity_alone", std::nullopt, 8, 8, UsableCpusFrom::Affinity},
    {"neither", std::nullopt, 0, 0, UsableCpusFrom::None},
    {"neither_with_a_negative_affinity", std::nullopt, -1, 0, UsableCpusFrom::None},
};

class UsableCpusRule : public testing::TestWithParam<UsableCase> {};

TEST_P(UsableCpusRule, CountAndSource) {
    const UsableCase& c = GetParam();
    const UsableCpus usable = usable_cpus_of(c.quota, c.affinity);
    EXPECT_EQ(usable.count, c.count);
    EXPECT_EQ(usable.from, c.from);
}

INSTANTIATE_TEST_SUITE_P(Limits, UsableCpusRule, testing::ValuesIn(usable_cases), CaseName());

TEST_F(CgroupTree, V2ContainerGroupAtTheMountRoot) {
    // A container with its own cgroup namespace: its group is "/" and is what
    // /sys/fs/cgroup shows; the overlay root and /proc lines are noise.
    mountinfo(
        "612 560 0:52 / / rw,relatime master:277 - overlay overlay "
        "rw,lowerdir=/var/lib/x/l/A:/var/lib/x/l/B\n"
        "613 612 0:56 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
        "620 612 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw,nsdelegate\n");
    cgroup("0::/\n");
    put("/sys/fs/cgroup/memory.max", "8589934592\n");
    put("/sys/fs/cgroup/cpu.max", "150000 100000\n");
    // The argument is the affinity count, as affinity_cpus shows.
    const ProcessLimits limits = probe(4);
    EXPECT_EQ(limits.memory_bytes, 8 * gib);
    EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/memory.max");
    EXPECT_EQ(limits.cpus, 1.5);
    EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/cpu.max");
    EXPECT_EQ(limits.affinity_cpus, 4);
    // ceil(1.5) = 2 is below the affinity of 4, so the quota sets it.
    EXPECT_EQ(limits.usable_cpus, 2);
    EXPECT_EQ(limits.usable_cpus_from, UsableCpusFrom::Quota);
}

TEST_F(CgroupTree, V2HostLimitsAtAncestorsUpToTheMountPointOnly) {
    // cgroup2 is mounted at /sys/fs/cgroup here, as the expected sources show.
    mountinfo(v2_mount);
    cgroup("0::/user.slice/user-1000.slice/session-2.scope\n");
    // Above the mount point: never read, though smaller than anything below.
    put("/sys/fs/memory.max", "1048576\n");
    put("/sys/fs/cpu.max", "10000 100000\n");
    put("/sys/fs/cgroup/user.slice/memory.max", "4294967296\n");
    // "max" quota at user.slice is no limit, so the CPU limit comes from user-1000.slice (400000 /
    // 100000 = 4), while memory comes from user.slice since the deeper level says "max".
    put("/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    put("/sys/fs/cgroup/user.slice/user-1000.slice/memory.max", "max\n");
    put("/sys/fs/cgroup/user.slice/user-1000.slice/cpu.max", "400000 100000\n");
    // The session scope has no files of its own: missing, not a limit.
    fs::create_directories(root / "sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope");
    const ProcessLimits limits = probe(1);
    EXPECT_EQ(limits.memory_bytes, 4 * gib);
    EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/user.slice/memory.max");
    EXPECT_EQ(limits.cpus, 4.0);
    EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/user.slice/user-1000.slice/cpu.max");
    EXPECT_EQ(limits.usable_cpus, 1);  // affinity of one CPU under a quota of four
    EXPECT_EQ(limits.usable_cpus_from, UsableCpusFrom::Affinity);
}

TEST_F(CgroupTree, V2SmallestLevelWinsAndTiesGoToTheDeepest) {
    mountinfo(v2_mount);
    cgroup("0::/a/b\n");
    // Both levels limit memory to 2 GiB and CPUs to 3 (300000 / 100000 and 600000 / 200000), so
    // each tie goes to the deeper a/b.
    put("/sys/fs/cgroup/a/memory.max", "2147483648\n");
    put("/sys/fs/cgroup/a/b/memory.max", "2147483648\n");
    put("/sys/fs/cgroup/a/cpu.max", "300000 100000\n");
    put("/sys/fs/cgroup/a/b/cpu.max", "600000 200000\n");
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/a/b/memory.max");
    EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/a/b/cpu.max");
    EXPECT_EQ(limits.usable_cpus, 3);
}

TEST_F(CgroupTree, V1LimitsAtTheGroupAndAtAnAncestor) {
    mountinfo(
        "25 18 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
        "30 25 0:27 / /sys/fs/cgroup/cpuset rw,nosuid shared:12 - cgroup cgroup rw,cpuset\n"
        "31 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:29 / /sys/fs/cgroup/memory rw,nosuid shared:14 - cgroup cgroup rw,memory\n");
    // Each v1 hierarchy is matched through the controllers in its mount's super options to the
    // cgroup line naming them; name=systemd has no mount here.
    cgroup(
        "12:cpuset:/other\n"
        "5:cpu,cpuacct:/batch/job1\n"
        "4:memory:/batch/job1\n"
        "1:name=systemd:/batch/job1\n");
    // Memory: job1's 2 GiB is the only real limit, since batch and the mount root hold the
    // no-limit value.
    put("/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", std::to_string(v1_unlimited) + "\n");
    put("/sys/fs/cgroup/memory/batch/job1/memory.limit_in_bytes", "2147483648\n");
    put("/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(v1_unlimited) + "\n");
    // CPU: job1's quota of -1 is none, so batch's 250000 / 100000 = 2.5 applies, and ceil(2.5) = 3
    // under an affinity of 8.
    put("/sys/fs/cgroup/cpu,cpuacct/batch/job1/cpu.cfs_quota_us", "-1\n");
    put("/sys/fs/cgroup/cpu,cpuacct/batch/job1/cpu.cfs_period_us", "100000\n");
    put("/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n");
    put("/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n");
    // A cpuset hierarchy holds no quota files, but would mislead a loose match.
    put("/sys/fs/cgroup/cpuset/other/cpu.cfs_quota_us", "50000\n");
    put("/sys/fs/cgroup/cpuset/other/cpu.cfs_period_us", "100000\n");
    const ProcessLimits limits = probe(8);
    EXPECT_EQ(limits.memory_bytes, 2 * gib);
    EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/memory/batch/job1/memory.limit_in_bytes");
    EXPECT_EQ(limits.cpus, 2.5);
    EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us");
    EXPECT_EQ(limits.usable_cpus, 3);
}

TEST_F(CgroupTree, V1ContainerMountRootIsItsGroup) {
    // Without a cgroup namespace a container sees its host path in
    // /proc/self/cgroup and its own group mounted at the controller's mount point.
    mountinfo(
        "1005 1000 0:31 /docker/1f2e /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"
        "1006 1000 0:32 /docker/1f2e /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n");
    cgroup("9:memory:/docker/1f2e\n3:cpu,cpuacct:/docker/1f2e\n");
    // The mount's root equals the group, so the group directory is the mount point itself and the
    // files sit there.
    put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    const ProcessLimits limits = probe(16);
    EXPECT_EQ(limits.memory_bytes, gib / 2);
    EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/memory/memory.limit_in_bytes");
    EXPECT_EQ(limits.cpus, 1.0);
    EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us");
    EXPECT_EQ(limits.usable_cpus, 1);
}

struct HybridCase {
    const char* name;
    const char* v2_memory;
    const char* v1_memory;
    const char* v2_cpu;
    const char* v1_quota;
    std::uint64_t memory;
    const char* memory_source;
    double cpus;
    const char* cpus_source;
};

// Each case compares the two hierarchies: in v1_smaller v2 offers 6 GiB and 3 CPUs while v1 offers
// 4 GiB and 2, so both limits come from v1. In v1_without_limit the v1 files hold the no-limit
// value and -1, so v2's 3 GiB and 1.5 CPUs stand.
const std::vector<HybridCase> hybrid_cases = {
    {"v1_smaller", "6442450944\n", "4294967296\n", "300000 100000\n", "200000\n", 4 * gib,
     "/sys/fs/cgroup/memory/job/memory.limit_in_bytes", 2.0,
     "/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us"},
    {"v2_smaller", "3221225472\n", "4294967296\n", "150000 100000\n", "200000\n", 3 * gib,
     "/sys/fs/cgroup/unified/job/memory.max", 1.5, "/sys/fs/cgroup/unified/job/cpu.max"},
    {"v2_without_limit", "max\n", "4294967296\n", "max 100000\n", "200000\n", 4 * gib,
     "/sys/fs/cgroup/memory/job/memory.limit_in_bytes", 2.0,
     "/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us"},
    {"v1_without_limit", "3221225472\n", "9223372036854771712\n", "150000 100000\n", "-1\n", 3 * gib,
     "/sys/fs/cgroup/unified/job/memory.max", 1.5, "/sys/fs/cgroup/unified/job/cpu.max"},
};

class HybridHost : public CgroupTree, public testing::WithParamInterface<HybridCase> {};

TEST_P(HybridHost, SmallerOfBothHierarchies) {
    const HybridCase& c = GetParam();
    mountinfo(
        "25 18 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
        "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec shared:10 - cgroup2 cgroup2 "
        "rw,nsdelegate\n"
        "31 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:29 / /sys/fs/cgroup/memory rw,nosuid shared:14 - cgroup cgroup rw,memory\n");
    // Every line, v1 and v2 alike, names /job, so each hierarchy's job directory is read.
    cgroup("5:cpu,cpuacct:/job\n4:memory:/job\n1:name=systemd:/job\n0::/job\n");
    put("/sys/fs/cgroup/unified/job/memory.max", c.v2_memory);
    put("/sys/fs/cgroup/unified/job/cpu.max", c.v2_cpu);
    put("/sys/fs/cgroup/memory/job/memory.limit_in_bytes", c.v1_memory);
    put("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", c.v1_quota);
    put("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_bytes, c.memory);
    EXPECT_EQ(limits.memory_source, c.memory_source);
    EXPECT_EQ(limits.cpus, c.cpus);
    EXPECT_EQ(limits.cpus_source, c.cpus_source);
}

INSTANTIATE_TEST_SUITE_P(Limits, HybridHost, testing::ValuesIn(hybrid_cases), CaseName());

TEST_F(CgroupTree, MountPointWithASpace) {
    // \040 in the mount point decodes to a space, and the file is read under that path.
    mountinfo("40 23 0:40 / /mnt/cgroup\\040root rw,relatime - cgroup2 none rw\n");
    cgroup("0::/job\n");
    put("/mnt/cgroup root/job/memory.max", "1073741824\n");
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_bytes, gib);
    EXPECT_EQ(limits.memory_source, "/mnt/cgroup root/job/memory.max");
}

TEST_F(CgroupTree, MountWhoseRootHoldsTheGroupIsPreferred) {
    // A second cgroup2 mount of another group (bind-mounted for a sibling)
    // comes first; the process's own hierarchy is the one whose root holds it.
    mountinfo("50 23 0:26 /sibling /srv/sibling-cgroup rw - cgroup2 cgroup2 rw\n" + std::string(v2_mount));
    cgroup("0::/job\n");
    put("/srv/sibling-cgroup/memory.max", "1048576\n");
    put("/sys/fs/cgroup/job/memory.max", "2147483648\n");
    EXPECT_EQ(probe().memory_source, "/sys/fs/cgroup/job/memory.max");
}

TEST_F(CgroupTree, NoFilesNoLimits) {
    mountinfo(v2_mount);
    cgroup("0::/user.slice\n");
    fs::create_directories(root / "sys/fs/cgroup/user.slice");
    // The group's directory exists but holds no files, so there are no limits and the usable CPUs
    // equal the affinity of 6.
    expect_no_limits(probe(6), 6);
}

TEST_F(CgroupTree, GarbageAtTheGroupLeavesTheAncestorsLimit) {
    // Each string goes into every limit file at a/b, v1 and v2 alike; "0" counts as garbage since
    // zero is never a limit, and the 5000 ones overflow.
    const std::vector<std::string> garbage = {
        "",
        "\n",
        "lots\n",
        "-1\n",
        "-4294967296\n",
        "0\n",
        "18446744073709551616\n",
        "4294967296x\n",
        "max max\n",
        "150000 100000 100000\n",
        std::string(5000, '1'),
        std::string("12\0"
                    "34",
                    5),
    };
    // The v1 cpu and memory hierarchies hold no files above a/b, so only v2's level a can set a
    // limit.
    mountinfo(v2_mount + std::string("31 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                                     "32 25 0:29 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"));
    cgroup("5:cpu:/a/b\n4:memory:/a/b\n0::/a/b\n");
    put("/sys/fs/cgroup/a/memory.max", "8589934592\n");
    put("/sys/fs/cgroup/a/cpu.max", "800000 100000\n");
    for (const std::string& text : garbage) {
        // Names the string that failed, since all share one loop.
        SCOPED_TRACE(testing::PrintToString(text));
        put("/sys/fs/cgroup/a/b/memory.max", text);
        put("/sys/fs/cgroup/a/b/cpu.max", text);
        put("/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", text);
        put("/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", text);
        put("/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", text);
        const ProcessLimits limits = probe(64);
        // a's 8 GiB and 800000 / 100000 = 8 CPUs must survive whatever a/b holds; ceil(8.0) = 8
        // under an affinity of 64.
        EXPECT_EQ(limits.memory_bytes, 8 * gib);
        EXPECT_EQ(limits.memory_source, "/sys/fs/cgroup/a/memory.max");
        EXPECT_EQ(limits.cpus, 8.0);
        EXPECT_EQ(limits.cpus_source, "/sys/fs/cgroup/a/cpu.max");
        EXPECT_EQ(limits.usable_cpus, 8);
    }
}

TEST_F(CgroupTree, NonRegularFilesInALimitsPlace) {
    mountinfo(v2_mount);
    cgroup("0::/job\n");
    fs::create_directories(root / "sys/fs/cgroup/job");
    ASSERT_EQ(::mkfifo((root / "sys/fs/cgroup/job/memory.max").c_str(), 0600),
              0);  // would block a plain open
    // A directory takes cpu.max's place at the group.
    fs::create_directory(root / "sys/fs/cgroup/job/cpu.max");
    fs::create_symlink("/dev/zero", root / "sys/fs/cgroup/memory.max");  // endless data
    fs::create_symlink("/dev/null", root / "sys/fs/cgroup/cpu.max");
    // None of these yields a limit, at the group or at the mount point.
    expect_no_limits(probe(3), 3);
}

TEST_F(CgroupTree, UnusableProcFilesGiveNoLimits) {
    put("/sys/fs/cgroup/memory.max", "1073741824\n");
    put("/sys/fs/cgroup/job/memory.max", "1073741824\n");
    // remove_all also clears a FIFO or directory left in the files' place.
    const auto reset = [&] {
        fs::remove_all(mountinfo_file);
        fs::remove_all(cgroup_file);
    };
    // Both missing, each missing, a FIFO and a directory in their place,
    // lines without their fields.
    reset();
    // Only the limit files exist; neither proc file does.
    expect_no_limits(probe(2), 2);
    mountinfo(v2_mount);
    expect_no_limits(probe(2), 2);
    reset();
    cgroup("0::/job\n");
    expect_no_limits(probe(2), 2);
    // The mountinfo place holds a FIFO while the cgroup file is fine.
    ASSERT_EQ(::mkfifo(mountinfo_file.c_str(), 0600), 0);
    expect_no_limits(probe(2), 2);
    reset();
    mountinfo(v2_mount);
    fs::create_directory(cgroup_file);
    expect_no_limits(probe(2), 2);
    reset();
    // A mountinfo line without its "-" separator.
    mountinfo("29 23 0:26 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n");
    cgroup("0::/job\n");
    expect_no_limits(probe(2), 2);
    mountinfo(v2_mount);
    // Three cgroup lines, each one the probe must reject: one colon, id 1 with no controllers, and
    // a relative path.
    cgroup("0:/job\n1::/job\n0::job\n");
    expect_no_limits(probe(2), 2);
}

TEST_F(CgroupTree, PathLeavingTheMountGivesNoLimit) {
    mountinfo(v2_mount);
    cgroup("0::/../../user.slice\n");
    put("/sys/fs/cgroup/memory.max", "1073741824\n");
    put("/sys/user.slice/memory.max", "1073741824\n");
    put("/user.slice/memory.max", "1073741824\n");
    // cgroup_directory refuses the ".." path, so none of the files that resolving it could reach
    // is read.
    expect_no_limits(probe(2), 2);
}

TEST_F(CgroupTree, LongMountinfoLinesAreSkippedNotFatal) {
    // Far beyond one read and the line bound; the cgroup mount after it still counts.
    const std::string overlay =
        "612 560 0:52 / / rw - overlay overlay rw,lowerdir=" + std::string(200000, 'l') + "\n";
    mountinfo(overlay + v2_mount);
    cgroup("0::/\n");
    put("/sys/fs/cgroup/memory.max", "1073741824\n");
    EXPECT_EQ(probe().memory_bytes, gib);
}

TEST_F(CgroupTree, LastLineWithoutLineFeed) {
    // Drops the final line feed, and the cgroup and limit files also end without one.
    mountinfo(std::string(v2_mount).substr(0, std::string(v2_mount).size() - 1));
    cgroup("0::/job");
    put("/sys/fs/cgroup/job/memory.max", "1073741824");
    EXPECT_EQ(probe().memory_bytes, gib);
}

TEST_F(CgroupTree, UsableCpusWithoutAffinity) {
    mountinfo(v2_mount);
    cgroup("0::/\n");
    // An affinity of 0 counts as unknown, so there are no limits and the usable count is 0.
    expect_no_limits(probe(0), 0);
    put("/sys/fs/cgroup/cpu.max", "150000 100000\n");
    // ceil(1.5) = 2, credited to Quota since no affinity bounds it; a negative affinity is
    // likewise ignored.
    EXPECT_EQ(probe(0).usable_cpus, 2);
    EXPECT_EQ(probe(0).usable_cpus_from, UsableCpusFrom::Quota);
    EXPECT_EQ(probe(-5).usable_cpus, 2);
    put("/sys/fs/cgroup/cpu.max", "100000 100000\n");
    EXPECT_EQ(probe(0).usable_cpus, 1);  // a whole quota is not rounded past itself
}

// ---- the memory this process can still take ----------------------------------

std::string meminfo_text(std::uint64_t available_kib) {
    // MemAvailable is the only line that varies, given in kB; the other lines are filler the probe
    // must skip.
    return "MemTotal:       65536000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
           std::to_string(available_kib) + " kB\nBuffers:          355924 kB\n";
}

// /proc/meminfo counts in kB, so 1 GiB is 1048576 of them.
constexpr std::uint64_t kib_per_gib = std::uint64_t{1024} * 1024;

// A host with cgroup2 at /sys/fs/cgroup and v1's memory controller beside it.
const std::string hybrid_mounts =
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
    "32 25 0:29 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";

struct AvailableCase {
    const char* name;
    std::string mountinfo;
    std::string cgroup;
    // Pairs of machine path and file text, placed under the fixture root.
    std::vector<std::pair<std::string, std::string>> files;  // machine path, text
    std::optional<std::uint64_t> available;
    // The files that set the figure, joined by ", ", or "/proc/meminfo" when the machine's figure
    // is the least.
    std::string source;
};

const std::string job = "/sys/fs/cgroup/job/";
const std::string v1_job = "/sys/fs/cgroup/memory/job/";

// Traced: 4 − 3 + 0.5 = 1.5 GiB; v1's 4 − 3 + 1 = 2 GiB; the ancestor's 8 − 7.5 = 0.5 GiB beats
// the task's 4 − 1 = 3 GiB, and lacking a memory.stat it lists only max and current. A machine
// figure of 1 GiB beats a group room of 3 GiB, but an exact tie goes to the group. In the hybrid
// case v2 leaves 3 GiB and v1 8 − 7 = 1 GiB. A level without usage offers its whole limit; a level
// without a limit bounds nothing. Meminfo without MemAvailable, and no group bound, give no
// figure.
const std::vector<AvailableCase> available_cases = {
    {"v2_limit_less_usage_plus_inactive_file",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "4294967296\n"},
      {job + "memory.current", "3221225472\n"},
      {job + "memory.stat", "anon 2147483648\nactive_file 536870912\ninactive_file 536870912\n"},
      {"/proc/meminfo", meminfo_text(20 * kib_per_gib)}},
     gib + gib / 2,
     job + "memory.max, " + job + "memory.current, " + job + "memory.stat"},
    {"v1_counts_the_hierarchys_inactive_file",
     hybrid_mounts,
     "4:memory:/job\n0::/\n",
     {{v1_job + "memory.limit_in_bytes", "4294967296\n"},
      {v1_job + "memory.usage_in_bytes", "3221225472\n"},
      {v1_job + "memory.stat", "inactive_file 4096\ntotal_inactive_file 1073741824\n"},
      {"/proc/meminfo", meminfo_text(20 * kib_per_gib)}},
     2 * gib,
     v1_job + "memory.limit_in_bytes, " + v1_job + "memory.usage_in_bytes, " + v1_job + "memory.stat"},
    {"an_ancestor_with_less_room_than_the_group",
     v2_mount,
     "0::/job/task\n",
     {{job + "memory.max", "8589934592\n"},
      {job + "memory.current", "8053063680\n"},
      {job + "task/memory.max", "4294967296\n"},
      {job + "task/memory.current", "1073741824\n"},
      {job + "task/memory.stat", "inactive_file 0\n"},
      {"/proc/meminfo", meminfo_text(20 * kib_per_gib)}},
     gib / 2,
     job + "memory.max, " + job + "memory.current"},
    {"the_machine_with_less_than_the_group",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "4294967296\n"},
      {job + "memory.current", "1073741824\n"},
      {"/proc/meminfo", meminfo_text(kib_per_gib)}},
     gib,
     "/proc/meminfo"},
    {"a_tie_goes_to_the_group",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "4294967296\n"},
      {job + "memory.current", "3221225472\n"},
      {"/proc/meminfo", meminfo_text(kib_per_gib)}},
     gib,
     job + "memory.max, " + job + "memory.current"},
    {"the_smaller_of_both_hierarchies",
     hybrid_mounts,
     "4:memory:/job\n0::/job\n",
     {{"/sys/fs/cgroup/unified/job/memory.max", "4294967296\n"},
      {"/sys/fs/cgroup/unified/job/memory.current", "1073741824\n"},
      {v1_job + "memory.limit_in_bytes", "8589934592\n"},
      {v1_job + "memory.usage_in_bytes", "7516192768\n"}},
     gib,
     v1_job + "memory.limit_in_bytes, " + v1_job + "memory.usage_in_bytes"},
    {"usage_past_the_limit_leaves_nothing",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "1073741824\n"},
      {job + "memory.current", "2147483648\n"},
      {"/proc/meminfo", meminfo_text(kib_per_gib)}},
     0,
     job + "memory.max, " + job + "memory.current"},
    {"without_its_usage_a_level_leaves_at_most_its_limit",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "2147483648\n"}, {"/proc/meminfo", meminfo_text(20 * kib_per_gib)}},
     2 * gib,
     job + "memory.max"},
    {"no_limit_leaves_the_machines_figure",
     v2_mount,
     "0::/job\n",
     {{job + "memory.max", "max\n"},
      {job + "memory.current", "1073741824\n"},
      {"/proc/meminfo", meminfo_text(12 * kib_per_gib)}},
     12 * gib,
     "/proc/meminfo"},
    {"a_level_without_a_limit_is_no_bound",
     v2_mount,
     "0::/job\n",
     {{job + "memory.current", "68719476736\n"}, {"/proc/meminfo", meminfo_text(12 * kib_per_gib)}},
     12 * gib,
     "/proc/meminfo"},
    {"unreadable_groups_leave_the_machines_figure",
     v2_mount,
     "garbage\n",
     {{job + "memory.max", "1\n"}, {"/proc/meminfo", meminfo_text(12 * kib_per_gib)}},
     12 * gib,
     "/proc/meminfo"},
    {"neither_known", v2_mount, "0::/job\n", {{"/proc/meminfo", "MemTotal: 1 kB\n"}}, std::nullopt, ""},
};

class MemoryAvailable : public CgroupTree, public testing::WithParamInterface<AvailableCase> {};

TEST_P(MemoryAvailable, LeastOfTheGroupsAndTheMachine) {
    const AvailableCase& c = GetParam();
    mountinfo(c.mountinfo);
    cgroup(c.cgroup);
    // Structured bindings unpack each path and text pair.
    for (const auto& [path, text] : c.files) put(path, text);
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_available_bytes, c.available);
    EXPECT_EQ(limits.memory_available_source, c.source);
    // The machine's own figure, whatever the groups say.
    const MemoryFigure machine = probe_memory_available({root.native()});
    EXPECT_EQ(limits.machine_memory_available.bytes, machine.bytes);
    EXPECT_EQ(limits.machine_memory_available.source, machine.source);
}

INSTANTIATE_TEST_SUITE_P(Limits, MemoryAvailable, testing::ValuesIn(available_cases), CaseName());

TEST_F(CgroupTree, MemoryAvailableWithoutTheProcFiles) {
    put("/proc/meminfo", meminfo_text(3 * kib_per_gib));
    // The group walk finds nothing, so the machine's 3 GiB is the available memory.
    const ProcessLimits limits = probe();  // neither mountinfo nor cgroup exists
    EXPECT_EQ(limits.memory_available_bytes, 3 * gib);
    EXPECT_EQ(limits.memory_available_source, "/proc/meminfo");
    EXPECT_EQ(limits.machine_memory_available.bytes, 3 * gib);
}

// ---- memory.high ---------------------------------------------------------------

TEST(LimitValues, MemoryHigh) {
    // Same bounds as a v1 limit: zero, "max", 2^62 and above, a unit or trailing text give none.
    EXPECT_EQ(parse_v2_memory_high("6442450944\n"), 6 * gib);
    EXPECT_FALSE(parse_v2_memory_high("max\n"));
    EXPECT_FALSE(parse_v2_memory_high("0\n"));
    EXPECT_FALSE(parse_v2_memory_high("18446744073709551615\n"));  // 2^64 - 1: no number the kernel writes
    EXPECT_FALSE(parse_v2_memory_high("4611686018427387904\n"));   // 2^62 and above likewise
    EXPECT_EQ(parse_v2_memory_high("4611686018427387903\n"), (1ULL << 62) - 1);
    EXPECT_FALSE(parse_v2_memory_high("6442450944 kB\n"));
    EXPECT_FALSE(parse_v2_memory_high("6442450944x"));
    EXPECT_FALSE(parse_v2_memory_high(""));
}

// memory_bytes reports memory.max alone; high is the smallest memory.high on the path; available
// is the least room, using at each level the smaller of high and max.
struct HighCase {
    const char* name;
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // machine path, text
    std::optional<std::uint64_t> memory;                     // memory_bytes: memory.max's alone
    std::optional<std::uint64_t> high;
    std::string high_source;
    std::optional<std::uint64_t> available;
    std::string available_source;
};

// Traced: a high of 6 GiB under a max of 8 GiB with 2 GiB used leaves 4 GiB, sourced from
// memory.high. A high of 6 GiB over a max of 4 GiB leaves max's 4 − 1 = 3 GiB. With no max, 3 − 1
// + 1 GiB of inactive_file = 3 GiB. Nested, job's high of 2 GiB less 1 GiB used leaves 1 GiB,
// below task's 4 − 0.5 = 3.5 GiB. A high of "max" sets nothing, and a level without usage offers
// its whole 4 GiB limit.
const std::vector<HighCase> high_cases = {
    {"high_below_max_bounds_the_room",
     "0::/job\n",
     {{job + "memory.max", "8589934592\n"},
      {job + "memory.high", "6442450944\n"},
      {job + "memory.current", "2147483648\n"}},
     8 * gib,
     6 * gib,
     job + "memory.high",
     4 * gib,
     job + "memory.high, " + job + "memory.current"},
    {"high_above_max_leaves_max",
     "0::/job\n",
     {{job + "memory.max", "4294967296\n"},
      {job + "memory.high", "6442450944\n"},
      {job + "memory.current", "1073741824\n"}},
     4 * gib,
     6 * gib,
     job + "memory.high",
     3 * gib,
     job + "memory.max, " + job + "memory.current"},
    {"high_without_max",
     "0::/job\n",
     {{job + "memory.max", "max\n"},
      {job + "memory.high", "3221225472\n"},
      {job + "memory.current", "1073741824\n"},
      {job + "memory.stat", "inactive_file 1073741824\n"}},
     std::nullopt,
     3 * gib,
     job + "memory.high",
     3 * gib,
     job + "memory.high, " + job + "memory.current, " + job + "memory.stat"},
    {"nested_the_smallest_high_on_the_path",
     "0::/job/task\n",
     {{job + "memory.high", "2147483648\n"},
      {job + "memory.current", "1073741824\n"},
      {job + "task/memory.high", "4294967296\n"},
      {job + "task/memory.max", "8589934592\n"},
      {job + "task/memory.current", "536870912\n"}},
     8 * gib,
     2 * gib,
     job + "memory.high",
     gib,
     job + "memory.high, " + job + "memory.current"},
    {"every_high_max",
     "0::/job\n",
     {{job + "memory.max", "4294967296\n"}, {job + "memory.high", "max\n"}},
     4 * gib,
     std::nullopt,
     "",
     4 * gib,
     job + "memory.max"},
    {"garbled_high_is_no_limit",
     "0::/job\n",
     {{job + "memory.high", "6442450944 max\n"}, {"/sys/fs/cgroup/memory.high", "0\n"}},
     std::nullopt,
     std::nullopt,
     "",
     20 * gib,
     "/proc/meminfo"},
};

class MemoryHigh : public CgroupTree, public testing::WithParamInterface<HighCase> {};

TEST_P(MemoryHigh, SmallestHighAndTheRoomUnderIt) {
    const HighCase& c = GetParam();
    mountinfo(v2_mount);
    cgroup(c.cgroup);
    // Every case gets a machine figure of 20 GiB, so a group bound shows only when it is smaller.
    put("/proc/meminfo", meminfo_text(20 * kib_per_gib));
    for (const auto& [path, text] : c.files) put(path, text);
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_bytes, c.memory);
    EXPECT_EQ(limits.memory_high_bytes, c.high);
    EXPECT_EQ(limits.memory_high_source, c.high_source);
    EXPECT_EQ(limits.memory_available_bytes, c.available);
    EXPECT_EQ(limits.memory_available_source, c.available_source);
}

INSTANTIATE_TEST_SUITE_P(Limits, MemoryHigh, testing::ValuesIn(high_cases), CaseName());

// v1 has no memory.high: a file of that name in a v1 group is not read.
TEST_F(CgroupTree, NoMemoryHighOnV1) {
    mountinfo("32 25 0:29 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n");
    cgroup("4:memory:/job\n");
    put(v1_job + "memory.limit_in_bytes", "4294967296\n");
    put(v1_job + "memory.high", "1073741824\n");
    const ProcessLimits limits = probe();
    EXPECT_EQ(limits.memory_bytes, 4 * gib);
    EXPECT_EQ(limits.memory_high_bytes, std::nullopt);
    // The v1 limit alone sets the room, since no usage file exists and memory.high is never
    // consulted.
    EXPECT_EQ(limits.memory_available_source, v1_job + "memory.limit_in_bytes");
}

// ---- the affinity's cores and threads --------------------------------------------

struct ThreadsCase {
    const char* name;
    // The number of CPUs of the strongest kind, 0 when unknown.
    std::int32_t strongest;
    std::optional<double> quota;
    std::optional<std::int32_t> threads;
};

const std::vector<ThreadsCase> threads_cases = {
    {"the_strongest_kinds_cpus", 8, std::nullopt, 8},
    {"a_quota_of_one_and_a_half_runs_one", 8, 1.5, 1},
    {"a_quota_of_a_half_still_runs_one", 8, 0.5, 1},
    {"a_quota_above_the_cpus", 2, 3.0, 2},
    {"the_quota_alone", 0, 2.5, 2},
    {"a_huge_quota", 4, 1e12, 4},
    {"neither", 0, std::nullopt, std::nullopt},
};

class ComputeThreads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(ComputeThreads, StrongestCpusUnderTheQuotaRoundedDown) {
    const ThreadsCase& c = GetParam();
    EXPECT_EQ(compute_threads_of(c.strongest, c.quota), c.threads);
}

INSTANTIATE_TEST_SUITE_P(Limits, ComputeThreads, testing::ValuesIn(threads_cases), CaseName());

// The hybrid laptop of 6 P-cores (siblings 2n, 2n + 1: CPUs 0-11) and 8 E-cores (12-19).
class HybridTree : public CgroupTree {
protected:
    // Kind lists and per-CPU core lists are written for CPUs 0-19: CPU 5 gets "4-5", since cpu −
    // cpu % 2 = 4, while CPU 12 and above each get a list of only itself.
    void SetUp() override {
        CgroupTree::SetUp();
        mountinfo(v2_mount);
        cgroup("0::/\n");
        put("/sys/devices/cpu_core/cpus", "0-11\n");
        put("/sys/devices/cpu_atom/cpus", "12-19\n");
        put("/sys/devices/system/cpu/online", "0-19\n");
        for (int cpu = 0; cpu < 20; ++cpu) {
            const std::string core =
                cpu < 12 ? std::to_string(cpu - cpu % 2) + "-" + std::to_string(cpu - cpu % 2 + 1)
                         : std::to_string(cpu);
            put("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list",
                core + "\n");
        }
    }

    ProcessLimits within(const char* affinity) const {
        // parse_cpu_list gives no value for a list it cannot parse, which the probe receives as an
        // unknown affinity.
        return probe_process_limits_within(machine(), parse_cpu_list(affinity));
    }
};

struct WithinCase {
    const char* name;
    const char* affinity;
    const char* cpu_max;  // nullptr: none
    std::int32_t usable_cores;
    UsableCpusFrom cores_from;
    std::int32_t compute_threads;
};

// Traced: CPUs 0-1 share one core and 12-19 are eight cores, so 9 usable cores, and the strongest
// kind present has two CPUs, so 2 compute threads. Alone, the eight cores of 12-19 are the
// strongest present. Under 1.5 CPUs of quota, cores are ceil(1.5) = 2 from Quota and threads
// floor(1.5) = 1.
const std::vector<WithinCase> within_cases = {
    {"two_p_core_threads_and_the_e_cores", "0-1,12-19", nullptr, 9, UsableCpusFrom::Affinity, 2},
    {"the_e_cores_alone", "12-19", nullptr, 8, UsableCpusFrom::Affinity, 8},
    {"smt_siblings_of_one_core", "0-1", nullptr, 1, UsableCpusFrom::Affinity, 2},
    {"one_thread_of_each_of_two_cores", "0,2", nullptr, 2, UsableCpusFrom::Affinity, 2},
    {"a_quota_of_one_and_a_half", "0-19", "150000 100000", 2, UsableCpusFrom::Quota, 1},
    {"a_quota_of_a_half", "0-19", "50000 100000", 1, UsableCpusFrom::Quota, 1},
};

class AffinityWithin : public HybridTree, public testing::WithParamInterface<WithinCase> {};

TEST_P(AffinityWithin, CoresAndThreads) {
    const WithinCase& c = GetParam();
    // The group is "/", so cpu.max sits at the mount point.
    if (c.cpu_max != nullptr) put("/sys/fs/cgroup/cpu.max", c.cpu_max);
    const ProcessLimits limits = within(c.affinity);
    EXPECT_EQ(limits.affinity_cpu_list, std::string(c.affinity));
    // affinity_cpus must match the count of the parsed list; value_or turns an unparseable one
    // into an empty list.
    EXPECT_EQ(limits.affinity_cpus, cpu_count(parse_cpu_list(c.affinity).value_or(std::vector<CpuRange>{})));
    EXPECT_EQ(limits.usable_cores, c.usable_cores);
    EXPECT_EQ(limits.usable_cores_from, c.cores_from);
    EXPECT_EQ(limits.compute_threads, c.compute_threads);
}

INSTANTIATE_TEST_SUITE_P(Limits, AffinityWithin, testing::ValuesIn(within_cases), CaseName());

TEST_F(HybridTree, CpuinfoIdsWhereSysfsHasNoCoreLists) {
    for (int cpu = 0; cpu < 20; ++cpu) {
        // With the core lists gone, cores must come from /proc/cpuinfo's physical and core ids.
        std::filesystem::remove(
            root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list"));
    }
    std::string cpuinfo;
    // Blocks only for CPUs 0-3: 0 and 1 share core 0, and 2 and 3 share core 1.
    for (int cpu = 0; cpu < 4; ++cpu) {
        cpuinfo += "processor\t: " + std::to_string(cpu) +
                   "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(cpu / 2) + "\n\n";
    }
    put("/proc/cpuinfo", cpuinfo);
    EXPECT_EQ(within("0-1").usable_cores, 1);
    // CPUs 1 and 2 fall in different cores, so 2.
    EXPECT_EQ(within("1-2").usable_cores, 2);
    EXPECT_EQ(within("0-7").usable_cores, std::nullopt);  // CPUs 4-7 have no block
    // An unknown affinity leaves the list, cores and threads all unknown.
    const ProcessLimits unknown = probe_process_limits_within(machine(), std::nullopt);
    EXPECT_EQ(unknown.affinity_cpu_list, std::nullopt);
    EXPECT_EQ(unknown.usable_cores, std::nullopt);
    EXPECT_EQ(unknown.compute_threads, std::nullopt);
}

// An Arm machine's kinds need its cpuinfo's CPU parts and each CPU's cpu_capacity.
TEST_F(CgroupTree, ArmKindsFromTheBlocksParts) {
    mountinfo(v2_mount);
    cgroup("0::/\n");
    std::string cpuinfo;
    // CPUs 0-1 get a capacity of 1024 and one part number, CPUs 2-3 a capacity of 512 and another;
    // each CPU is its own core.
    for (int cpu = 0; cpu < 4; ++cpu) {
        cpuinfo += "processor\t: " + std::to_string(cpu) +
                   "\nCPU implementer\t: 0x41\nCPU part\t: " + (cpu < 2 ? "0xd85" : "0xd87") + "\n\n";
        const std::string at = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        put(at + "/cpu_capacity", cpu < 2 ? "1024\n" : "512\n");
        put(at + "/topology/core_cpus_list", std::to_string(cpu) + "\n");
    }
    put("/proc/cpuinfo", cpuinfo);
    put("/sys/devices/system/cpu/online", "0-3\n");
    const auto within = [&](const char* affinity) {
        return probe_process_limits_within(machine(), parse_cpu_list(affinity));
    };
    // CPU 1 is the only CPU of the stronger kind in the mask, so 1; with 2-3 only the weaker kind
    // is present, and its two CPUs count.
    EXPECT_EQ(within("1-3").compute_threads, 1);
    EXPECT_EQ(within("2-3").compute_threads, 2);
    // Each of the four CPUs is its own core.
    EXPECT_EQ(within("0-3").usable_cores, 4);
}

// ---- this machine ------------------------------------------------------------

TEST(Affinity, CountsThisProcesssMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);  // this machine has fewer than 1024 CPUs
    const std::optional<std::vector<CpuRange>> cpus = process_affinity();
    ASSERT_TRUE(cpus);
    // process_affinity must count what sched_getaffinity reports.
    EXPECT_EQ(cpu_count(cpus.value_or(std::vector<CpuRange>{})), CPU_COUNT(&set));

    // One CPU, as taskset gives it.
    cpu_set_t one;
    CPU_ZERO(&one);
    // The lowest CPU the mask allows is the one to pin to.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::optional<std::vector<CpuRange>> pinned = process_affinity();
    // The full inventory probe runs while pinned, so its limits see a one-CPU affinity.
    const ProcessLimits limits = probe_inventory().limits;
    // The original mask is restored before any check, so a failing expectation cannot leave the
    // test process pinned.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    // The pinned mask reads back as the single CPU's list.
    EXPECT_EQ(pinned, parse_cpu_list(std::to_string(first)));
    EXPECT_EQ(limits.affinity_cpus, 1);
    EXPECT_EQ(limits.usable_cpus, 1);
}

}  // namespace
