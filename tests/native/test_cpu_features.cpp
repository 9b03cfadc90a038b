/*
 * Checks the x86 and Arm CPU feature helpers and the core-kind probe against hand-built inputs and
 * recorded machine trees. Flag texts are split into word lists, and the ISA level, the feature
 * list and the vendor are tested as functions of those words alone. The bitmask that words_present
 * returns is checked against a plain double loop and then fed to the bit-based level and feature
 * functions. Core kinds are tested from CPU range lists (Intel's two PMUs cut to the online list)
 * and from per-CPU Arm parts with capacities, then through probe_core_kinds_in on a recorded or
 * temporary sysfs tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "probe/core_kinds.hpp"
#include "probe/cpu_features.hpp"

namespace {

namespace fs = std::filesystem;

// Splits on whitespace into a list that keeps the text's order and any repeats, unlike a set; the
// "lm lm cmov" case below relies on the repeat reaching words_present.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

// Each level's flags are the level below plus its own, so a level's string holds every flag of all
// lower levels; the cases below take one word out of a level to see it drop back.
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
    // A level counts only if its flags and those of every lower level are all present: v4's
    // AVX-512 words without avx512vl give v3, and a missing v2 flag (popcnt) caps the result at v1
    // however many higher flags follow. With lm missing, as when a word only begins like it, not
    // even v1 is reached and there is no level.
    const Case cases[] = {
        {"no flags at all", "", std::nullopt},
        {"v1 short of sse2", "lm cmov cx8 fpu fxsr mmx sse", std::nullopt},
        {"v1", v1, "x86-64-v1"},
        {"v2", v2, "x86-64-v2"},
        {"v3", v3, "x86-64-v3"},
        {"v4", v4, "x86-64-v4"},
        {"v3 without abm (LZCNT) stays v2", v2 + " avx avx2 bmi1 bmi2 f16c fma movbe xsave", "x86-64-v2"},
        {"AVX-512 the kernel turned off: v3", v3 + " avx512f avx512bw avx512cd avx512dq", "x86-64-v3"},
        {"v4 flags without v2's popcnt count for nothing above v1",
         v1 + " cx16 lahf_lm pni sse4_1 sse4_2 ssse3 avx avx2 bmi1 bmi2 f16c fma abm movbe xsave avx512f "
              "avx512bw "
              "avx512cd avx512dq avx512vl",
         "x86-64-v1"},
        {"a word that only begins like a flag is not it", "lmx cmov cx8 fpu fxsr mmx sse sse2", std::nullopt},
    };
    // The case's name goes into the failure message, since all cases share one test.
    for (const Case& c : cases) EXPECT_EQ(x86_isa_level(words(c.flags)), c.level) << c.name;
}

TEST(CpuFeatures, FeaturesFollowTheListsOrderNotTheText) {
    // Output follows x86_feature_words' order, not the text's: "amx_tile" comes last though
    // written first, and "sse" is absent from the expected list, so it is dropped.
    EXPECT_EQ(present_features(x86_feature_words, words("amx_tile fma sse avx2 avx")),
              (std::vector<std::string>{"avx", "avx2", "fma", "amx_tile"}));
    // On Arm, "fp" and "evtstrm" are not among the feature words and vanish; the rest come out in
    // the list's order.
    EXPECT_EQ(present_features(arm_feature_words, words("fp asimd evtstrm sve2 sve asimddp i8mm")),
              (std::vector<std::string>{"asimd", "asimddp", "i8mm", "sve", "sve2"}));
    // Words of the other architecture match nothing in the x86 list, giving an empty result.
    EXPECT_TRUE(present_features(x86_feature_words, words("asimd sve")).empty());
}

// The walk along the list for words in its order and the look per word for
// any others find the same words.
TEST(CpuFeatures, WordsPresentWhateverTheirOrder) {
    // Reference result: bit i is set when the list's i-th word appears anywhere in have, found by
    // comparing every pair, so order, repeats and unknown words cannot change it.
    const auto plain = [](const std::vector<std::string>& have) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < x86_flag_words.size(); ++i) {
            for (const std::string& word : have) {
                if (word == x86_flag_words[i]) bits |= std::uint64_t{1} << i;
            }
        }
        return bits;
    };
    // Every flag word once, in list order; it also feeds the whole-list checks after the loop.
    const std::vector<std::string> all(x86_flag_words.begin(), x86_flag_words.end());
    // Empty input must give 0, a repeated word sets its one bit once, and words outside the list
    // (fpu, vme, hypervisor and the like) set none.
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
        // Joins the case's words for the failure message.
        for (const std::string& word : have) shown += word + " ";
        EXPECT_EQ(words_present(x86_flag_words, have), plain(have)) << shown;
    }
    // Bits and words agree: the level and the features of the whole list.
    const std::uint64_t every = words_present(x86_flag_words, all);
    // With every flag present the level is the highest, and x86_features_of returns the whole
    // feature list in order, so each feature word has a bit among the flag words.
    EXPECT_EQ(x86_isa_level_of(every), "x86-64-v4");
    EXPECT_EQ(x86_features_of(every),
              std::vector<std::string>(x86_feature_words.begin(), x86_feature_words.end()));
    // Clearing only abm's bit from the full mask gives v2, the same drop the string-based "v3
    // without abm" case shows.
    EXPECT_EQ(x86_isa_level_of(every & ~words_present(x86_flag_words, words("abm"))), "x86-64-v2");
}

TEST(CpuFeatures, VendorIsTheVendorIdElseTheImplementersName) {
    struct Case {
        const char* name;
        std::optional<std::string_view> vendor_id;
        std::optional<std::string_view> implementer;
        std::optional<std::string> vendor;
    };
    // vendor_id wins when present and non-empty and is kept verbatim; otherwise the implementer
    // code is looked up, an upper-case 0X prefix and digits still matching, and an unknown code or
    // a text that is no code is returned as written. Empty texts count as absent, so nothing is
    // named.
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
    // arm_implementer_name gives a null pointer when the text names no known code; "0x" has no
    // digits at all.
    EXPECT_EQ(arm_implementer_name("0x"), nullptr);
    EXPECT_EQ(arm_implementer_name("0x1000000041"), nullptr);  // past any code: not 0x41 wrapped
}

TEST(CoreKinds, CpuListsAreWrittenAsTheKernelWritesThem) {
    // CpuRange pairs are inclusive first and last CPUs; a range of one CPU prints as its number
    // alone, and ranges are joined by commas with no spaces.
    EXPECT_EQ(format_cpu_list({}), "");
    EXPECT_EQ(format_cpu_list({{0, 0}}), "0");
    EXPECT_EQ(format_cpu_list({{0, 3}, {8, 8}, {10, 11}}), "0-3,8,10-11");
    // Each range of the first list is cut to the second: {0,7} with {2,13} gives {2,7} and {12,15}
    // gives {12,13}; disjoint lists give nothing.
    EXPECT_EQ(intersect_cpu_lists({{0, 7}, {12, 15}}, {{2, 13}}), (std::vector<CpuRange>{{2, 7}, {12, 13}}));
    EXPECT_TRUE(intersect_cpu_lists({{0, 3}}, {{4, 7}}).empty());
}

TEST(CoreKinds, IntelHybridKindsAreItsTwoPmusCpusThatAreOnline) {
    const std::vector<CpuRange> core{{0, 11}};
    const std::vector<CpuRange> atom{{12, 19}};
    // Only 0-17 are online, so the core PMU keeps all of 0-11 (12 CPUs) while the atom PMU's 12-19
    // is cut to 12-17 (6 CPUs); performance comes first.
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

// Twenty CPUs of implementer 0x41 in runs of five: cpu / 5 even (0-4, 10-14) gets low_part, odd
// (5-9, 15-19) gets high_part.
std::vector<CpuPart> interleaved(const char* low_part, const char* high_part) {
    std::vector<CpuPart> parts;
    for (int cpu = 0; cpu < 20; ++cpu)
        parts.push_back({cpu, "0x41", (cpu / 5) % 2 == 0 ? low_part : high_part});
    return parts;
}

TEST(CoreKinds, ArmGroupsByPartAndRanksByTheirHighestCapacity) {
    const std::vector<CpuPart> parts = interleaved("0xd87", "0xd85");
    // Low-part CPUs get 718 or 731 by parity and high-part CPUs 997 + cpu, from 1002 at CPU 5 to
    // 1016 at CPU 19, so the low kind's top of 731 sits below the high kind's lowest of 1002.
    std::vector<std::optional<std::uint32_t>> capacity;
    // Within each kind the capacities differ, and the weaker kind's top is no
    // match for the stronger kind's lowest.
    for (int cpu = 0; cpu < 20; ++cpu)
        capacity.push_back((cpu / 5) % 2 == 0 ? 718u + (cpu % 2) * 13u : 997u + cpu);
    // Kinds are ranked by each part group's highest capacity, so 0xd85's CPUs, whose top is 1016,
    // are the performance kind listed first.
    const auto kinds = arm_core_kinds(parts, capacity);
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_STREQ(kinds[0].kind, "performance");
    EXPECT_EQ(kinds[0].cpu_list, "5-9,15-19");
    EXPECT_EQ(kinds[0].cpus, 10);
    EXPECT_STREQ(kinds[1].kind, "efficiency");
    EXPECT_EQ(kinds[1].cpu_list, "0-4,10-14");

    // One part everywhere, whatever the capacities: one kind.
    EXPECT_TRUE(arm_core_kinds(interleaved("0xd0c", "0xd0c"), capacity).empty());
    // Two parts of the same top capacity are one kind too.
    EXPECT_TRUE(arm_core_kinds(parts, std::vector<std::optional<std::uint32_t>>(20, 1024u)).empty());
    // A group the kernel gives no capacity: nothing said.
    std::vector<std::optional<std::uint32_t>> partial = capacity;
    // Blanks the capacities of the low-part group only, leaving the other group's values as they
    // were; one group without any capacity is enough to give no kinds.
    for (int cpu = 0; cpu < 20; ++cpu)
        if ((cpu / 5) % 2 == 0) partial[static_cast<std::size_t>(cpu)] = std::nullopt;
    EXPECT_TRUE(arm_core_kinds(parts, partial).empty());
}

TEST(CoreKinds, ThreeClustersGiveThePerformanceKindAndOneEfficiencyKind) {
    // A phone's X3, A715 and A510 clusters: only the strongest is "performance".
    std::vector<CpuPart> parts;
    // CPUs 0-2, 3-6 and 7 form three part groups with top capacities 400, 800 and 1024; only CPU 7
    // ranks performance, and the two weaker groups merge into one efficiency kind of seven CPUs,
    // listed as 0-6.
    std::vector<std::optional<std::uint32_t>> capacity;
    for (int cpu = 0; cpu < 8; ++cpu) {
        parts.push_back({cpu, "0x41", cpu < 3 ? "0xd46" : cpu < 7 ? "0xd4d" : "0xd4e"});
        capacity.push_back(cpu < 3 ? 400u : cpu < 7 ? 800u : 1024u);
    }
    const auto kinds = arm_core_kinds(parts, capacity);
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0].cpu_list, "7");
    EXPECT_EQ(kinds[1].cpu_list, "0-6");
    EXPECT_EQ(kinds[1].cpus, 7);
}

// The recorded corpus path, built from KELVO_SOURCE_DIR by going up one directory into
// shared/corpus; the test that reads its trees skips when they are absent.
const fs::path cpu_corpus = fs::path(KELVO_SOURCE_DIR) / ".." / "shared" / "corpus";

// The (processor, CPU implementer, CPU part) of each block of a recorded text.
std::vector<CpuPart> parts_of(const fs::path& cpuinfo) {
    // Each "processor" line opens a new entry with that number; "CPU implementer" and "CPU part"
    // lines then fill the latest entry, and those before any processor line are dropped. Keys lose
    // trailing spaces and tabs, values leading ones; std::stoi throws on a processor value that
    // starts with no number, which fails the test.
    std::ifstream in(cpuinfo);
    std::vector<CpuPart> parts;
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "processor") parts.push_back({std::stoi(value), "", ""});
        if (parts.empty()) continue;
        if (key == "CPU implementer") parts.back().implementer = value;
        if (key == "CPU part") parts.back().part = value;
    }
    return parts;
}

TEST(CoreKinds, RecordedArmMachines) {
    // Both recorded trees are needed; without either the whole test is skipped rather than failed.
    const fs::path gb10 = cpu_corpus / "cpu" / "hwloc-nvidia-dgx-gb10" / "sys";
    const fs::path arm128 = cpu_corpus / "cpu" / "hwloc-128arm-2pa2n8cluster4co" / "sys";
    if (!fs::exists(gb10) || !fs::exists(arm128))
        GTEST_SKIP() << "no recorded CPU trees under " << cpu_corpus;
    // The GB10's Cortex-X925 and Cortex-A725, as hwloc's own expected output has them.
    const auto kinds =
        probe_core_kinds_in(gb10, parts_of(cpu_corpus / "cpuinfo" / "hwloc-nvidia-dgx-gb10.txt"));
    // The recorded tree supplies capacities and the cpuinfo text supplies parts, and together they
    // must split the twenty CPUs into the same two interleaved runs as the synthetic test above.
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_STREQ(kinds[0].kind, "performance");
    EXPECT_EQ(kinds[0].cpu_list, "5-9,15-19");
    EXPECT_STREQ(kinds[1].kind, "efficiency");
    EXPECT_EQ(kinds[1].cpu_list, "0-4,10-14");
    // 128 cores of one kind.
    const auto one = parts_of(cpu_corpus / "cpuinfo" / "hwloc-128arm-2pa2n8cluster4co.txt");
    // Checks the reading of the text itself, one entry per processor block, before the single-kind
    // check.
    ASSERT_EQ(one.size(), 128u);
    EXPECT_TRUE(probe_core_kinds_in(arm128, one).empty());
}

TEST(CoreKinds, IntelHybridTreeAndMachinesThatSayNothing) {
    // A fake sysfs root named by the process id, so concurrent runs differ; cleared first in case
    // an earlier run with the same id left one behind.
    const fs::path sys = fs::temp_directory_path() / ("kelvo-kinds-" + std::to_string(::getpid()));
    fs::remove_all(sys);
    // The tree grows step by step, each probe seeing only what has been written so far.
    fs::create_directories(sys / "devices" / "system" / "cpu");
    EXPECT_TRUE(probe_core_kinds_in(sys, {}).empty());  // no PMU lists, no Arm blocks
    fs::create_directories(sys / "devices" / "cpu_core");
    std::ofstream(sys / "devices" / "cpu_core" / "cpus") << "0-11\n";
    EXPECT_TRUE(probe_core_kinds_in(sys, {}).empty());  // P-cores alone: one kind
    fs::create_directories(sys / "devices" / "cpu_atom");
    std::ofstream(sys / "devices" / "cpu_atom" / "cpus") << "12-19\n";
    // The online list is written only now, alongside both PMU lists, so the two-kind result below
    // is cut to 0-19.
    std::ofstream(sys / "devices" / "system" / "cpu" / "online") << "0-19\n";
    const auto kinds = probe_core_kinds_in(sys, {});
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0].cpu_list, "0-11");
    EXPECT_EQ(kinds[1].cpu_list, "12-19");
    // Overwriting the atom list with text that is no CPU list must make the probe give no hybrid
    // kinds at all.
    std::ofstream(sys / "devices" / "cpu_atom" / "cpus") << "garbage\n";
    EXPECT_TRUE(probe_core_kinds_in(sys, {}).empty());
    fs::remove_all(sys);
}

}  // namespace
