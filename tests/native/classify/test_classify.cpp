/*
 * Checks the kelvo tier rules through tables of hardware records. Each `Case` row becomes an
 * `HwFacts` record via `facts_of` and `record`, and goes through `classify_kelvo` and
 * `classify_kelvo_steps`. The results are compared with the row's expected tier and exact reason
 * text, and with the fixed sequence of rule steps. Further suites check what each step compared,
 * the rung the RAM cap step reports, and the shortfall texts `next_kelvo_tier` lists for the tier
 * above. The rest is `kelvo_name` and a check of `detect_kelvo` on the running machine. Rows are
 * plain constant data, so every test is independent of order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "classify/kelvo.hpp"
#include "tests/native/case_name.hpp"

namespace {

// One GiB in bytes; fractional thresholds are written as integer arithmetic, so 7.5 GiB is `15 *
// gib / 2` and `gib - 1` is one byte short of a rung.
constexpr std::uint64_t gib = 1ULL << 30;

// One table row: the facts to classify, then the expected tier and the full reason string.
// `CaseName` turns `name` into the test's name, so names must be unique and use only letters,
// digits and underscores.
struct Case {
    const char* name;
    std::uint64_t ram;
    std::int32_t cores;
    std::int32_t threads;
    // Kept as a raw integer so rows can pass 7 and -1. The expected reasons show which values pick
    // which rule: 3 (or the discrete flag) the VRAM ladder, 2 unified memory, 1 integrated, and 0,
    // 7 or -1 "no discrete GPU detected".
    std::int32_t gpu_kind;
    std::uint64_t vram;
    // Separate from `gpu_kind` so rows can set a flag that disagrees with the kind, as in
    // `flag_alone_is_discrete` and `kind_alone_is_discrete`.
    bool discrete, apple, arc;
    Kelvo tier;
    const char* reason;
};

// Starts from a default `HwFacts`, so any field not set here keeps its default value.
HwFacts record(std::uint64_t ram, std::int32_t cores, std::int32_t threads, std::int32_t gpu_kind,
               std::uint64_t vram, bool discrete, bool apple, bool arc) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    f.gpu_kind = gpu_kind;
    f.vram_bytes = vram;
    f.has_discrete_gpu = discrete;
    f.is_apple_silicon = apple;
    f.is_intel_arc = arc;
    return f;
}

// A record as the probe makes them: discrete exactly with gpu_kind 3.
HwFacts probed(std::uint64_t ram, std::int32_t cores, std::int32_t threads, std::int32_t gpu_kind,
               std::uint64_t vram, bool arc) {
    // The Apple flag is always false here, so only `gpu_kind` 2 selects the unified memory rule in
    // records built this way.
    return record(ram, cores, threads, gpu_kind, vram, gpu_kind == 3, false, arc);
}

// Uses the row's own flags rather than `probed`, so the table can hold combinations the probe
// never produces.
HwFacts facts_of(const Case& c) {
    return record(c.ram, c.cores, c.threads, c.gpu_kind, c.vram, c.discrete, c.apple, c.arc);
}

// Reason texts shared by many rows. Each rule that fires adds a segment, and the segments are
// joined with "; ".
constexpr const char* disc = "discrete GPU VRAM kelvo";
constexpr const char* disc_ram = "discrete GPU VRAM kelvo; RAM cap applied";
constexpr const char* disc_cpu = "discrete GPU VRAM kelvo; CPU cap applied";
constexpr const char* none_caps = "no discrete GPU detected; RAM cap applied; CPU cap applied";
constexpr const char* arc_floor =
    "integrated GPU kelvo; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied";
constexpr const char* arc_no_bump =
    "integrated GPU kelvo; Arc-class iGPU but <16GB RAM => no bump; RAM cap applied";

// Worked example: `cpu_caps_rig` has 24 GiB VRAM, which gives Rig. 128 GiB RAM caps nothing, but 4
// cores are under 6, so the CPU cap lowers it to User. In `tiny_vram_lifted_to_user`, 1 GiB VRAM
// gives Mini and the floor lifts it to User. The floor adds no reason text.
const Case cases[] = {
    // The published worked examples.
    {"ram_gate_beats_big_gpu", 4 * gib, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Mini, "RAM < ~7.5GB"},
    {"ram_caps_discrete_at_16", 16 * gib, 8, 16, 3, 8 * gib, true, false, false, Kelvo::User, disc_ram},
    {"ram_caps_discrete_at_32", 32 * gib, 8, 16, 3, 12 * gib, true, false, false, Kelvo::Developer, disc_ram},
    {"full_rig", 64 * gib, 16, 32, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"cpu_caps_rig", 128 * gib, 4, 8, 3, 24 * gib, true, false, false, Kelvo::User, disc_cpu},
    {"tiny_vram_lifted_to_user", 32 * gib, 8, 16, 3, 1 * gib, true, false, false, Kelvo::User, disc_ram},
    {"integrated_both_caps", 16 * gib, 4, 8, 1, 0, false, false, false, Kelvo::User,
     "integrated GPU kelvo; RAM cap applied; CPU cap applied"},
    {"arc_floor_at_32", 32 * gib, 8, 16, 1, 0, false, false, true, Kelvo::Developer, arc_floor},
    {"arc_floor_capped_at_16", 16 * gib, 8, 16, 1, 0, false, false, true, Kelvo::User, arc_floor},
    {"arc_no_bump_at_8", 8 * gib, 4, 8, 1, 0, false, false, true, Kelvo::User,
     "integrated GPU kelvo; Arc-class iGPU but <16GB RAM => no bump; RAM cap applied; CPU cap applied"},
    {"unified_by_ram_64", 64 * gib, 10, 10, 2, 0, false, false, false, Kelvo::Rig,
     "unified memory (Apple Silicon) kelvo by RAM"},
    {"apple_flag_by_ram_24", 24 * gib, 12, 12, 0, 0, false, true, false, Kelvo::Developer,
     "unified memory (Apple Silicon) kelvo by RAM; RAM cap applied"},
    {"threads_cap_without_cores", 16 * gib, 0, 8, 0, 0, false, false, false, Kelvo::User, none_caps},
    {"twelve_threads_no_cap", 64 * gib, 0, 12, 0, 0, false, false, false, Kelvo::User,
     "no discrete GPU detected"},
    {"six_cores_no_cap", 64 * gib, 6, 12, 0, 0, false, false, false, Kelvo::User, "no discrete GPU detected"},

    // RAM gate at exactly 7.5 GiB, and 0 bytes as a failed memory query reports it.
    {"gate_passes_at_7_5", 15 * gib / 2, 8, 16, 0, 0, false, false, false, Kelvo::User,
     "no discrete GPU detected; RAM cap applied"},
    {"gate_stops_one_byte_below", 15 * gib / 2 - 1, 8, 16, 3, 24 * gib, true, true, true, Kelvo::Mini,
     "RAM < ~7.5GB"},
    {"gate_stops_zero_ram", 0, 0, 0, 0, 0, false, false, false, Kelvo::Mini, "RAM < ~7.5GB"},

    // VRAM ladder rungs, with RAM and cores that cap nothing.
    {"vram_rig_at_24", 64 * gib, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"vram_ws_below_24", 64 * gib, 8, 16, 3, 24 * gib - 1, true, false, false, Kelvo::Workstation, disc},
    {"vram_ws_at_16", 64 * gib, 8, 16, 3, 16 * gib, true, false, false, Kelvo::Workstation, disc},
    {"vram_dev_below_16", 64 * gib, 8, 16, 3, 16 * gib - 1, true, false, false, Kelvo::Developer, disc},
    {"vram_dev_at_6", 64 * gib, 8, 16, 3, 6 * gib, true, false, false, Kelvo::Developer, disc},
    {"vram_user_below_6", 64 * gib, 8, 16, 3, 6 * gib - 1, true, false, false, Kelvo::User, disc},
    {"vram_user_at_2", 64 * gib, 8, 16, 3, 2 * gib, true, false, false, Kelvo::User, disc},
    {"vram_mini_below_2_lifted", 64 * gib, 8, 16, 3, 2 * gib - 1, true, false, false, Kelvo::User, disc},
    {"vram_zero_lifted", 64 * gib, 6, 6, 3, 0, true, false, false, Kelvo::User, disc},

    // RAM ladder as a cap: each rung at its threshold and one byte below.
    {"ram_no_cap_at_64", 64 * gib, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"ram_cap_ws_below_64", 64 * gib - 1, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Workstation,
     disc_ram},
    {"ram_cap_ws_at_32", 32 * gib, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Workstation, disc_ram},
    {"ram_cap_dev_below_32", 32 * gib - 1, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Developer,
     disc_ram},
    {"ram_cap_dev_at_24", 24 * gib, 8, 16, 3, 24 * gib, true, false, false, Kelvo::Developer, disc_ram},
    {"ram_cap_user_below_24", 24 * gib - 1, 8, 16, 3, 24 * gib, true, false, false, Kelvo::User, disc_ram},
    {"ram_cap_text_even_when_not_lowering", 32 * gib, 8, 16, 3, 8 * gib, true, false, false, Kelvo::Developer,
     disc_ram},

    // CPU cap by cores, and by threads only when no core count was found.
    {"five_cores_cap", 64 * gib, 5, 64, 3, 24 * gib, true, false, false, Kelvo::User, disc_cpu},
    {"six_cores_ignore_threads", 64 * gib, 6, 1, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"one_core_cap", 64 * gib, 1, 0, 3, 24 * gib, true, false, false, Kelvo::User, disc_cpu},
    {"no_cores_11_threads_cap", 64 * gib, 0, 11, 3, 24 * gib, true, false, false, Kelvo::User, disc_cpu},
    {"no_cores_12_threads_free", 64 * gib, 0, 12, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"negative_cores_11_threads_cap", 64 * gib, -3, 11, 3, 24 * gib, true, false, false, Kelvo::User,
     disc_cpu},
    {"no_cores_no_threads_free", 64 * gib, 0, 0, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"no_cores_negative_threads_free", 64 * gib, 0, -1, 3, 24 * gib, true, false, false, Kelvo::Rig, disc},

    // Which base row decides.
    {"flag_alone_is_discrete", 64 * gib, 8, 16, 1, 24 * gib, true, false, false, Kelvo::Rig, disc},
    {"kind_alone_is_discrete", 64 * gib, 8, 16, 3, 24 * gib, false, false, false, Kelvo::Rig, disc},
    {"discrete_ignores_arc", 32 * gib, 8, 16, 3, 8 * gib, true, false, true, Kelvo::Developer, disc_ram},
    {"discrete_before_apple", 64 * gib, 8, 16, 0, 6 * gib, true, true, false, Kelvo::Developer, disc},
    {"arc_after_unified", 16 * gib, 8, 16, 2, 0, false, false, true, Kelvo::User,
     "unified memory (Apple Silicon) kelvo by RAM; Arc-class iGPU with >=16GB RAM => Developer floor; RAM "
     "cap applied"},
    {"arc_with_no_gpu_kind", 24 * gib, 8, 16, 0, 0, false, false, true, Kelvo::Developer,
     "no discrete GPU detected; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied"},
    {"arc_floor_at_exactly_16", 16 * gib, 8, 16, 1, 0, false, false, true, Kelvo::User, arc_floor},
    {"arc_no_bump_one_byte_below_16", 16 * gib - 1, 8, 16, 1, 0, false, false, true, Kelvo::User,
     arc_no_bump},
    {"arc_floor_does_not_lower_unified", 64 * gib, 8, 16, 2, 0, false, false, true, Kelvo::Rig,
     "unified memory (Apple Silicon) kelvo by RAM; Arc-class iGPU with >=16GB RAM => Developer floor"},
    {"gpu_kind_7_is_none", 64 * gib, 8, 16, 7, 24 * gib, false, false, false, Kelvo::User,
     "no discrete GPU detected"},
    {"gpu_kind_minus_1_is_none", 64 * gib, 8, 16, -1, 24 * gib, false, false, false, Kelvo::User,
     "no discrete GPU detected"},
    {"huge_values", ~0ULL, 0x7fffffff, 0x7fffffff, 3, ~0ULL, true, true, true, Kelvo::Rig, disc},
};

// Holds no state; every row is passed in through `GetParam`.
class ClassifyKelvo : public testing::TestWithParam<Case> {};

// Classifies the same facts twice and expects identical answers, so `classify_kelvo` must keep no
// state between calls. The tier name is streamed to make a failing enum comparison readable.
TEST_P(ClassifyKelvo, TierAndReason) {
    const Case& c = GetParam();
    const Classification result = classify_kelvo(facts_of(c));
    EXPECT_EQ(result.tier, c.tier) << kelvo_name(result.tier);
    EXPECT_EQ(result.reason, c.reason);
    const Classification again = classify_kelvo(facts_of(c));
    EXPECT_EQ(again.tier, result.tier);
    EXPECT_EQ(again.reason, result.reason);
}

// Both `TEST_P` bodies of `ClassifyKelvo` run over every row, named `Rules/<row name>`.
INSTANTIATE_TEST_SUITE_P(Rules, ClassifyKelvo, testing::ValuesIn(cases), CaseName());

// The rules as steps, over the same records: the last step's tier is the
// answer, and the steps ran in their fixed order.
TEST_P(ClassifyKelvo, StepsEndInTheTier) {
    const Case& c = GetParam();
    const RuleSteps steps = classify_kelvo_steps(facts_of(c));
    // Asserted first because `steps.count - 1` would wrap around on an empty result.
    ASSERT_GT(steps.count, 0u);
    EXPECT_EQ(steps.steps[steps.count - 1].tier, c.tier);
    std::string order;
    for (const RuleStep& step : steps) order += std::string(order.empty() ? "" : ",") + step.rule;
    // The expected order is derived from the row. A Mini tier is only reachable through the RAM
    // gate, so Mini rows stop after "ram gate".
    const bool gated = c.tier == Kelvo::Mini;
    // The Arc step runs only when neither the discrete flag nor kind 3 is present, including
    // unified rows such as `arc_after_unified`.
    const bool arc = !(c.discrete || c.gpu_kind == 3) && c.arc;
    // Example: `tiny_vram_lifted_to_user` is discrete with 1 GiB, so the expected order is "ram
    // gate,graphics,ram cap,cpu cap,floor".
    const bool lifted = (c.discrete || c.gpu_kind == 3) && c.vram < 2 * gib && !gated;
    const std::string expected = gated ? "ram gate"
                                       : std::string("ram gate,graphics") + (arc ? ",arc" : "") +
                                             ",ram cap,cpu cap" + (lifted ? ",floor" : "");
    EXPECT_EQ(order, expected);
    // A step passed where it compared a threshold, and a cap applied is one that did not.
    for (const RuleStep& step : steps) {
        // A step either compared a fact with a threshold and has both values, or compared nothing
        // and has neither.
        EXPECT_EQ(step.passed.has_value(), step.threshold.has_value()) << step.rule;
        const std::string text = step.text;
        // These texts only appear when the comparison failed, so the step must report `passed ==
        // false`.
        if (text == "RAM cap applied" || text == "CPU cap applied" || text == "RAM < ~7.5GB") {
            EXPECT_EQ(step.passed, false) << step.rule;
        }
        if (std::string(step.rule) == "ram gate" && !gated) {
            EXPECT_EQ(step.passed, true);
        }
    }
}

// Trace for 40 GiB RAM, 4 cores and 1 GiB VRAM. The gate passes, and 1 GiB is short of the 2 GiB
// rung, giving Mini. RAM is short of 64 GiB and cores of 6, and those caps never raise the tier.
// The floor then lifts Mini to User.
TEST(RuleSteps, EachStepSaysWhatItComparedAndTheTierAfterIt) {
    HwFacts f = probed(40 * gib, 4, 8, 3, gib, false);
    const RuleSteps steps = classify_kelvo_steps(f);
    struct Want {
        const char* rule;
        const char* text;
        std::optional<Kelvo> tier;
        const char* fact;
        std::optional<std::uint64_t> threshold;
        std::optional<bool> passed;
    };
    const Want want[] = {
        {"ram gate", "", std::nullopt, "ram_bytes", 15 * gib / 2, true},
        {"graphics", "discrete GPU VRAM kelvo", Kelvo::Mini, "vram_bytes", 2 * gib,
         false},  // short of the lowest rung
        {"ram cap", "RAM cap applied", Kelvo::Mini, "ram_bytes", 64 * gib,
         false},  // the rung it falls short of
        {"cpu cap", "CPU cap applied", Kelvo::Mini, "physical_cores", 6, false},
        {"floor", "", Kelvo::User, nullptr, std::nullopt, std::nullopt},
    };
    // Asserting the count keeps the loop below from indexing past `want`.
    ASSERT_EQ(steps.count, std::size(want));
    for (std::size_t i = 0; i < steps.count; ++i) {
        const RuleStep& got = steps.steps[i];
        EXPECT_STREQ(got.rule, want[i].rule);
        EXPECT_STREQ(got.text, want[i].text) << got.rule;
        EXPECT_EQ(got.tier, want[i].tier) << got.rule;
        // A step with no compared fact has a null `fact`, which is mapped to "" rather than passed
        // to `std::string`.
        EXPECT_EQ(got.fact == nullptr ? "" : got.fact,
                  std::string(want[i].fact == nullptr ? "" : want[i].fact));
        EXPECT_EQ(got.threshold, want[i].threshold) << got.rule;
        EXPECT_EQ(got.passed, want[i].passed) << got.rule;
    }
    // The gate's and the floor's texts are empty and left out of the join, so only three segments
    // remain.
    EXPECT_EQ(join_reason(steps), "discrete GPU VRAM kelvo; RAM cap applied; CPU cap applied");

    // Each call below classifies the changed record again. Index 3 is the CPU cap step because
    // this discrete record has no Arc step.
    f.physical_cores = 0;  // no core count: the threads decide, against 12
    EXPECT_STREQ(classify_kelvo_steps(f).steps[3].fact, "logical_threads");
    EXPECT_EQ(classify_kelvo_steps(f).steps[3].threshold, 12u);
    EXPECT_EQ(classify_kelvo_steps(f).steps[3].passed, false);  // 8 threads
    f.logical_threads = 12;
    EXPECT_EQ(classify_kelvo_steps(f).steps[3].passed, true);  // a threshold met passes
    // With neither cores nor threads counted, the CPU cap step compares nothing, which is why
    // `no_cores_no_threads_free` stays Rig.
    f.logical_threads = 0;                                     // nothing counted: nothing compared
    EXPECT_EQ(classify_kelvo_steps(f).steps[3].threshold, std::nullopt);
    EXPECT_EQ(classify_kelvo_steps(f).steps[3].passed, std::nullopt);
}

// The RAM cap step is explained by the rung the memory falls short of, never
// by one it meets ("memory 24.00 GiB < 32 GiB", not "< 24 GiB"); at the top
// rung nothing is capped and the step names that rung.
struct RamCapCase {
    const char* name;
    std::uint64_t ram;
    std::uint64_t threshold;
};

// Rungs are 24, 32 and 64 GiB. Memory exactly at a rung reports the next one up, except at 64 GiB,
// where there is no higher rung.
const RamCapCase ram_cap_cases[] = {
    {"at_the_gate_short_of_24", 15 * gib / 2, 24 * gib}, {"one_byte_below_24", 24 * gib - 1, 24 * gib},
    {"exactly_24_short_of_32", 24 * gib, 32 * gib},      {"one_byte_below_32", 32 * gib - 1, 32 * gib},
    {"exactly_32_short_of_64", 32 * gib, 64 * gib},      {"one_byte_below_64", 64 * gib - 1, 64 * gib},
    {"exactly_64_caps_nothing", 64 * gib, 64 * gib},
};

class RamCapStep : public testing::TestWithParam<RamCapCase> {};

// Every row is at or above the 7.5 GiB gate, so a "ram cap" step should exist.
TEST_P(RamCapStep, ThresholdIsTheRungFallenShortOf) {
    const RamCapCase& c = GetParam();
    const RuleSteps steps = classify_kelvo_steps(probed(c.ram, 8, 16, 3, 24 * gib, false));
    const RuleStep* cap = std::find_if(
        steps.begin(), steps.end(), [](const RuleStep& step) { return std::string(step.rule) == "ram cap"; });
    ASSERT_NE(cap, steps.end());
    EXPECT_EQ(cap->threshold, c.threshold);
    EXPECT_STREQ(cap->text, c.ram < 64 * gib ? "RAM cap applied" : "");
    // A step that caps nothing passes, and that holds only at or above 64 GiB.
    EXPECT_EQ(cap->passed, c.ram >= 64 * gib);  // only at the top rung does it cap nothing
}

INSTANTIATE_TEST_SUITE_P(Thresholds, RamCapStep, testing::ValuesIn(ram_cap_cases), CaseName());

// `target` is empty when there is no higher tier. `needs` lists the expected shortfall texts in
// order.
struct NextCase {
    const char* name;
    HwFacts facts;
    std::optional<Kelvo> target;
    std::vector<std::string> needs;
};

class NextKelvoTier : public testing::TestWithParam<NextCase> {};

TEST_P(NextKelvoTier, NamesEachFactInTheWay) {
    const NextCase& c = GetParam();
    // The steps must come from the same facts, because `next_kelvo_tier` is given both.
    const NextTier next = next_kelvo_tier(c.facts, classify_kelvo_steps(c.facts));
    EXPECT_EQ(next.tier, c.target);
    EXPECT_EQ(next.needs, c.needs);
}

// Shared by rows whose graphics cannot reach Developer: no discrete adapter with 6 GiB and no Arc
// iGPU.
const std::string no_gpu_for_dev =
    "graphics: a discrete adapter with at least 6 GiB of video memory, or an Arc-class iGPU";

// Shortfalls print rounded up to two decimals, so one byte short shows as 0.01 GiB rather than
// 0.00. Needs are listed memory first, then CPU, then graphics, as
// `user_short_of_24_by_half_a_gib` shows. In `user_arc_needs_only_memory` the Arc iGPU covers
// graphics for Developer, while for Workstation it needs a discrete card.
const NextCase next_cases[] = {
    {"mini_one_byte_below_gate",
     probed(15 * gib / 2 - 1, 8, 16, 3, 24 * gib, false),
     Kelvo::User,
     {"memory: 0.01 GiB short of 7.5 GiB"}},
    {"mini_at_zero_ram", probed(0, 8, 16, 0, 0, false), Kelvo::User, {"memory: 7.50 GiB short of 7.5 GiB"}},
    {"user_short_of_24_by_half_a_gib",
     probed(23 * gib + gib / 2, 2, 2, 0, 0, false),
     Kelvo::Developer,
     {"memory: 0.50 GiB short of 24 GiB", "CPU: 2 cores, 6 or more needed", no_gpu_for_dev}},
    {"user_one_byte_below_24_rounds_up",
     probed(24 * gib - 1, 8, 16, 3, 8 * gib, false),
     Kelvo::Developer,
     {"memory: 0.01 GiB short of 24 GiB"}},
    {"user_by_cores_only",
     probed(64 * gib, 5, 10, 3, 24 * gib, false),
     Kelvo::Developer,
     {"CPU: 5 cores, 6 or more needed"}},
    {"user_by_threads_without_cores",
     probed(64 * gib, 0, 11, 3, 24 * gib, false),
     Kelvo::Developer,
     {"CPU: 11 threads and no core count, 12 or more needed"}},
    {"user_by_small_vram",
     probed(64 * gib, 8, 16, 3, 6 * gib - 1, false),
     Kelvo::Developer,
     {"video memory: 0.01 GiB short of 6 GiB"}},
    {"user_integrated_at_24", probed(24 * gib, 8, 16, 1, 0, false), Kelvo::Developer, {no_gpu_for_dev}},
    {"user_arc_needs_only_memory",
     probed(16 * gib, 8, 16, 1, 0, true),
     Kelvo::Developer,
     {"memory: 8.00 GiB short of 24 GiB"}},
    {"developer_arc_needs_a_card",
     probed(24 * gib, 8, 16, 1, 0, true),
     Kelvo::Workstation,
     {"memory: 8.00 GiB short of 32 GiB",
      "graphics: a discrete adapter with at least 16 GiB of video memory"}},
    {"developer_at_32_short_vram",
     probed(32 * gib, 8, 16, 3, 12 * gib, false),
     Kelvo::Workstation,
     {"video memory: 4.00 GiB short of 16 GiB"}},
    {"unified_follows_memory",
     probed(32 * gib, 8, 16, 2, 0, false),
     Kelvo::Rig,
     {"memory: 32.00 GiB short of 64 GiB"}},
    {"workstation_one_byte_below_64",
     probed(64 * gib - 1, 16, 32, 3, 24 * gib, false),
     Kelvo::Rig,
     {"memory: 0.01 GiB short of 64 GiB"}},
    {"workstation_vram_below_24",
     probed(64 * gib, 16, 32, 3, 24 * gib - 1, false),
     Kelvo::Rig,
     {"video memory: 0.01 GiB short of 24 GiB"}},
    {"rig_has_no_next", probed(64 * gib, 16, 32, 3, 24 * gib, false), std::nullopt, {}},
};

// Shares the `Thresholds` prefix with `RamCapStep`; the suite names keep the tests apart.
INSTANTIATE_TEST_SUITE_P(Thresholds, NextKelvoTier, testing::ValuesIn(next_cases), CaseName());

// Values outside the five tiers, either side, give "Unknown" rather than failing.
TEST(KelvoName, NamesTheFiveTiersAndNothingElse) {
    EXPECT_STREQ(kelvo_name(Kelvo::Mini), "Mini");
    EXPECT_STREQ(kelvo_name(Kelvo::User), "User");
    EXPECT_STREQ(kelvo_name(Kelvo::Developer), "Developer");
    EXPECT_STREQ(kelvo_name(Kelvo::Workstation), "Workstation");
    EXPECT_STREQ(kelvo_name(Kelvo::Rig), "Rig");
    EXPECT_STREQ(kelvo_name(static_cast<Kelvo>(5)), "Unknown");
    EXPECT_STREQ(kelvo_name(static_cast<Kelvo>(-1)), "Unknown");
}

// The real machine's tier cannot be known in advance. The test only checks that it lies within the
// ordered range Mini..Rig and that the word form names the same tier.
TEST(DetectKelvo, WordMatchesTheTierOfThisMachine) {
    const Classification result = detect_kelvo();
    EXPECT_GE(result.tier, Kelvo::Mini);
    EXPECT_LE(result.tier, Kelvo::Rig);
    EXPECT_EQ(detect_kelvo_word(), kelvo_name(result.tier));
}

}  // namespace
