#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/hw_facts.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/machine_tree.hpp"
#include "tests/native/plain_cpuinfo.hpp"
#include "tests/native/temp_dir.hpp"

// The CPU of the inventory as the driver fills it with a report, held against
// what a text's own lines give, read the plain way with the x86-64 psABI's
// lists and the vocabulary of the features and the Arm implementers written
// out here once more.

namespace {

namespace fs = std::filesystem;

const fs::path corpus = fs::path(KELVO_SOURCE_DIR) / ".." / "shared" / "corpus";

// Each level's flags under the kernel's names; a level includes those before it.
const std::vector<std::vector<std::string>> psabi_levels = {
    {"lm", "cmov", "cx8", "fpu", "fxsr", "mmx", "sse", "sse2"},
    {"cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"},
    {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
};
const std::vector<std::string> x86_features = {
    "avx",         "avx2",        "fma",         "f16c",     "avx512f",  "avx512bw", "avx512vl",
    "avx512_vnni", "avx512_bf16", "avx512_fp16", "avx_vnni", "amx_tile", "amx_int8", "amx_bf16"};
const std::vector<std::string> arm_features = {"asimd", "asimddp", "asimdhp", "i8mm",
                                               "bf16",  "sve",     "sve2",    "sme"};
const std::map<std::string, std::string> implementers = {
    {"0x41", "ARM"},       {"0x42", "Broadcom"}, {"0x43", "Cavium"}, {"0x46", "Fujitsu"},
    {"0x48", "HiSilicon"}, {"0x4e", "NVIDIA"},   {"0x50", "APM"},    {"0x51", "Qualcomm"},
    {"0x53", "Samsung"},   {"0x56", "Marvell"},  {"0x61", "Apple"},  {"0x69", "Intel"},
    {"0x6d", "Microsoft"}, {"0x70", "Phytium"},  {"0xc0", "Ampere"}};

// The model of each recorded text without a "model name" line that names
// its cores: the one part of a machine of one part. The others (several parts
// that no capacity ranks here, x86 texts cut short) name none.
const std::map<std::string, std::string> recorded_arm_models = {
    {"cadvisor-rpi4.txt", "Cortex-A72"},
    {"ghw-arm64.txt", "Neoverse-N1"},
    {"hwloc-128arm-2pa2n8cluster4co.txt", "Kunpeng-920"},
    {"hwloc-2arm-2c.txt", "Cortex-A9"},
    {"util-linux-armv7.txt", "Cortex-A15"},
};

// uname(2)'s machine here: x86-64 levels hold only on an x86_64 kernel.
std::string this_machine() {
    struct utsname names{};
    return ::uname(&names) == 0 ? names.machine : "";
}

std::string or_null(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "null"; }

std::string shown(const CpuAnswer& cpu) {
    std::string out =
        "vendor " + or_null(cpu.vendor) + ", model " + or_null(cpu.model) + ", level " +
        (cpu.isa_level ? or_null(cpu.isa_level)
                       : std::string("null (") + (cpu.isa_level_absent ? cpu.isa_level_absent : "?") + ")") +
        ", features";
    for (const std::string& feature : cpu.features) out += " " + feature;
    out += ", kinds";
    for (const CoreKind& kind : cpu.core_kinds) {
        out += std::string(" ") + kind.kind + " " + kind.cpu_list + " (" + std::to_string(kind.cpus) + ") " +
               or_null(kind.model);
    }
    out += ", hypervisor ";
    out += cpu.hypervisor ? (*cpu.hypervisor ? "true" : "false") : "null";
    return out;
}

// The answer a text's lines give on a kernel of the machine given, without
// kinds; the model where the text names none is the caller's.
CpuAnswer answer_from_lines(const std::string& text, const std::string& machine) {
    CpuAnswer expected;
    bool fdiv_bug = false;
    std::optional<std::set<std::string>> flags;
    std::optional<std::set<std::string>> features;
    std::optional<std::string> vendor_id;
    std::optional<std::string> implementer;
    using plain_cpuinfo::keep_shared;
    using plain_cpuinfo::words_of;
    plain_cpuinfo::for_each_entry(
        text, [] {},
        [&](const std::string& key, const std::string& value, const std::string&) {
            if (key == "vendor_id" && !vendor_id) vendor_id = value;
            if (key == "CPU implementer" && !implementer) implementer = value;
            if (key == "model name" && !expected.model) expected.model = value;
            if (key == "flags") {
                const std::set<std::string> words = words_of(value);
                if (!flags) expected.hypervisor = words.count("hypervisor") != 0;
                keep_shared(flags, words);
            }
            if (key == "Features") keep_shared(features, words_of(value));
            if (key == "fdiv_bug") fdiv_bug = true;
        });
    if (vendor_id && !vendor_id->empty()) {
        expected.vendor = vendor_id;
    } else if (implementer && !implementer->empty()) {
        const auto named = implementers.find(*implementer);
        expected.vendor = named != implementers.end() ? named->second : *implementer;
    }
    if (expected.model && expected.model->empty()) expected.model.reset();
    for (std::size_t level = 0; flags && level < psabi_levels.size(); ++level) {
        bool met = true;
        for (const std::string& flag : psabi_levels[level]) met = met && flags->count(flag) != 0;
        if (!met) break;
        expected.isa_level = "x86-64-v" + std::to_string(level + 1);
    }
    if (!flags) {
        expected.isa_level_absent = "no-flags";
    } else if (!expected.isa_level) {
        expected.isa_level_absent = "below-v1";
    } else if (fdiv_bug) {
        expected.isa_level_absent = "32-bit-kernel";
    } else if (machine != "x86_64") {
        expected.isa_level_absent = "other-machine";
    }
    if (expected.isa_level_absent) expected.isa_level.reset();
    for (const std::string& word : x86_features)
        if (flags && flags->count(word)) expected.features.push_back(word);
    for (const std::string& word : arm_features)
        if (features && features->count(word)) expected.features.push_back(word);
    return expected;
}

// The inventory's path: the driver with a report, over a cpuinfo file and a /sys tree.
CpuAnswer driver_answer(const fs::path& cpuinfo, const fs::path& sys = {}) {
    ProbeReport report;
    const fs::path root = temp_path("answer-root");
    fill_hw_facts_from(machine_tree(root, cpuinfo, sys), &report);
    fs::remove_all(root);
    return report.cpu_answer;
}

// Every recorded text, x86-64, Arm and the others alike: the kernel's keys are
// read whatever the build's architecture.
TEST(CpuAnswer, RecordedTextsGiveWhatTheirLinesSay) {
    const auto rows = plain_cpuinfo::corpus_index_rows(corpus / "cpuinfo" / "index.tsv");
    if (rows.empty()) GTEST_SKIP() << "no recorded cpuinfo corpus under " << corpus;
    std::set<std::string> levels;
    int x86 = 0;
    int arm_with_features = 0;
    int guests = 0;
    for (const auto& row : rows) {
        const std::string& file = row.at("file");
        const fs::path path = corpus / "cpuinfo" / file;
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        CpuAnswer expected = answer_from_lines(text.str(), this_machine());
        if (!expected.model) {
            const auto named = recorded_arm_models.find(file);
            if (named != recorded_arm_models.end()) expected.model = named->second;
        }
        const CpuAnswer answer = driver_answer(path);
        EXPECT_EQ(shown(answer), shown(expected)) << file;
        if (expected.isa_level) levels.insert(*expected.isa_level);
        if (row.at("arch") == "x86_64") {
            ++x86;
            // Every x86-64 text but the edited and cut ones names its maker and has flags.
            if (row.at("kind") == "real") {
                EXPECT_TRUE(answer.vendor && answer.model && answer.hypervisor) << file;
                EXPECT_EQ(answer.hypervisor, false) << file << ": a real machine is no guest";
            }
            guests += answer.hypervisor.value_or(false);
        }
        if (row.at("arch") == "aarch64" || row.at("arch") == "arm64") {
            EXPECT_FALSE(answer.isa_level || answer.hypervisor) << file;
            EXPECT_TRUE(answer.vendor) << file;
            arm_with_features += !answer.features.empty();
        }
    }
    EXPECT_EQ(x86, 72);
    if (this_machine() == "x86_64") {
        EXPECT_EQ(levels, (std::set<std::string>{"x86-64-v1", "x86-64-v2", "x86-64-v3", "x86-64-v4"}));
    } else {
        EXPECT_TRUE(levels.empty()) << "no x86-64 level on a " << this_machine() << " kernel";
    }
    EXPECT_EQ(arm_with_features, 5);
    EXPECT_GT(guests, 5);
}

// Texts of a few lines, where each answer's rule shows on its own, on a
// kernel of the machine given.
struct AnswerCase {
    const char* name;
    std::string text;
    const char* machine;
    std::string answer;
};

const std::string v2_flags = "lm cmov cx8 fpu fxsr mmx sse sse2 cx16 lahf_lm popcnt pni sse4_1 sse4_2 ssse3";
const std::string v3_flags = v2_flags + " avx avx2 bmi1 bmi2 f16c fma abm movbe xsave";

const std::vector<AnswerCase>& answer_cases() {
    static const std::vector<AnswerCase> table = {
        {"no_text_names_nothing", "", "x86_64",
         "vendor null, model null, level null (no-flags), features, kinds, hypervisor null"},
        {"flags_line_without_the_word_is_no_guest",
         "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9654 \nflags\t: fpu avx2\n",
         "x86_64",
         "vendor 'AuthenticAMD', model 'AMD EPYC 9654', level null (below-v1), features avx2, kinds, "
         "hypervisor "
         "false"},
        {"guest_below_v1", "flags\t: hypervisor lm cmov cx8 fpu fxsr mmx sse avx\n", "x86_64",
         "vendor null, model null, level null (below-v1), features avx, kinds, hypervisor true"},
        // A hypervisor's CPU model that masks MOVBE: every other flag of v3 is no v3.
        {"guest_without_movbe_is_v2",
         "flags\t: hypervisor " + v2_flags + " avx avx2 bmi1 bmi2 f16c fma abm xsave\n", "x86_64",
         "vendor null, model null, level 'x86-64-v2', features avx avx2 fma f16c, kinds, hypervisor true"},
        {"v3_on_an_x86_64_kernel", "flags\t: " + v3_flags + "\n", "x86_64",
         "vendor null, model null, level 'x86-64-v3', features avx avx2 fma f16c, kinds, hypervisor false"},
        // A 32-bit kernel writes its bug lines, and "lm" for a processor that has it.
        {"a_32_bit_kernel_runs_no_x86_64_program",
         "processor\t: 0\nfdiv_bug\t: no\nf00f_bug\t: no\nflags\t: " + v3_flags + "\n", "x86_64",
         "vendor null, model null, level null (32-bit-kernel), features avx avx2 fma f16c, kinds, hypervisor "
         "false"},
        {"a_32_bit_processor_is_below_v1",
         "processor\t: 0\nfdiv_bug\t: no\nflags\t: fpu cx8 cmov mmx fxsr sse sse2\n", "i686",
         "vendor null, model null, level null (below-v1), features, kinds, hypervisor false"},
        {"a_key_that_only_begins_like_fdiv_bug_is_not_it", "fdiv_bugs\t: no\nflags\t: " + v2_flags + "\n",
         "x86_64", "vendor null, model null, level 'x86-64-v2', features, kinds, hypervisor false"},
        {"another_machines_kernel", "flags\t: " + v3_flags + "\n", "aarch64",
         "vendor null, model null, level null (other-machine), features avx avx2 fma f16c, kinds, hypervisor "
         "false"},
        {"a_kernel_whose_machine_is_unknown", "flags\t: " + v3_flags + "\n", "",
         "vendor null, model null, level null (other-machine), features avx avx2 fma f16c, kinds, hypervisor "
         "false"},
        {"an_empty_model_name_is_none", "model name\t:\nflags\t:\n", "x86_64",
         "vendor null, model null, level null (below-v1), features, kinds, hypervisor false"},
        {"arm_implementer_and_part_by_name_features_in_the_lists_order",
         "processor\t: 0\nFeatures\t: fp sve2 asimd i8mm sve asimddp\nCPU implementer\t: 0x4e\nCPU part\t: "
         "0x004\n",
         "aarch64",
         "vendor 'NVIDIA', model 'Carmel', level null (no-flags), features asimd asimddp i8mm sve sve2, "
         "kinds, "
         "hypervisor null"},
        {"arm_one_part_names_the_model",
         "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\nprocessor\t: 1\nCPU implementer\t: "
         "0x41\nCPU part\t: 0xd0c\n",
         "aarch64",
         "vendor 'ARM', model 'Neoverse-N1', level null (no-flags), features, kinds, hypervisor null"},
        {"the_model_name_line_stays_first",
         "processor\t: 0\nmodel name\t: ARMv7 Processor rev 3 (v7l)\nCPU implementer\t: 0x41\nCPU part\t: "
         "0xc07\n",
         "armv7l",
         "vendor 'ARM', model 'ARMv7 Processor rev 3 (v7l)', level null (no-flags), features, kinds, "
         "hypervisor "
         "null"},
        {"arm_parts_that_nothing_ranks_name_no_model",
         "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd46\n\nprocessor\t: 1\nCPU implementer\t: "
         "0x41\nCPU part\t: 0xd4e\n",
         "aarch64", "vendor 'ARM', model null, level null (no-flags), features, kinds, hypervisor null"},
        {"unknown_implementer_as_written", "processor\t: 0\nCPU implementer\t: 0x99\n", "aarch64",
         "vendor '0x99', model null, level null (no-flags), features, kinds, hypervisor null"},
        {"vendor_id_wins_over_an_implementer",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nCPU implementer\t: 0x41\n", "x86_64",
         "vendor 'GenuineIntel', model null, level null (no-flags), features, kinds, hypervisor null"},
        {"x86_features_before_arm_ones_in_a_text_of_both", "flags\t: avx\nFeatures\t: asimd\n", "x86_64",
         "vendor null, model null, level null (below-v1), features avx asimd, kinds, hypervisor false"},
    };
    return table;
}

class CpuAnswerOf : public testing::TestWithParam<AnswerCase> {};

// Without a sysfs root: no kinds, and the one part of a machine of one named.
TEST_P(CpuAnswerOf, ReadsTheReportsWords) {
    std::istringstream in(GetParam().text);
    CpuReport report;
    parse_cpuinfo(in, &report);
    EXPECT_EQ(shown(probe_cpu_answer(report, GetParam().machine, nullptr)), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Texts, CpuAnswerOf, testing::ValuesIn(answer_cases()), CaseName());

class CpuKindsTree : public TempDir {
protected:
    CpuKindsTree() : TempDir("cpu-answer") {}
};

// The recorded i7-1370P (6 P-cores of two threads, then 8 E-cores) with the
// lists its kernel writes; only the report's call reads them.
TEST_F(CpuKindsTree, IntelHybridThroughTheDriver) {
    const fs::path cpuinfo = corpus / "cpuinfo" / "hwloc-20em64t-hybrid-1p6c2t+2ca4co1t.txt";
    if (!fs::exists(cpuinfo)) GTEST_SKIP() << "no recorded text at " << cpuinfo;
    put("sys/devices/cpu_core/cpus", "0-11\n");
    put("sys/devices/cpu_atom/cpus", "12-19\n");
    put("sys/devices/system/cpu/online", "0-19\n");
    const std::string sys = (dir / "sys").string();
    const std::string level = this_machine() == "x86_64" ? "'x86-64-v3'" : "null (other-machine)";
    // The kernel names one model for both kinds, so neither kind is named.
    EXPECT_EQ(
        shown(driver_answer(cpuinfo, sys.c_str())),
        "vendor 'GenuineIntel', model '13th Gen Intel(R) Core(TM) i7-1370P', level " + level +
            ", features avx avx2 fma f16c avx_vnni, kinds performance 0-11 (12) null efficiency 12-19 (8) "
            "null, hypervisor false");
    // Without a sysfs root the driver reads no kinds; the answer is otherwise the same.
    EXPECT_TRUE(driver_answer(cpuinfo).core_kinds.empty());
    // Two E-cores taken offline.
    put("sys/devices/system/cpu/online", "0-17\n");
    const std::vector<CoreKind> kinds = driver_answer(cpuinfo, sys.c_str()).core_kinds;
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[1].cpu_list, "12-17");
    EXPECT_EQ(kinds[1].cpus, 6);
}

// The recorded GB10 and 128-core trees, through the driver as the inventory runs it.
TEST(CpuKinds, RecordedArmMachinesThroughTheDriver) {
    const fs::path gb10 = corpus / "cpu" / "hwloc-nvidia-dgx-gb10" / "sys";
    const fs::path arm128 = corpus / "cpu" / "hwloc-128arm-2pa2n8cluster4co" / "sys";
    if (!fs::exists(gb10) || !fs::exists(arm128)) GTEST_SKIP() << "no recorded CPU trees under " << corpus;
    // The Cortex-X925 cores rank first by their capacities; without the tree
    // nothing ranks the two parts, and the model is not named.
    const fs::path gb10_text = corpus / "cpuinfo" / "hwloc-nvidia-dgx-gb10.txt";
    EXPECT_EQ(
        shown(driver_answer(gb10_text, gb10.c_str())),
        "vendor 'ARM', model 'Cortex-X925', level null (no-flags), features asimd asimddp asimdhp i8mm bf16 "
        "sve sve2, kinds performance 5-9,15-19 (10) 'Cortex-X925' efficiency 0-4,10-14 (10) 'Cortex-A725', "
        "hypervisor null");
    EXPECT_EQ(driver_answer(gb10_text).model, std::nullopt);
    const CpuAnswer one =
        driver_answer(corpus / "cpuinfo" / "hwloc-128arm-2pa2n8cluster4co.txt", arm128.c_str());
    EXPECT_EQ(one.vendor, "HiSilicon");
    EXPECT_EQ(one.model, "Kunpeng-920");
    EXPECT_TRUE(one.core_kinds.empty());
}

}  // namespace
