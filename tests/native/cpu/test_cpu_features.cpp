/*
 * Tests how x86 flag words become an x86-64 ISA level and an ordered feature list, how vendor and
 * Arm implementer or part codes become names, and how performance and efficiency core kinds are
 * derived. Flags text is split into words, and words_present turns those words into a bit mask
 * over x86_flag_words; x86_isa_level_of and x86_features_of then read that mask. Arm core-kind
 * cases are built cluster by cluster into parallel vectors of parts and optional capacities, and
 * shown() renders the result as one string so a failure prints every kind at once. Tests that read
 * recorded files under KELVO_SOURCE_DIR skip when those files are absent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/cpu_features.hpp"
#include "probe/cpu/cpu_part_names.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Stream extraction splits on any run of whitespace, so tabs, newlines and repeated spaces all act
// as one separator, and empty or all-blank text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

// The level of the flags every processor shows, as the CPU's answer takes it.
std::optional<std::string> isa_level(const std::string& flags) {
    // Words that are not in x86_flag_words add no bit, so they cannot affect the level.
    return x86_isa_level_of(words_present(x86_flag_words, words(flags)));
}

// Each level's string is the one below plus a space and its own words; missing_flag_cases depends
// on that exact layout to cut each level's own words back out with substr.
const std::string v1 = "lm cmov cx8 fpu fxsr mmx sse sse2";
const std::string v2 = v1 + " cx16 lahf_lm popcnt pni sse4_1 sse4_2 ssse3";
const std::string v3 = v2 + " avx avx2 bmi1 bmi2 f16c fma abm movbe xsave";
const std::string v4 = v3 + " avx512f avx512bw avx512cd avx512dq avx512vl";

TEST(CpuFeatures, IsaLevelIsTheHighestLevelWhoseFlagsAndThoseBelowAreAllThere) {
    struct Case {
        const char* name;
        std::string flags;
        std::optional<std::string> level;
    };
    // The level only counts when every level below it is complete, so the popcnt case gives v1
    // even though every v3 and v4 word is present. The last case shows that matching is by whole
    // word: "lmx" does not stand for "lm".
    const Case cases[] = {
        {"no flags at all", "", std::nullopt},
        {"v1 short of sse2", "lm cmov cx8 fpu fxsr mmx sse", std::nullopt},
        {"v1", v1, "x86-64-v1"},
        {"v2", v2, "x86-64-v2"},
        {"v3", v3, "x86-64-v3"},
        {"v4", v4, "x86-64-v4"},
        {"v3 without abm (LZCNT) stays v2", v2 + " avx avx2 bmi1 bmi2 f16c fma movbe xsave", "x86-64-v2"},
        {"v3 without movbe (a hypervisor's CPU model that masks MOVBE) stays v2",
         v2 + " avx avx2 bmi1 bmi2 f16c fma abm xsave", "x86-64-v2"},
        {"AVX-512 the kernel turned off: v3", v3 + " avx512f avx512bw avx512cd avx512dq", "x86-64-v3"},
        {"v4 flags without v2's popcnt count for nothing above v1",
         v1 + " cx16 lahf_lm pni sse4_1 sse4_2 ssse3 avx avx2 bmi1 bmi2 f16c fma abm movbe xsave avx512f "
              "avx512bw "
              "avx512cd avx512dq avx512vl",
         "x86-64-v1"},
        {"a word that only begins like a flag is not it", "lmx cmov cx8 fpu fxsr mmx sse sse2", std::nullopt},
    };
    // The case name is streamed so that a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(isa_level(c.flags), c.level) << c.name;
}

// Every flag of every level, each missing alone from a text that shows all
// the others of every level: the level is the one below its own.
struct MissingFlag {
    std::string name;
    std::string flags;
    std::optional<std::string> level;
};

std::vector<MissingFlag> missing_flag_cases() {
    // Each substr skips the lower level's text and the joining space. For example,
    // v2.substr(v1.size() + 1) starts at "cx16" and so holds only the words that v2 adds.
    const std::vector<std::string> levels = {v1, v2.substr(v1.size() + 1), v3.substr(v2.size() + 1),
                                             v4.substr(v3.size() + 1)};
    std::vector<MissingFlag> cases;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        for (const std::string& missing : words(levels[level])) {
            std::string shown;
            // Every word of v4 except the missing one stays present, so only the missing word's
            // level and the levels above it can fail.
            for (const std::string& flag : words(v4)) {
                if (flag != missing) shown += flag + " ";
            }
            std::optional<std::string> below;
            // Level index 0 is v1, and without a v1 word there is no level at all. Index 2 is v3,
            // so a missing v3 word expects "x86-64-v2".
            if (level > 0) below = "x86-64-v" + std::to_string(level);
            // The name reads like "v3_without_abm" and is used to label the instance.
            cases.push_back({"v" + std::to_string(level + 1) + "_without_" + missing, shown, below});
        }
    }
    return cases;
}

class IsaLevelMissingFlag : public testing::TestWithParam<MissingFlag> {};

TEST_P(IsaLevelMissingFlag, TheLevelOfTheFlagIsNotMet) {
    // The flags text is printed on failure because the case name alone does not show the whole
    // text.
    EXPECT_EQ(isa_level(GetParam().flags), GetParam().level) << GetParam().flags;
}

INSTANTIATE_TEST_SUITE_P(EachFlag, IsaLevelMissingFlag, testing::ValuesIn(missing_flag_cases()), CaseName());

// The output follows the order of the feature list, not the order of the words in the text, and it
// keeps only the words that list holds.
TEST(CpuFeatures, FeaturesFollowTheListsOrderNotTheText) {
    const auto x86 = [](const std::string& flags) {
        return x86_features_of(words_present(x86_flag_words, words(flags)));
    };
    // "sse" is dropped and "amx_tile" comes last even though it is written first, which shows the
    // list's order and its contents decide the output.
    EXPECT_EQ(x86("amx_tile fma sse avx2 avx"), (std::vector<std::string>{"avx", "avx2", "fma", "amx_tile"}));
    CpuReport arm;
    // The Arm path goes through cpu_answer_of with "aarch64". Here fp and evtstrm are dropped, and
    // the rest come out in arm list order.
    arm.features = words("fp asimd evtstrm sve2 sve asimddp i8mm");
    EXPECT_EQ(cpu_answer_of(arm, "aarch64", {}).features,
              (std::vector<std::string>{"asimd", "asimddp", "i8mm", "sve", "sve2"}));
    // Arm feature words have no place in the x86 list, so they yield no x86 features.
    EXPECT_TRUE(x86("asimd sve").empty());
}

// The walk along the list for words in its order and the look per word for
// any others find the same words.
TEST(CpuFeatures, WordsPresentWhateverTheirOrder) {
    // This is a reference that compares every word with every list entry and sets bit i for list
    // position i. The fast words_present must match it bit for bit.
    const auto plain = [](const std::vector<std::string>& have) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < x86_flag_words.size(); ++i) {
            for (const std::string& word : have) {
                if (word == x86_flag_words[i]) bits |= std::uint64_t{1} << i;
            }
        }
        return bits;
    };
    const std::vector<std::string> all(x86_flag_words.begin(), x86_flag_words.end());
    // The cases cover an empty input, the whole list, words in list order, words out of order,
    // words the list lacks, a repeated word, and a word alone.
    const std::vector<std::vector<std::string>> cases = {
        {},
        all,
        words("lm cmov avx2 amx_bf16"),                 // in the list's order, its last word last
        words("amx_bf16 lm"),                           // out of order
        words("fpu vme de lm cmov avx2 constant_tsc"),  // words the list lacks among its own
        words("lm lm cmov"),                            // a word twice
        words("hypervisor"),
    };
    for (const auto& have : cases) {
        std::string shown;
        for (const std::string& word : have) shown += word + " ";
        EXPECT_EQ(words_present(x86_flag_words, have), plain(have)) << shown;
    }
    // Bits and words agree: the level and the features of the whole list.
    const std::uint64_t every = words_present(x86_flag_words, all);
    EXPECT_EQ(x86_isa_level_of(every), "x86-64-v4");
    EXPECT_EQ(x86_features_of(every),
              std::vector<std::string>(x86_feature_words.begin(), x86_feature_words.end()));
    // Clearing only abm's bit drops the level from v4 to v2, because abm belongs to v3 and v4
    // needs v3 complete.
    EXPECT_EQ(x86_isa_level_of(every & ~words_present(x86_flag_words, words("abm"))), "x86-64-v2");
}

// vendor_id wins when present. Otherwise a known implementer code is turned into a name, ignoring
// the case of its hex digits, and an unknown code or non-code text is kept as written. Empty
// strings count as absent.
TEST(CpuFeatures, VendorIsTheVendorIdElseTheImplementersName) {
    struct Case {
        const char* name;
        std::optional<std::string_view> vendor_id;
        std::optional<std::string_view> implementer;
        std::optional<std::string> vendor;
    };
    const Case cases[] = {
        {"x86 vendor as written", "GenuineIntel", std::nullopt, "GenuineIntel"},
        {"AMD", "AuthenticAMD", std::nullopt, "AuthenticAMD"},
        {"Arm Ltd", std::nullopt, "0x41", "ARM"},
        {"NVIDIA", std::nullopt, "0x4e", "NVIDIA"},
        {"Ampere", std::nullopt, "0xc0", "Ampere"},
        {"upper-case hex", std::nullopt, "0X4E", "NVIDIA"},
        {"a code without a name is kept as written", std::nullopt, "0x99", "0x99"},
        {"text that is no code is kept as written", std::nullopt, "Qualcomm?", "Qualcomm?"},
        {"nothing named", std::nullopt, std::nullopt, std::nullopt},
        {"empty texts name nothing", "", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cpu_vendor(c.vendor_id, c.implementer), c.vendor) << c.name;
    // "0x" with no digits names nothing.
    EXPECT_EQ(arm_implementer_name("0x"), nullptr);
    EXPECT_EQ(arm_implementer_name("0x1000000041"), nullptr);  // past any code: not 0x41 wrapped
}

// A name is looked up by the implementer and part pair, so the same part number under two
// implementers gives two different cores.
TEST(ArmPartNames, ByImplementerAndPart) {
    struct Case {
        const char* name;
        std::string_view implementer;
        std::string_view part;
        const char* core;
    };
    const Case cases[] = {
        {"Arm's own", "0x41", "0xd08", "Cortex-A72"},
        {"a 32-bit core", "0x41", "0xc0f", "Cortex-A15"},
        {"another maker's", "0x48", "0xd01", "Kunpeng-920"},
        {"the same part number of another maker is another core", "0x41", "0xd01", "Cortex-A32"},
        {"upper-case hex and leading zeros", "0X41", "0x0D0C", "Neoverse-N1"},
        {"a part the table lacks", "0x41", "0xfff", nullptr},
        {"an implementer the table lacks", "0x99", "0xd08", nullptr},
        {"no prefix is no code", "41", "d08", nullptr},
        {"nothing named", "", "", nullptr},
    };
    for (const Case& c : cases) {
        const char* name = arm_part_name(c.implementer, c.part);
        // Null pointers are turned into "null" so that the comparison is between strings and never
        // between pointer values.
        EXPECT_EQ(name != nullptr ? std::string(name) : "null", c.core != nullptr ? c.core : "null")
            << c.name;
    }
}

// CpuRange holds inclusive first and last CPUs. A range of one CPU is written as a bare number,
// and ranges are joined by commas.
TEST(CoreKinds, CpuListsAreWrittenAsTheKernelWritesThem) {
    EXPECT_EQ(format_cpu_list({}), "");
    EXPECT_EQ(format_cpu_list({{0, 0}}), "0");
    EXPECT_EQ(format_cpu_list({{0, 3}, {8, 8}, {10, 11}}), "0-3,8,10-11");
    // Each overlapping pair is clipped: {0,7} with {2,13} gives {2,7}, and {12,15} with {2,13}
    // gives {12,13}.
    EXPECT_EQ(intersect_cpu_lists({{0, 7}, {12, 15}}, {{2, 13}}), (std::vector<CpuRange>{{2, 7}, {12, 13}}));
    EXPECT_TRUE(intersect_cpu_lists({{0, 3}}, {{4, 7}}).empty());
}

// Each PMU's CPU list is intersected with the online list. Here online 0-17 cuts the atom list
// 12-19 down to 12-17, which is 6 CPUs.
TEST(CoreKinds, IntelHybridKindsAreItsTwoPmusCpusThatAreOnline) {
    const std::vector<CpuRange> core{{0, 11}};
    const std::vector<CpuRange> atom{{12, 19}};
    const auto kinds = hybrid_core_kinds(core, atom, std::vector<CpuRange>{{0, 17}});
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_STREQ(kinds[0].kind, "performance");
    EXPECT_EQ(kinds[0].cpus, 12);
    EXPECT_EQ(kinds[0].cpu_list, "0-11");
    EXPECT_STREQ(kinds[1].kind, "efficiency");
    EXPECT_EQ(kinds[1].cpus, 6);
    EXPECT_EQ(kinds[1].cpu_list, "12-17");
    // Every E-core offline: a machine of one kind.
    EXPECT_TRUE(hybrid_core_kinds(core, atom, std::vector<CpuRange>{{0, 11}}).empty());
}

// Quoting keeps an empty model ("''") apart from no model at all ("null").
std::string or_null(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "null"; }

// A kind is rendered as "kind list (count) model, " and the result ends with the strongest model.
// "no kinds, " is written instead when the list is empty.
std::string shown(const CoreKinds& found) {
    std::string out;
    for (const CoreKind& kind : found.kinds) {
        out += std::string(kind.kind) + " " + kind.cpu_list + " (" + std::to_string(kind.cpus) + ") " +
               or_null(kind.model) + ", ";
    }
    if (found.kinds.empty()) out += "no kinds, ";
    return out + "strongest " + or_null(found.strongest_model);
}

// An Arm machine's blocks and capacities, a cluster of CPUs at a time: each
// cluster a part and the capacity of each of its CPUs (0: none given).
struct Cluster {
    // Each capacity entry makes one CPU of this cluster, and a capacity of 0 stands for no
    // capacity given.
    const char* implementer;
    const char* part;
    std::vector<std::uint32_t> capacities;
};

struct ArmCase {
    const char* name;
    std::vector<Cluster> clusters;
    std::string kinds;
};

// The function-local static builds the table once and returns a reference, which stays valid for
// ValuesIn. The cases show that kinds are ranked by each part's fastest core, that a single part
// gives no kinds, and that any CPU without a capacity leaves everything unnamed.
const std::vector<ArmCase>& arm_cases() {
    static const std::vector<ArmCase> table = {
        // The GB10's interleaved clusters: capacities differ within each kind,
        // and the weaker kind's top is no match for the stronger kind's lowest.
        {"grouped_by_part_ranked_by_capacity",
         {{"0x41", "0xd87", {718, 731, 718, 731, 718}},
          {"0x41", "0xd85", {997, 1017, 997, 1017, 1024}},
          {"0x41", "0xd87", {718, 731, 718, 731, 718}},
          {"0x41", "0xd85", {997, 1017, 997, 1017, 1024}}},
         "performance 5-9,15-19 (10) 'Cortex-X925', efficiency 0-4,10-14 (10) 'Cortex-A725', strongest "
         "'Cortex-X925'"},
        {"one_part_is_one_kind_whatever_the_capacities",
         {{"0x41", "0xd0c", {1024, 1024}}, {"0x41", "0xd0c", {512, 512}}},
         "no kinds, strongest 'Neoverse-N1'"},
        {"one_part_without_capacities_is_named",
         {{"0x48", "0xd01", {0, 0, 0, 0}}},
         "no kinds, strongest 'Kunpeng-920'"},
        // Each part's fastest core ranks it: a slower cluster of the one part
        // makes it no weaker than the other.
        {"equal_fastest_cores_are_both_performance",
         {{"0x41", "0xd4e", {1024, 1024}}, {"0x41", "0xd4d", {1024, 980}}},
         "no kinds, strongest 'Cortex-X3, Cortex-A715'"},
        {"a_slower_cluster_of_the_strongest_part_stays_performance",
         {{"0x41", "0xd4e", {1024, 700}}, {"0x41", "0xd4d", {980, 980}}},
         "performance 0-1 (2) 'Cortex-X3', efficiency 2-3 (2) 'Cortex-A715', strongest 'Cortex-X3'"},
        // A phone's X3, A715 and A510: only the strongest is "performance"; the
        // others are one kind, named strongest first.
        {"three_clusters_give_two_kinds",
         {{"0x41", "0xd46", {400, 400, 400}},
          {"0x41", "0xd4d", {800, 800, 800, 800}},
          {"0x41", "0xd4e", {1024}}},
         "performance 7 (1) 'Cortex-X3', efficiency 0-6 (7) 'Cortex-A715, Cortex-A510', strongest "
         "'Cortex-X3'"},
        {"a_part_the_kernel_gives_no_capacity_says_nothing",
         {{"0x41", "0xd87", {0, 0}}, {"0x41", "0xd85", {1024, 1024}}},
         "no kinds, strongest null"},
        {"an_unknown_part_leaves_its_kind_unnamed",
         {{"0x41", "0xfff", {400, 400}}, {"0x41", "0xd4e", {1024, 1024}}},
         "performance 2-3 (2) 'Cortex-X3', efficiency 0-1 (2) null, strongest 'Cortex-X3'"},
        {"an_unknown_implementer_names_nothing", {{"0x99", "0xd08", {0}}}, "no kinds, strongest null"},
        {"blocks_without_codes_say_nothing", {{"", "", {0, 0}}}, "no kinds, strongest null"},
    };
    return table;
}

class ArmCoreKinds : public testing::TestWithParam<ArmCase> {};

// CPUs are numbered 0 to n-1 in table order across all clusters, so the second cluster of five
// starts at CPU 5. A capacity of 0 becomes nullopt.
TEST_P(ArmCoreKinds, RankedByEachPartsFastestCore) {
    std::vector<CpuPart> parts;
    std::vector<std::optional<std::uint32_t>> capacities;
    for (const Cluster& cluster : GetParam().clusters) {
        for (const std::uint32_t capacity : cluster.capacities) {
            // parts.size() before the push is the new CPU's number.
            parts.push_back({static_cast<std::int32_t>(parts.size()), cluster.implementer, cluster.part});
            capacities.push_back(capacity != 0 ? std::optional<std::uint32_t>(capacity) : std::nullopt);
        }
    }
    EXPECT_EQ(shown(arm_core_kinds(parts, capacities)), GetParam().kinds);
}

INSTANTIATE_TEST_SUITE_P(Machines, ArmCoreKinds, testing::ValuesIn(arm_cases()), CaseName());

// The corpus lives beside the source tree, in a shared folder one level up.
const fs::path cpu_corpus = fs::path(KELVO_SOURCE_DIR) / ".." / "shared" / "corpus";

// The (processor, CPU implementer, CPU part) of each block of a recorded text.
std::vector<CpuPart> parts_of(const fs::path& cpuinfo) {
    // Each line is split at its first colon. The key loses trailing blanks and the value loses
    // leading ones. A "processor" line starts a new entry, and code lines before any processor are
    // ignored.
    std::ifstream in(cpuinfo);
    std::vector<CpuPart> parts;
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // When the key is all blanks, find_last_not_of returns npos, and npos + 1 wraps to 0,
        // which erases the whole key.
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(colon + 1);
        // When the value is all blanks, find_first_not_of returns npos, and erase(0, npos) empties
        // it.
        value.erase(0, value.find_first_not_of(" \t"));
        // std::stoi throws when a processor value is not a number, which ends the test with an
        // error.
        if (key == "processor") parts.push_back({std::stoi(value), "", ""});
        if (parts.empty()) continue;
        if (key == "CPU implementer") parts.back().implementer = value;
        if (key == "CPU part") parts.back().part = value;
    }
    return parts;
}

// Every pair of codes in the recorded texts has its core's name.
TEST(ArmPartNames, EveryRecordedPartIsNamed) {
    if (!fs::is_directory(cpu_corpus / "cpuinfo"))
        GTEST_SKIP() << "no recorded cpuinfo corpus under " << cpu_corpus;
    int pairs = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(cpu_corpus / "cpuinfo")) {
        if (entry.path().extension() != ".txt") continue;
        for (const CpuPart& part : parts_of(entry.path())) {
            // Blocks that carry neither code, such as x86 ones, are skipped and not counted.
            if (part.implementer.empty() && part.part.empty()) continue;
            ++pairs;
            EXPECT_NE(arm_part_name(part.implementer, part.part), nullptr)
                << entry.path().filename() << ": " << part.implementer << " " << part.part;
        }
    }
    // This keeps a corpus with no Arm codes from passing without checking anything.
    EXPECT_GT(pairs, 0);
}

TEST(CoreKinds, RecordedArmMachines) {
    const fs::path gb10 = cpu_corpus / "cpu" / "hwloc-nvidia-dgx-gb10" / "sys";
    const fs::path arm128 = cpu_corpus / "cpu" / "hwloc-128arm-2pa2n8cluster4co" / "sys";
    if (!fs::exists(gb10) || !fs::exists(arm128))
        GTEST_SKIP() << "no recorded CPU trees under " << cpu_corpus;
    // The GB10's Cortex-X925 and Cortex-A725, as hwloc's own expected output has them.
    EXPECT_EQ(
        shown(probe_core_kinds_in(gb10, parts_of(cpu_corpus / "cpuinfo" / "hwloc-nvidia-dgx-gb10.txt"))),
        "performance 5-9,15-19 (10) 'Cortex-X925', efficiency 0-4,10-14 (10) 'Cortex-A725', strongest "
        "'Cortex-X925'");
    // 128 cores of one kind.
    const auto one = parts_of(cpu_corpus / "cpuinfo" / "hwloc-128arm-2pa2n8cluster4co.txt");
    // This is an ASSERT because a wrong block count would make the next expectation meaningless.
    ASSERT_EQ(one.size(), 128u);
    EXPECT_EQ(shown(probe_core_kinds_in(arm128, one)), "no kinds, strongest 'Kunpeng-920'");
}

TEST(CoreKinds, IntelHybridTreeAndMachinesThatSayNothing) {
    const fs::path sys = temp_path("kinds");
    // Leftovers from an earlier run are cleared first so that each step starts from a known tree.
    fs::remove_all(sys);
    fs::create_directories(sys / "devices" / "system" / "cpu");
    EXPECT_EQ(shown(probe_core_kinds_in(sys, {})),
              "no kinds, strongest null");  // no PMU lists, no Arm blocks
    write_file(sys / "devices" / "cpu_core" / "cpus", "0-11\n");
    // With the atom list missing, there is only one kind, so no kinds are reported.
    EXPECT_TRUE(probe_core_kinds_in(sys, {}).kinds.empty());  // P-cores alone: one kind
    write_file(sys / "devices" / "cpu_atom" / "cpus", "12-19\n");
    write_file(sys / "devices" / "system" / "cpu" / "online", "0-19\n");
    // The kernel names one model for both kinds: neither is named.
    EXPECT_EQ(shown(probe_core_kinds_in(sys, {})),
              "performance 0-11 (12) null, efficiency 12-19 (8) null, strongest null");
    // An atom list that cannot be parsed gives no kinds, just as a missing one does.
    write_file(sys / "devices" / "cpu_atom" / "cpus", "garbage\n");
    EXPECT_TRUE(probe_core_kinds_in(sys, {}).kinds.empty());
    fs::remove_all(sys);
}

}  // namespace
