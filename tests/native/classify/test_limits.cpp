/*
 * Tests how a process's limits lower the machine's hardware facts and which limit gets named for
 * each lowering. LimitFacts feeds hand-made limits to limit_facts and checks that RAM, cores and
 * threads only go down while the GPU facts pass through unchanged. LoweredByLimit checks that
 * limit_process_facts records what lowered each fact, and that its facts match limit_facts run
 * over the usable cards. EffectiveTier writes cgroup v2 files into a fixture tree, probes limits
 * from it, lowers the facts and classifies the result with classify_kelvo. ProcessLimitFacts
 * covers memory.high and a known count of usable cores.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classify/kelvo.hpp"
#include "classify/limits.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/cgroup_tree.hpp"
#include "tests/native/rig_facts.hpp"

namespace {

// One GiB is 2^30 bytes, so 24 * gib is 25769803776, the same number the memory_24_gib row writes
// as text.
constexpr std::uint64_t gib = 1ULL << 30;

// A record's counts lowered to a set of limits; the GPU facts never change.
struct LoweringCase {
    const char* name;
    std::optional<std::uint64_t> memory_bytes;
    std::int32_t usable_cpus;
    std::uint64_t ram;
    std::int32_t cores, threads;  // the machine's
    std::uint64_t expected_ram;
    std::int32_t expected_cores, expected_threads;
};

// The rows show the rules. RAM becomes the smaller of the limit and RAM, and a limit of 0 counts
// as no limit. Threads become the smaller of threads and usable CPUs, and so do cores, so 20 CPUs
// on 16 cores and 32 threads gives 16 cores and 20 threads. A usable_cpus of 0 means no CPU limit.
// A machine count of 0 means unknown, and it stays 0 rather than taking the limit.
const std::vector<LoweringCase> lowering_cases = {
    {"no_limits", std::nullopt, 0, 64 * gib, 16, 32, 64 * gib, 16, 32},
    {"memory_below_ram", 8 * gib, 0, 64 * gib, 16, 32, 8 * gib, 16, 32},
    {"memory_above_ram", 128 * gib, 0, 64 * gib, 16, 32, 64 * gib, 16, 32},
    {"memory_limit_of_zero_is_none", 0, 0, 64 * gib, 16, 32, 64 * gib, 16, 32},
    {"cpus_below_cores", std::nullopt, 4, 64 * gib, 16, 32, 64 * gib, 4, 4},
    {"cpus_between_cores_and_threads", std::nullopt, 20, 64 * gib, 16, 32, 64 * gib, 16, 20},
    {"cpus_above_threads", std::nullopt, 64, 64 * gib, 16, 32, 64 * gib, 16, 32},
    {"unknown_cores_stay_unknown", std::nullopt, 4, 64 * gib, 0, 32, 64 * gib, 0, 4},
    {"unknown_threads_stay_unknown", std::nullopt, 4, 64 * gib, 0, 0, 64 * gib, 0, 0},
    {"unknown_ram_stays_unknown", 8 * gib, 0, 0, 16, 32, 0, 16, 32},
    {"both_limits", 4 * gib, 2, 64 * gib, 16, 32, 4 * gib, 2, 2},
};

class LimitFacts : public testing::TestWithParam<LoweringCase> {};

// The GPU fields get fixed values so the last checks can show limit_facts leaves them untouched.
// is_apple_silicon keeps its default and is only compared.
TEST_P(LimitFacts, CountsOnlyGoDown) {
    const LoweringCase& c = GetParam();
    HwFacts machine;
    machine.ram_bytes = c.ram;
    machine.physical_cores = c.cores;
    machine.logical_threads = c.threads;
    machine.gpu_kind = static_cast<std::int32_t>(GpuKind::Discrete);
    machine.vram_bytes = 24 * gib;
    machine.has_discrete_gpu = true;
    machine.is_intel_arc = true;
    ProcessLimits limits;
    limits.memory_bytes = c.memory_bytes;
    limits.usable_cpus = c.usable_cpus;
    const HwFacts facts = limit_facts(machine, limits);
    EXPECT_EQ(facts.ram_bytes, c.expected_ram);
    EXPECT_EQ(facts.physical_cores, c.expected_cores);
    EXPECT_EQ(facts.logical_threads, c.expected_threads);
    EXPECT_EQ(facts.gpu_kind, machine.gpu_kind);
    EXPECT_EQ(facts.vram_bytes, machine.vram_bytes);
    EXPECT_EQ(facts.has_discrete_gpu, machine.has_discrete_gpu);
    EXPECT_EQ(facts.is_apple_silicon, machine.is_apple_silicon);
    EXPECT_EQ(facts.is_intel_arc, machine.is_intel_arc);
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitFacts, testing::ValuesIn(lowering_cases), CaseName());

// What lowered each fact of the process below the machine's: a count by the
// limit that set it, the GPU by the cards the process cannot use.
struct LoweredByCase {
    const char* name;
    std::optional<std::uint64_t> memory_bytes;
    std::int32_t usable_cpus;
    UsableCpusFrom from;
    std::uint64_t usable_vram;  // the GPU of the cards the process can use; the machine's has 24 GiB
    LoweredFacts lowered;
};

// Short alias that keeps the expected rows on one line each.
constexpr LoweredBy none = LoweredBy::None;

// rig_facts gives 64 GiB, 16 cores and 32 threads, so a 64 GiB limit or 32 CPUs of affinity lowers
// nothing. The braces follow LoweredFacts' field order: the 20-CPU affinity row marks only the
// second slot, which is the threads. A usable_vram below the rig's 24 GiB names AdapterAccess for
// the GPU.
const std::vector<LoweredByCase> lowered_by_cases = {
    {"nothing_lowered", std::nullopt, 0, UsableCpusFrom::None, 24 * gib, {none, none, none, none}},
    {"memory_limit", 8 * gib, 0, UsableCpusFrom::None, 24 * gib, {LoweredBy::MemoryLimit, none, none, none}},
    {"memory_limit_above_ram_lowers_nothing",
     128 * gib,
     0,
     UsableCpusFrom::None,
     24 * gib,
     {none, none, none, none}},
    {"memory_limit_equal_to_ram_lowers_nothing",
     64 * gib,
     0,
     UsableCpusFrom::None,
     24 * gib,
     {none, none, none, none}},
    {"quota_below_cores",
     std::nullopt,
     4,
     UsableCpusFrom::Quota,
     24 * gib,
     {none, LoweredBy::CpuQuota, LoweredBy::CpuQuota, none}},
    {"affinity_between_cores_and_threads_lowers_only_threads",
     std::nullopt,
     20,
     UsableCpusFrom::Affinity,
     24 * gib,
     {none, LoweredBy::CpuAffinity, none, none}},
    {"affinity_of_every_thread_lowers_nothing",
     std::nullopt,
     32,
     UsableCpusFrom::Affinity,
     24 * gib,
     {none, none, none, none}},
    {"hidden_card_lowers_the_gpu",
     std::nullopt,
     0,
     UsableCpusFrom::None,
     8 * gib,
     {none, none, none, LoweredBy::AdapterAccess}},
    {"every_limit",
     4 * gib,
     2,
     UsableCpusFrom::Quota,
     0,
     {LoweredBy::MemoryLimit, LoweredBy::CpuQuota, LoweredBy::CpuQuota, LoweredBy::AdapterAccess}},
};

class LoweredByLimit : public testing::TestWithParam<LoweredByCase> {};

TEST_P(LoweredByLimit, EachFactNamesWhatLoweredIt) {
    const LoweredByCase& c = GetParam();
    // usable differs from machine only in VRAM, so the GPU fact is lowered only when the row gives
    // less than 24 GiB.
    const HwFacts machine = rig_facts();
    HwFacts usable = machine;
    usable.vram_bytes = c.usable_vram;
    ProcessLimits limits;
    limits.memory_bytes = c.memory_bytes;
    limits.usable_cpus = c.usable_cpus;
    limits.usable_cpus_from = c.from;
    const LimitedFacts limited = limit_process_facts(machine, usable, limits);
    EXPECT_EQ(limited.lowered_by.ram_bytes, c.lowered.ram_bytes);
    EXPECT_EQ(limited.lowered_by.logical_threads, c.lowered.logical_threads);
    EXPECT_EQ(limited.lowered_by.physical_cores, c.lowered.physical_cores);
    EXPECT_EQ(limited.lowered_by.gpu, c.lowered.gpu);
    // The facts are limit_facts' over the usable cards.
    const HwFacts facts = limit_facts(usable, limits);
    EXPECT_EQ(limited.facts.ram_bytes, facts.ram_bytes);
    EXPECT_EQ(limited.facts.logical_threads, facts.logical_threads);
    EXPECT_EQ(limited.facts.physical_cores, facts.physical_cores);
    EXPECT_EQ(limited.facts.vram_bytes, c.usable_vram);
}

INSTANTIATE_TEST_SUITE_P(Limits, LoweredByLimit, testing::ValuesIn(lowered_by_cases), CaseName());

// None has no name and yields nullptr. Every other cause has a fixed hyphenated code, MemoryHigh
// included, though no table row above produces MemoryHigh.
TEST(LoweredByLimit, CodesAsTheInventoryNamesThem) {
    EXPECT_EQ(lowered_by_name(LoweredBy::None), nullptr);
    EXPECT_STREQ(lowered_by_name(LoweredBy::MemoryLimit), "memory-limit");
    EXPECT_STREQ(lowered_by_name(LoweredBy::MemoryHigh), "memory-high");
    EXPECT_STREQ(lowered_by_name(LoweredBy::CpuQuota), "cpu-quota");
    EXPECT_STREQ(lowered_by_name(LoweredBy::CpuAffinity), "cpu-affinity");
    EXPECT_STREQ(lowered_by_name(LoweredBy::AdapterAccess), "adapter-access");
}

// The tier this process can use: limits read from a fixture tree, through the rules.

struct TierCase {
    const char* name;
    const char* memory_max;  // v2 files at the process's group
    const char* cpu_max;
    // Count of CPUs in the affinity, passed to the fixture's probe.
    std::int32_t affinity;
    // Facts before any limit. ram, cores and threads below are the expected facts after lowering.
    HwFacts machine;
    std::uint64_t ram;
    std::int32_t cores, threads;
    Kelvo tier;
    const char* reason;
};

// Builds a machine with a discrete GPU of 24 GiB VRAM, so each tier reason starts from the
// discrete GPU rule.
HwFacts host(std::uint64_t ram, std::int32_t cores, std::int32_t threads) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    f.gpu_kind = static_cast<std::int32_t>(GpuKind::Discrete);
    f.vram_bytes = 24 * gib;
    f.has_discrete_gpu = true;
    return f;
}

const HwFacts big = host(64 * gib, 16, 32);
const HwFacts six_core = host(64 * gib, 6, 12);
// 239 * 2^30 / 10 truncates to 25662429593 bytes, the value the memory_23_9_gib row writes into
// memory.max.
constexpr std::uint64_t gib_23_9 = 239 * gib / 10;

// cpu.max holds quota and period. 500000/100000 gives 5 CPUs, capping six_core's 6 cores and 12
// threads to 5 and 5. 550000/100000 is 5.5, which rounds up to 6 and leaves the cores as they
// were. 6400000/100000 is 64, above 12 threads, so it changes nothing. In the last row, RAM, cores
// and threads of 0 stay 0 despite an 8 GiB limit and a quota of 4, and the RAM of 0 classifies as
// Mini.
const std::vector<TierCase> tier_cases = {
    {"unlimited_is_the_machine", "max\n", "max 100000\n", 32, big, 64 * gib, 16, 32, Kelvo::Rig,
     "discrete GPU VRAM kelvo"},
    {"limit_above_ram_changes_nothing", "137438953472\n", "max 100000\n", 32, big, 64 * gib, 16, 32,
     Kelvo::Rig, "discrete GPU VRAM kelvo"},
    {"memory_7_gib_is_mini", "7516192768\n", "max 100000\n", 32, big, 7 * gib, 16, 32, Kelvo::Mini,
     "RAM < ~7.5GB"},
    {"memory_23_9_gib_caps_user", "25662429593\n", "max 100000\n", 32, big, gib_23_9, 16, 32, Kelvo::User,
     "discrete GPU VRAM kelvo; RAM cap applied"},
    {"memory_24_gib_caps_developer", "25769803776\n", "max 100000\n", 32, big, 24 * gib, 16, 32,
     Kelvo::Developer, "discrete GPU VRAM kelvo; RAM cap applied"},
    {"six_cores_unlimited", "max\n", "max 100000\n", 12, six_core, 64 * gib, 6, 12, Kelvo::Rig,
     "discrete GPU VRAM kelvo"},
    {"quota_5_caps_cpu", "max\n", "500000 100000\n", 12, six_core, 64 * gib, 5, 5, Kelvo::User,
     "discrete GPU VRAM kelvo; CPU cap applied"},
    {"quota_5_5_rounds_up_to_6", "max\n", "550000 100000\n", 12, six_core, 64 * gib, 6, 6, Kelvo::Rig,
     "discrete GPU VRAM kelvo"},
    {"affinity_1_caps_cpu", "max\n", "max 100000\n", 1, six_core, 64 * gib, 1, 1, Kelvo::User,
     "discrete GPU VRAM kelvo; CPU cap applied"},
    {"quota_above_threads_changes_nothing", "max\n", "6400000 100000\n", 12, six_core, 64 * gib, 6, 12,
     Kelvo::Rig, "discrete GPU VRAM kelvo"},
    {"unknown_counts_stay_unknown", "8589934592\n", "400000 100000\n", 0, host(0, 0, 0), 0, 0, 0, Kelvo::Mini,
     "RAM < ~7.5GB"},
};

// CgroupTree supplies the fake filesystem and its helpers, and WithParamInterface supplies the
// row.
class EffectiveTier : public CgroupTree, public testing::WithParamInterface<TierCase> {};

TEST_P(EffectiveTier, LimitedFactsThroughTheRules) {
    const TierCase& c = GetParam();
    // The mount and the group line must be written before probe reads them. "0::/" puts the
    // process in the v2 root group, which is why the limit files go directly under /sys/fs/cgroup.
    mountinfo(v2_mount);
    cgroup("0::/\n");
    put("/sys/fs/cgroup/memory.max", c.memory_max);
    put("/sys/fs/cgroup/cpu.max", c.cpu_max);
    // Limits come from the files just written plus the row's affinity count, then lower the row's
    // machine.
    const HwFacts facts = limit_facts(c.machine, probe(c.affinity));
    EXPECT_EQ(facts.ram_bytes, c.ram);
    EXPECT_EQ(facts.physical_cores, c.cores);
    EXPECT_EQ(facts.logical_threads, c.threads);
    EXPECT_EQ(facts.vram_bytes, c.machine.vram_bytes);
    EXPECT_EQ(facts.has_discrete_gpu, c.machine.has_discrete_gpu);
    // The tier and reason strings are checked against the lowered facts, not the machine's.
    const Classification result = classify_kelvo(facts);
    EXPECT_EQ(result.tier, c.tier);
    EXPECT_EQ(result.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Limits, EffectiveTier, testing::ValuesIn(tier_cases), CaseName());

// memory.high and the affinity's cores, over the Rig's 64 GiB, 16 cores and 32 threads.
struct ProcessCase {
    const char* name;
    std::optional<std::uint64_t> memory_bytes, memory_high;
    std::optional<std::int32_t> usable_cores;
    UsableCpusFrom cores_from;
    std::uint64_t ram;
    std::int32_t cores;
    LoweredBy ram_by, cores_by;
};

// memory.high wins only when it is strictly below the limit. A tie names MemoryLimit, and a high
// above 64 GiB lowers nothing. When usable_cores is set, cores drop to it and the row's cores_from
// picks the cause, Quota or Affinity.
const std::vector<ProcessCase> process_cases = {
    {"high_below_the_limit",
     16 * gib,
     6 * gib,
     {},
     UsableCpusFrom::None,
     6 * gib,
     16,
     LoweredBy::MemoryHigh,
     LoweredBy::None},
    {"high_above_the_limit",
     4 * gib,
     6 * gib,
     {},
     UsableCpusFrom::None,
     4 * gib,
     16,
     LoweredBy::MemoryLimit,
     LoweredBy::None},
    {"high_alone",
     {},
     6 * gib,
     {},
     UsableCpusFrom::None,
     6 * gib,
     16,
     LoweredBy::MemoryHigh,
     LoweredBy::None},
    {"high_tied_with_the_limit",
     6 * gib,
     6 * gib,
     {},
     UsableCpusFrom::None,
     6 * gib,
     16,
     LoweredBy::MemoryLimit,
     LoweredBy::None},
    {"high_above_the_machine",
     {},
     128 * gib,
     {},
     UsableCpusFrom::None,
     64 * gib,
     16,
     LoweredBy::None,
     LoweredBy::None},
    {"siblings_of_one_core",
     {},
     {},
     1,
     UsableCpusFrom::Affinity,
     64 * gib,
     1,
     LoweredBy::None,
     LoweredBy::CpuAffinity},
    {"cores_under_a_quota",
     {},
     {},
     2,
     UsableCpusFrom::Quota,
     64 * gib,
     2,
     LoweredBy::None,
     LoweredBy::CpuQuota},
};

class ProcessLimitFacts : public testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessLimitFacts, MemoryHighAndTheUsableCores) {
    const ProcessCase& c = GetParam();
    const HwFacts machine = rig_facts();
    ProcessLimits limits;
    limits.memory_bytes = c.memory_bytes;
    limits.memory_high_bytes = c.memory_high;
    // Two usable CPUs: without the cores known, the cores would be lowered to 2.
    limits.usable_cpus = c.usable_cores ? 2 : 0;
    // usable_cpus_from is always Affinity, yet the quota row expects CpuQuota, so the cause of
    // lowered cores comes from usable_cores_from.
    limits.usable_cpus_from = UsableCpusFrom::Affinity;
    limits.usable_cores = c.usable_cores;
    limits.usable_cores_from = c.cores_from;
    // The machine is passed as the usable facts too, so the GPU is never lowered here.
    const LimitedFacts limited = limit_process_facts(machine, machine, limits);
    EXPECT_EQ(limited.facts.ram_bytes, c.ram);
    EXPECT_EQ(limited.facts.physical_cores, c.cores);
    EXPECT_EQ(limited.lowered_by.ram_bytes, c.ram_by);
    EXPECT_EQ(limited.lowered_by.physical_cores, c.cores_by);
}

INSTANTIATE_TEST_SUITE_P(Limits, ProcessLimitFacts, testing::ValuesIn(process_cases), CaseName());

}  // namespace
