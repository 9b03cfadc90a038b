/*
 * Tests the cpuinfo parser, which counts logical threads (processor lines) and physical cores
 * (distinct physical id and core id pairs per blank-line block), along with the CpuReport it can
 * fill, the /sys CPU list parser, the topology-tree core counter, and the driver that chooses
 * between them. Every text case runs once whole through parse_cpuinfo and again through
 * CpuinfoParser fed in chunks of many sizes and then finished. All runs must agree, which pins
 * down the state the parser carries across feed calls, such as part of a line or part of a number.
 * Expected reports for recorded texts come from report_from_lines, a plain line-by-line
 * restatement of the rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe/cpu/cpu_topology.hpp"
#include "probe/hw_facts.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/machine_tree.hpp"
#include "tests/native/plain_cpuinfo.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// n blocks of "processor", "physical id", "core id", each ended by a blank line.
std::string blocks(const std::vector<std::pair<int, int>>& ids, bool final_blank = true) {
    // Processors are numbered from 0 in input order. Two pairs that are the same, such as
    // {0,0},{0,0}, make two threads of one core.
    std::string text;
    int processor = 0;
    for (const auto& [package, core] : ids) {
        text += "processor\t: " + std::to_string(processor++) + "\n";
        text += "vendor_id\t: GenuineIntel\n";
        text += "physical id\t: " + std::to_string(package) + "\n";
        text += "siblings\t: 2\n";
        text += "core id\t\t: " + std::to_string(core) + "\n";
        text += "flags\t\t: fpu vme de pse tsc msr pae mce\n";
        text += '\n';
    }
    // Removing the last '\n' drops only the final blank line, so the text still ends with the
    // flags line's own line feed.
    if (!final_blank && !text.empty()) text.pop_back();
    return text;
}

// What parse_cpuinfo and the file probe read at once.
constexpr std::size_t read_chunk = std::size_t{64} * 1024;

// A core id of 2 to the 64th plus 1 whose digits straddle the first read
// chunk's end: ten digits before it, ten after. Counted right, one core and
// two threads; a magnitude that wraps instead reads it as core 1.
std::string id_past_64_bits_across_read_chunk() {
    // The "flags: " line is padded with x's so that the next block lands where the arithmetic
    // below puts it.
    const std::string first = "processor: 0\nphysical id: 0\ncore id: 0\n\n";
    const std::string head = "processor: 1\nphysical id: 0\ncore id: 0\ncore id: ";
    const std::string digits = "18446744073709551617";
    std::string text =
        first + "flags: " + std::string(read_chunk - first.size() - 8 - head.size() - 10, 'x') + "\n";
    text += head + digits + "\n";
    return text;
}

// cores is the expected physical_cores and threads is the expected logical_threads.
struct Case {
    const char* name;
    std::string text;
    std::int32_t cores;
    std::int32_t threads;
};

const std::vector<Case>& cases() {
    // Built once on first call. The cases show that threads count processor lines whatever their
    // values. A core counts only when both ids in one block parse. Only a truly empty line ends a
    // block, so spaces or "\r" do not. Keys are case-sensitive and trimmed of spaces and tabs but
    // not of "\v". Values are read like std::stoi within int32 range. An out-of-range or
    // unparsable id keeps the block's previous one.
    static const std::vector<Case> table = {
        {"empty_text", "", 0, 0},
        {"two_threads_per_core", blocks({{0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 3}}), 4,
         8},
        {"two_packages_same_core_ids", blocks({{0, 0}, {0, 1}, {1, 0}, {1, 1}}), 4, 4},
        {"last_block_without_blank_line", blocks({{0, 0}, {0, 1}, {0, 2}}, false), 3, 3},
        {"last_line_without_line_feed", "processor: 0\nphysical id: 0\ncore id: 5", 1, 1},
        {"no_physical_id", "processor: 0\ncore id: 0\n\nprocessor: 1\ncore id: 1\n", 0, 2},
        {"no_core_id", "processor: 0\nphysical id: 0\n\nprocessor: 1\nphysical id: 0\n", 0, 2},
        {"block_missing_one_id_adds_nothing",
         "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\n\n"
         "processor: 2\nphysical id: 0\ncore id: 2\n",
         2, 3},
        {"unparsable_ids",
         "processor: 0\nphysical id: x\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: \n", 0, 2},
        {"last_parsable_id_wins",
         "physical id: 0\ncore id: 1\ncore id: 2\ncore id: junk\n\nphysical id: 0\ncore id: 2\n", 1, 0},
        {"ids_do_not_carry_over_blank_line", "physical id: 0\ncore id: 0\n\ncore id: 1\n\nphysical id: 1\n",
         1, 0},
        {"blank_line_of_spaces_does_not_end_block",
         "physical id: 0\ncore id: 0\n   \nphysical id: 0\ncore id: 1\n", 1, 0},
        {"carriage_return_line_does_not_end_block",
         "physical id: 0\ncore id: 0\r\n\r\nphysical id: 0\ncore id: 1\r\n\r\n", 1, 0},
        {"several_blank_lines", "physical id: 0\ncore id: 0\n\n\n\n\nphysical id: 0\ncore id: 1\n\n\n", 2, 0},
        {"key_case_matters", "Processor: 0\nPROCESSOR: 1\nPhysical id: 0\ncore ID: 0\n", 0, 0},
        {"key_trimmed", "  processor \t : 0\n\tphysical id   : 3\n core id\t\t\t: 4 \n", 1, 1},
        {"key_inner_spacing_matters", "physical  id: 0\ncore\tid: 0\n", 0, 0},
        {"key_leading_vertical_tab_kept", "\vprocessor: 0\n\fprocessor: 1\n", 0, 0},
        {"repeated_processor_numbers_count", "processor: 0\nprocessor: 0\nprocessor: 0\n", 0, 3},
        {"processor_value_not_read", "processor:\nprocessor: junk\nprocessor\n", 0, 2},
        {"line_without_colon_ignored", "processor 0\nphysical id 0\ncore id 0\n", 0, 0},
        {"later_colons_in_value", "physical id: 1:2\ncore id: 3::\n", 1, 0},
        {"negative_ids_add_nothing", "physical id: -1\ncore id: 0\n\nphysical id: 0\ncore id: -5\n", 0, 0},
        {"zero_ids_count", "physical id: 0\ncore id: 0\n", 1, 0},
        {"leading_number_of_value", "physical id: 12abc\ncore id: 7 8\n\nphysical id: 12\ncore id: 7\n", 1,
         0},
        {"signs_and_blanks_as_stoi", "physical id: +4\ncore id: \v\f 09\n\nphysical id: 4\ncore id: 9\n", 1,
         0},
        {"sign_without_digit_fails", "physical id: 0\ncore id: 1\ncore id: - 2\ncore id: +\n", 1, 0},
        {"int32_limits",
         "physical id: 2147483647\ncore id: 0\n\nphysical id: 2147483648\ncore id: 1\n\n"
         "physical id: 99999999999999999999999\ncore id: 2\n\nphysical id: 0\ncore id: -2147483648\n\n"
         "physical id: 1\ncore id: -2147483649\ncore id: 00000000000000000000000000000042\n",
         2, 0},
        {"out_of_range_keeps_previous", "physical id: 3\nphysical id: 4294967296\ncore id: 1\n", 1, 0},
        // Digits without a bound wrap modulo 2 to the 64th, back into range.
        {"package_id_of_2_pow_64_is_no_id_0",
         "physical id: 0\ncore id: 0\n\nphysical id: 18446744073709551616\ncore id: 1\n", 1, 0},
        {"core_ids_of_20_and_more_digits_keep_earlier_id",
         "physical id: 0\ncore id: 0\n\n"
         "physical id: 0\ncore id: 0\ncore id: 18446744073709551618\n\n"
         "physical id: 0\ncore id: 36893488147419103235\n\n"
         "physical id: 0\ncore id: 5\ncore id: -18446744073709551616\n\n"
         "physical id: 0\ncore id: 340282366920938463463374607431768211462\n",
         2, 0},
        {"id_past_64_bits_across_read_chunk", id_past_64_bits_across_read_chunk(), 1, 2},
        {"nul_bytes_stop_numbers",
         "physical id: \0"
         "5\ncore id: 1\n\nphysical id: 6\0"
         "7\ncore id: 1\n"s,
         1, 0},
        {"hex_is_not_decimal", "physical id: 0x10\ncore id: 0\n\nphysical id: 0\ncore id: 0\n", 1, 0},
        {"no_line_feed_at_all", "processor: 0 physical id: 0 core id: 0", 0, 1},
        {"binary_bytes", "\xff\xfe\x00\x01processor:\n\x80\x81:\x00\n\nprocessor\x00: 1\nprocessor:\xff\n"s,
         0, 1},
        {"long_key_with_trailing_blanks", "processor" + std::string(5000, ' ') + ":\n", 0, 1},
        {"long_key_not_matching", std::string(5000, 'p') + "processor:\n", 0, 0},
        // Runs longer than a line's head, which chunks split anywhere.
        {"long_blank_runs_around_keys",
         std::string(300, ' ') + "processor: 0\n" + std::string(300, '\t') + "physical id" +
             std::string(300, ' ') + ": 3\ncore id:" + std::string(300, ' ') + "4\n",
         1, 1},
        {"vertical_tab_in_long_blank_run_ends_key",
         "processor" + std::string(100, ' ') + "\v" + std::string(100, ' ') + ":\nprocessor" +
             std::string(100, ' ') + " \t\r:\n",
         0, 1},
        {"number_after_long_run_of_number_blanks",
         "physical id:" + std::string(150, '\v') + std::string(150, '\f') +
             "7\ncore id: 0\n\nphysical id: 8\ncore id: 0\n",
         2, 0},
        {"long_run_of_leading_zeros",
         "physical id: " + std::string(300, '0') + "42\ncore id: 0\n\nphysical id: 42\ncore id: 0\n", 1, 0},
        {"long_run_of_zeros_after_a_digit_is_out_of_range",
         "physical id: 1\nphysical id: 1" + std::string(300, '0') +
             "\ncore id: 0\n\nphysical id: 1\ncore id: 0\n",
         1, 0},
        {"eleven_digits_after_leading_zeros_are_out_of_range",
         "physical id: " + std::string(20, '0') +
             "12345678901\ncore id: 0\n\nphysical id: " + std::string(20, '0') + "2147483647\ncore id: 0\n",
         1, 0},
        {"long_value_keeps_leading_number",
         "physical id: 1" + std::string(100000, '9') +
             "\ncore id: 0\n"
             "physical id: 2 " +
             std::string(100000, 'x') + "\n",
         1, 0},
    };
    // A reference is returned so that ValuesIn copies from a table that lives for the whole run.
    return table;
}

// Consecutive slices are fed, and the last one may be shorter. Empty text makes no feed call, so
// finish runs on a fresh parser.
CpuTopology parse_in_chunks(const std::string& text, std::size_t chunk) {
    CpuinfoParser parser;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        parser.feed(text.data() + at, std::min(chunk, text.size() - at));
    }
    return parser.finish();
}

class Cpuinfo : public testing::TestWithParam<Case> {};

TEST_P(Cpuinfo, CountsCoresAndThreadsWhateverTheChunking) {
    const Case& c = GetParam();
    std::istringstream in(c.text);
    const CpuTopology whole = parse_cpuinfo(in);
    EXPECT_EQ(whole.physical_cores, c.cores);
    EXPECT_EQ(whole.logical_threads, c.threads);
    // Every chunk boundary must fall somewhere harmless: byte by byte, odd sizes,
    // and sizes around the 64-byte blocks in which whole lines are scanned.
    for (const std::size_t chunk : std::initializer_list<std::size_t>{1, 2, 7, 13, 63, 64, 65, 100, 4096}) {
        const CpuTopology split = parse_in_chunks(c.text, chunk);
        EXPECT_EQ(split.physical_cores, c.cores) << "chunk " << chunk;
        EXPECT_EQ(split.logical_threads, c.threads) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Cpuinfo, testing::ValuesIn(cases()), CaseName());

// dir and put come from TempDir, which is given "cpuinfo" here.
class CpuinfoFile : public TempDir {
protected:
    CpuinfoFile() : TempDir("cpuinfo") {}
};

// Tests compare against the same call the fallback would use, so they hold whatever value the
// machine reports.
const std::int32_t hardware_threads = static_cast<std::int32_t>(std::thread::hardware_concurrency());

TEST_F(CpuinfoFile, MissingFileFallsBackToHardwareConcurrency) {
    // A missing file gives no cores, and the thread count falls back to hardware_threads.
    const CpuTopology result = probe_cpu_topology_at(dir / "absent");
    EXPECT_EQ(result.physical_cores, 0);
    EXPECT_EQ(result.logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, NonRegularFileIsNotRead) {
    // A directory and a character device both take the fallback. /dev/zero never reaches end of
    // file, so returning at all shows it is not read as text.
    EXPECT_EQ(probe_cpu_topology_at(dir).logical_threads, hardware_threads);
    EXPECT_EQ(probe_cpu_topology_at("/dev/zero").logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, NoProcessorLineFallsBackButCoresStillCount) {
    // There are no processor lines, so the thread count falls back. The two distinct core pairs
    // are still counted.
    const CpuTopology result =
        probe_cpu_topology_at(put("cores", "physical id: 0\ncore id: 0\n\nphysical id: 0\ncore id: 1\n"));
    EXPECT_EQ(result.physical_cores, 2);
    EXPECT_EQ(result.logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, ReadsAFileLargerThanOneChunk) {
    std::vector<std::pair<int, int>> ids;
    // 4 packages × 64 cores × 2 threads gives 256 distinct pairs and 512 processor lines.
    for (int package = 0; package < 4; ++package)
        for (int core = 0; core < 64; ++core)
            for (int thread = 0; thread < 2; ++thread) ids.emplace_back(package, core);
    const CpuTopology result = probe_cpu_topology_at(put("big", blocks(ids)));
    EXPECT_EQ(result.physical_cores, 256);
    EXPECT_EQ(result.logical_threads, 512);
}

TEST_F(CpuinfoFile, IdPastTheRangeAcrossTheReadChunk) {
    const std::string text = id_past_64_bits_across_read_chunk();
    // The first ten digits start ten bytes before the first read's end, so the probe's own
    // chunking splits the number.
    ASSERT_EQ(text.find("1844674407"), read_chunk - 10);  // the split falls inside the digits
    const CpuTopology result = probe_cpu_topology_at(put("split-id", text));
    EXPECT_EQ(result.physical_cores, 1);
    EXPECT_EQ(result.logical_threads, 2);
}

// This machine's cpuinfo, where the driver reads it.
TEST(CpuinfoThisMachine, FindsAtLeastOneThread) {
    // The real machine varies, so only a floor of one thread is checked.
    EXPECT_GE(probe_cpu_topology_at(cpuinfo_path).logical_threads, 1);
}

const fs::path cpuinfo_corpus = fs::path(KELVO_SOURCE_DIR) / ".." / "shared" / "corpus" / "cpuinfo";

// The rows of the recorded corpus's index, each by column name; none without it.
std::vector<std::map<std::string, std::string>> corpus_rows() {
    // Each row maps column name to value. An absent index gives no rows, which the corpus tests
    // turn into a skip.
    return plain_cpuinfo::corpus_index_rows(cpuinfo_corpus / "index.tsv");
}

// Recorded cpuinfo texts of real machines, with the counts they must yield.
TEST(CpuinfoCorpus, RecordedMachines) {
    const auto rows = corpus_rows();
    if (rows.empty()) GTEST_SKIP() << "no recorded cpuinfo corpus at " << cpuinfo_corpus;
    // The first row must carry the columns used below, or every later lookup would be meaningless.
    ASSERT_TRUE(rows.front().count("file") && rows.front().count("cpuinfo_processor_lines") &&
                rows.front().count("cpuinfo_pairs_blank_line_blocks"));
    int checked = 0;
    for (const auto& row : rows) {
        // Rows without a pair count are not checked here.
        if (!row.count("cpuinfo_pairs_blank_line_blocks")) continue;
        const std::string& file = row.at("file");
        // Binary mode hands the recorded bytes to the parser as they are.
        std::ifstream in(cpuinfo_corpus / file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const CpuTopology result = parse_cpuinfo(in);
        EXPECT_EQ(result.logical_threads, std::stoi(row.at("cpuinfo_processor_lines"))) << file;
        EXPECT_EQ(result.physical_cores, std::stoi(row.at("cpuinfo_pairs_blank_line_blocks"))) << file;
        ++checked;
    }
    // This keeps an index with no checkable rows from passing without checking anything.
    EXPECT_GT(checked, 0);
}

// The report: what the text says of the processors beyond their count.

using Processors = std::vector<CpuProcessorReport>;
using Words = std::vector<std::string>;

// A processor with no number shows as "?", and ids are shown only when both are set. flags_seen is
// left out and is compared separately.
std::string shown(const CpuReport& r) {
    std::ostringstream out;
    out << "vendor '" << r.vendor << "', model '" << r.model_name << "', hypervisor " << r.hypervisor
        << ", flags";
    for (const std::string& word : r.flags) out << " " << word;
    out << ", features";
    for (const std::string& word : r.features) out << " " << word;
    out << ", processors";
    for (const CpuProcessorReport& p : r.processors) {
        out << " " << (p.processor ? std::to_string(*p.processor) : "?") << "(" << p.implementer << ","
            << p.part << ")";
        if (p.physical_id && p.core_id) out << "[" << *p.physical_id << ":" << *p.core_id << "]";
    }
    return out.str();
}

// What a report holds, worked out the plain way from the text's own lines.
CpuReport report_from_lines(const std::string& text) {
    // Lines go through plain_cpuinfo::for_each_entry with end_block as its block-end callback, and
    // end_block runs once more after the last line. Only the first vendor_id and model name are
    // kept. Flags and Features keep the words shared with every earlier line. Codes and ids
    // gathered in a block are applied to processors when the block ends.
    CpuReport expected;
    std::optional<std::set<std::string>> flags;
    std::optional<std::set<std::string>> features;
    std::size_t block_first = 0;
    std::optional<std::string> implementer;
    std::optional<std::string> part;
    bool vendor = false;
    bool model = false;
    int physical_id = -1;
    int core_id = -1;
    const auto end_block = [&] {
        // own is true when this block added processors. A block without them is a shared block
        // whose codes go to earlier processors.
        const bool own = block_first < expected.processors.size();
        for (std::size_t i = 0; i < expected.processors.size(); ++i) {
            CpuProcessorReport& p = expected.processors[i];
            // In its own block, a code reaches only the processors that block added. In a shared
            // block, it reaches only processors that still have neither code. So in "processor: 0,
            // CPU part: 0xd05" followed by a shared "0xd0a", processor 0 keeps 0xd05.
            if (own ? i < block_first : !p.implementer.empty() || !p.part.empty()) continue;
            if (implementer) p.implementer = *implementer;
            if (part) p.part = *part;
            // Ids are recorded only when both are set and non-negative. -1 means not read, so
            // "physical id: -1" also records nothing.
            if (own && physical_id >= 0 && core_id >= 0) {
                p.physical_id = physical_id;
                p.core_id = core_id;
            }
        }
        block_first = expected.processors.size();
        implementer.reset();
        part.reset();
        physical_id = -1;
        core_id = -1;
    };
    // Both stoi failures derive from std::logic_error, so an unparsable or out-of-range value
    // leaves the earlier id in place and the last parsable id wins.
    const auto read_id = [](const std::string& value, int& id) {
        try {
            id = std::stoi(value);
        } catch (const std::logic_error&) {
        }
    };
    using plain_cpuinfo::keep_shared;
    using plain_cpuinfo::words_of;
    plain_cpuinfo::for_each_entry(text, end_block,
                                  [&](const std::string& key, const std::string& value, const std::string&) {
                                      if (key == "processor") {
                                          // The entry is added before parsing, so "processor: x"
                                          // still counts as a processor, with no number.
                                          CpuProcessorReport& p = expected.processors.emplace_back();
                                          try {
                                              p.processor = std::stoi(value);
                                          } catch (const std::logic_error&) {
                                          }
                                      } else if (key == "physical id") {
                                          read_id(value, physical_id);
                                      } else if (key == "core id") {
                                          read_id(value, core_id);
                                      } else if (key == "vendor_id" && !vendor) {
                                          expected.vendor = value;
                                          vendor = true;
                                      } else if (key == "model name" && !model) {
                                          expected.model_name = value;
                                          model = true;
                                      } else if (key == "flags") {
                                          const std::set<std::string> words = words_of(value);
                                          // hypervisor is taken only from the first flags line,
                                          // because flags is still empty only then.
                                          if (!flags) expected.hypervisor = words.count("hypervisor") != 0;
                                          keep_shared(flags, words);
                                      } else if (key == "Features") {
                                          keep_shared(features, words_of(value));
                                      } else if (key == "CPU implementer") {
                                          implementer = value;
                                      } else if (key == "CPU part") {
                                          part = value;
                                      }
                                  });
    // The last block may end without a blank line, so its codes and ids are applied here.
    end_block();
    expected.flags_seen = flags.has_value();
    // Output follows x86_flag_words order, and words outside that list are dropped.
    for (const std::string_view word : x86_flag_words)
        if (flags && flags->count(std::string(word))) expected.flags.emplace_back(word);
    // Features likewise follow arm_feature_words order, not the order of the text.
    for (const std::string_view word : arm_feature_words)
        if (features && features->count(std::string(word))) expected.features.emplace_back(word);
    return expected;
}

// Passing &report makes the parser fill the report as it feeds. counts, when given, receives the
// same finish() result.
CpuReport report_in_chunks(const std::string& text, std::size_t chunk, CpuTopology* counts = nullptr) {
    CpuReport report;
    CpuinfoParser parser(&report);
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        parser.feed(text.data() + at, std::min(chunk, text.size() - at));
    }
    const CpuTopology topology = parser.finish();
    if (counts != nullptr) *counts = topology;
    return report;
}

struct ReportCase {
    const char* name;
    std::string text;
    CpuReport report;
};

CpuReport report_of(std::string vendor, std::string model, Words flags, Words features, bool hypervisor,
                    Processors processors) {
    CpuReport r;
    r.vendor = std::move(vendor);
    r.model_name = std::move(model);
    r.flags = std::move(flags);
    r.features = std::move(features);
    r.hypervisor = hypervisor;
    r.processors = std::move(processors);
    return r;
}

// These are lines between an Arm block's codes that the report must pass over.
const std::string arm_block =
    "BogoMIPS\t: 50.00\nCPU architecture: 8\nCPU variant\t: 0x1\nCPU revision\t: 1\n";
// This builds at least 3000 bytes of words that sit near real flag names but are not them, so the
// real "avx512f" that follows lands past many chunk boundaries. The lambda runs once at static
// initialisation.
const std::string filler_words = [] {
    std::string words;
    while (words.size() < 3000) words += "xsaveopt3 avx512x sse4 ";
    return words;
}();

const std::vector<ReportCase>& report_cases() {
    // Vendor and model are trimmed of outer blanks and "\r" but keep inner double spaces. A flags
    // line with no words leaves no shared flags. A shared Arm block after the processors names all
    // of them. Keys match only whole.
    static const std::vector<ReportCase> table = {
        {"empty_text", "", {}},
        {"first_vendor_and_model_trimmed",
         "processor\t: 0\nvendor_id\t:  GenuineIntel \r\nmodel name\t: Intel(R)  Xeon(R) \n\n"
         "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\n",
         report_of("GenuineIntel", "Intel(R)  Xeon(R)", {}, {}, false, {{0, "", ""}, {1, "", ""}})},
        {"flags_on_every_line_in_the_lists_order",
         "processor: 0\nflags\t: avx2 sse fpu hypervisor sse2\n\nprocessor: 1\nflags\t: lm fpu\tsse avx2 x\n",
         report_of("", "", {"fpu", "sse", "avx2"}, {}, true, {{0, "", ""}, {1, "", ""}})},
        {"hypervisor_from_the_first_line_only",
         "flags: fpu\n\nflags: fpu hypervisor\n\nflags: fpu hypervisor\n",
         report_of("", "", {"fpu"}, {}, false, {})},
        {"flags_are_whole_words", "flags: avx5 avx512 sse4 sse4_1x avx512fx xhypervisor fpu_ lm sse4_2\n",
         report_of("", "", {"lm", "sse4_2"}, {}, false, {})},
        {"no_flags_line_no_flags", "processor: 0\nvendor_id: GenuineIntel\n",
         report_of("GenuineIntel", "", {}, {}, false, {{0, "", ""}})},
        {"empty_flags_line_shares_nothing", "flags: fpu sse\n\nflags:\n", {}},
        {"arm_blocks_name_their_cores",
         "processor\t: 0\nFeatures\t: fp asimd sve i8mm asimddp\nCPU implementer\t: 0x41\n" + arm_block +
             "CPU part\t: 0xd87\n\nprocessor\t: 1\nFeatures\t: fp asimd asimddp sve2 sve\nCPU implementer\t: "
             "0x41\n" +
             arm_block + "CPU part\t: 0xd85\n",
         report_of("", "", {}, {"asimd", "asimddp", "sve"}, false,
                   {{0, "0x41", "0xd87"}, {1, "0x41", "0xd85"}})},
        {"arm_shared_block_after_the_processors",
         "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 1694.10\n\nprocessor\t: 1\n"
         "BogoMIPS\t: 1694.10\n\nFeatures\t: swp half neon vfpv4 \nCPU implementer\t: 0x41\nCPU part\t: "
         "0xc0f\n\n"
         "Hardware\t: SAMSUNG EXYNOS5\n",
         report_of("", "", {}, {}, false, {{0, "0x41", "0xc0f"}, {1, "0x41", "0xc0f"}})},
        {"shared_block_leaves_named_processors",
         "processor: 0\nCPU part: 0xd05\n\nprocessor: 1\n\nCPU implementer: 0x41\nCPU part: 0xd0a\n",
         report_of("", "", {}, {}, false, {{0, "", "0xd05"}, {1, "0x41", "0xd0a"}})},
        {"later_line_of_a_block_wins", "processor: 0\nCPU part: 0xd05\nCPU part: 0xd0a\n",
         report_of("", "", {}, {}, false, {{0, "", "0xd0a"}})},
        {"processor_without_a_number", "processor: x\n\nprocessor: +7\n\nprocessor: 99999999999\n",
         report_of("", "", {}, {}, false, {{std::nullopt, "", ""}, {7, "", ""}, {std::nullopt, "", ""}})},
        {"keys_match_whole",
         "vendor_id2: x\nmodel\t\t: 85\nModel name: x\nflags2: avx\nvmx flags: lm\nfeatures: asimd\n"
         "CPU partition: 1\nCPU implementer 0x41\n",
         {}},
        {"keys_trimmed", "  vendor_id \t: v\n\tflags\t \t: lm\n", report_of("v", "", {"lm"}, {}, false, {})},
        {"long_flags_line_read_across_chunks", "flags\t: " + filler_words + "avx512f\n",
         report_of("", "", {"avx512f"}, {}, false, {})},
        // Past the limit a line says nothing to the report; the counts still read it.
        {"line_past_the_limit_says_nothing",
         "model name: " + std::string(cpu_report_line_limit, 'x') + "\nmodel name: M\nflags: avx2 " +
             std::string(cpu_report_line_limit, ' ') +
             "\nflags: fpu avx2\nprocessor:" + std::string(cpu_report_line_limit, ' ') + "7\n",
         report_of("", "M", {"fpu", "avx2"}, {}, false, {{7, "", ""}})},
    };
    return table;
}

class CpuinfoReport : public testing::TestWithParam<ReportCase> {};

TEST_P(CpuinfoReport, RecordsTheSameWhateverTheChunking) {
    const ReportCase& c = GetParam();
    std::istringstream in(c.text);
    CpuReport whole;
    // The counts from the run that fills a report must equal those of a plain run without one.
    const CpuTopology counts = parse_cpuinfo(in, &whole);
    EXPECT_EQ(shown(whole), shown(c.report));
    // A chunk one byte longer than the text gives a single feed.
    const CpuTopology plain = parse_in_chunks(c.text, c.text.size() + 1);
    EXPECT_EQ(counts.physical_cores, plain.physical_cores);
    EXPECT_EQ(counts.logical_threads, plain.logical_threads);
    for (const std::size_t chunk : std::initializer_list<std::size_t>{1, 2, 7, 13, 63, 64, 65, 100, 4096}) {
        EXPECT_EQ(shown(report_in_chunks(c.text, chunk)), shown(c.report)) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CpuinfoReport, testing::ValuesIn(report_cases()), CaseName());

// Every recorded text: the report that its own lines give, whatever the
// chunking, with the counts of the plain parse.
TEST(CpuinfoCorpus, ReportsOfRecordedMachines) {
    const auto rows = corpus_rows();
    if (rows.empty()) GTEST_SKIP() << "no recorded cpuinfo corpus at " << cpuinfo_corpus;
    int with_flags = 0;
    int with_features = 0;
    int with_parts = 0;
    for (const auto& row : rows) {
        const std::string& file = row.at("file");
        std::ifstream in(cpuinfo_corpus / file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        const CpuReport expected = report_from_lines(text.str());
        // Three split sizes are tried, plus size + 1, which feeds the whole text at once.
        for (const std::size_t chunk :
             {std::size_t{7}, std::size_t{64}, std::size_t{4096}, text.str().size() + 1}) {
            CpuTopology counts;
            const CpuReport chunked = report_in_chunks(text.str(), chunk, &counts);
            EXPECT_EQ(shown(chunked), shown(expected)) << file << ", chunk " << chunk;
            // flags_seen is not part of shown(), so it is checked separately.
            EXPECT_EQ(chunked.flags_seen, expected.flags_seen) << file << ", chunk " << chunk;
            const CpuTopology plain = parse_in_chunks(text.str(), chunk);
            EXPECT_EQ(counts.physical_cores, plain.physical_cores) << file;
            EXPECT_EQ(counts.logical_threads, plain.logical_threads) << file;
        }
        with_flags += !expected.flags.empty();
        with_features += !expected.features.empty();
        // A processor counts as having a code once its part is non-empty.
        with_parts += std::any_of(expected.processors.begin(), expected.processors.end(),
                                  [](const CpuProcessorReport& p) { return !p.part.empty(); });
    }
    // The corpus holds every kind of line the report reads.
    EXPECT_GT(with_flags, 0);
    EXPECT_GT(with_features, 0);
    EXPECT_GT(with_parts, 0);
}

TEST_F(CpuinfoFile, DriverFillsTheCpuReportWhenGivenOne) {
    const fs::path cpuinfo = put("arm",
                                 "processor\t: 0\nFeatures\t: fp asimd sve\nCPU implementer\t: 0x41\n"
                                 "CPU part\t: 0xd0c\n\nprocessor\t: 1\nFeatures\t: fp asimd\n"
                                 "CPU implementer\t: 0x41\nCPU part\t: 0xd0c\n");
    const MachineRoot root = machine_tree(dir / "root", cpuinfo);
    ProbeReport report;
    // A stale value shows that the driver overwrites the report rather than adding to it.
    report.cpu.vendor = "left from before";
    const HwFacts rich = fill_hw_facts_from(root, &report);
    EXPECT_EQ(shown(report.cpu),
              shown(report_of("", "", {}, {"asimd"}, false, {{0, "0x41", "0xd0c"}, {1, "0x41", "0xd0c"}})));
    const HwFacts plain = fill_hw_facts_from(root);
    // Filling a report must not change the counts that the plain driver call gives.
    EXPECT_EQ(rich.physical_cores, plain.physical_cores);
    EXPECT_EQ(rich.logical_threads, plain.logical_threads);
    EXPECT_EQ(rich.logical_threads, 2);

    // With no cpuinfo, the same report comes back empty, stale fields included.
    fill_hw_facts_from(machine_tree(dir / "root", dir / "absent"), &report);
    EXPECT_EQ(shown(report.cpu), shown(CpuReport{}));
}

// NVIDIA GB10: ten Cortex-X925 and ten Cortex-A725 interleaved by fives, told
// apart by their CPU part alone.
TEST(CpuinfoCorpus, CorePartsGroupTheKindsOfCores) {
    const fs::path file = cpuinfo_corpus / "hwloc-nvidia-dgx-gb10.txt";
    if (!fs::exists(file)) GTEST_SKIP() << "no recorded text at " << file;
    CpuReport report;
    probe_cpu_topology_at(file, &report);
    std::map<std::pair<std::string, std::string>, std::vector<int>> kinds;
    for (const CpuProcessorReport& p : report.processors) {
        ASSERT_TRUE(p.processor);
        // Processors are grouped by their (implementer, part) pair. Each processor must carry a
        // number, or the grouping cannot be compared.
        kinds[{p.implementer, p.part}].push_back(*p.processor);
    }
    const std::map<std::pair<std::string, std::string>, std::vector<int>> expected = {
        {{"0x41", "0xd85"}, {5, 6, 7, 8, 9, 15, 16, 17, 18, 19}},
        {{"0x41", "0xd87"}, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}},
    };
    EXPECT_EQ(kinds, expected);
}

// Cpu lists as the kernel writes them in /sys/devices/system/cpu, and what is none.
struct ListCase {
    const char* name;
    std::string text;
    // nullopt means the text is not a CPU list at all, while an empty vector is a valid list of no
    // CPUs.
    std::optional<std::vector<CpuRange>> ranges;
};

using Ranges = std::vector<CpuRange>;

const std::vector<ListCase>& list_cases() {
    // A valid list is returned sorted with adjacent and overlapping ranges merged, so
    // "0-1,2-3,5,4" gives {0,5}. Anything else fails as a whole: values past INT32_MAX, descending
    // ranges, stray commas, blanks, signs, stride syntax, hex and NUL bytes.
    static const std::vector<ListCase> table = {
        {"one_cpu", "0\n", Ranges{{0, 0}}},
        {"range_and_single", "0-3,8\n", Ranges{{0, 3}, {8, 8}}},
        {"two_ranges", "0-3,8-11\n", Ranges{{0, 3}, {8, 11}}},
        {"empty_list_of_no_cpu", "\n", Ranges{}},
        {"empty_text", "", Ranges{}},
        {"without_line_feed", "4-5", Ranges{{4, 5}}},
        {"same_cpus_one_form", "1,0", Ranges{{0, 1}}},
        {"adjacent_ranges_merge", "0-1,2-3,5,4", Ranges{{0, 5}}},
        {"overlapping_ranges_merge", "0-7,2-3,6-9", Ranges{{0, 9}}},
        {"largest_cpu_number", "2147483646-2147483647", Ranges{{2147483646, 2147483647}}},
        {"cpu_number_past_32_bits", "2147483648", std::nullopt},
        {"digits_without_bound", "184467440737095516160", std::nullopt},
        {"descending_range", "3-1", std::nullopt},
        {"trailing_comma", "0-3,", std::nullopt},
        {"leading_comma", ",0", std::nullopt},
        {"open_range", "0-", std::nullopt},
        {"blank_inside", "0, 1", std::nullopt},
        {"sign", "-1", std::nullopt},
        {"stride_is_boot_syntax_only", "0-7:2/4", std::nullopt},
        {"hex_mask_is_no_list", "ff", std::nullopt},
        {"nul_byte",
         "0\0"
         "1"s,
         std::nullopt},
    };
    return table;
}

class CpuList : public testing::TestWithParam<ListCase> {};

TEST_P(CpuList, ParsesTheKernelsForm) {
    const ListCase& c = GetParam();
    const std::optional<Ranges> ranges = parse_cpu_list(c.text);
    // has_value is asserted first, so that the dereferences below are never made on a list the
    // parser rejected.
    ASSERT_EQ(ranges.has_value(), c.ranges.has_value());
    if (ranges && c.ranges) {
        EXPECT_EQ(*ranges, *c.ranges);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CpuList, testing::ValuesIn(list_cases()), CaseName());

// A topology tree in the shape of /sys/devices/system/cpu: the online list
// (none when null) and, for each CPU that has one, its core list's text.
struct Tree {
    // A null online leaves the online file unwritten.
    const char* online;
    std::map<int, std::string> lists;
    // attribute defaults to core_cpus_list, and a case can set thread_siblings_list instead.
    const char* attribute = "core_cpus_list";
};

// Cores of `threads` CPUs each, numbered in order from 0.
std::map<int, std::string> cores_of(int cores, int threads) {
    // Every CPU of a core gets the same list text. For example, cores_of(2, 2) gives CPUs 0 and 1
    // "0-1\n" and CPUs 2 and 3 "2-3\n".
    std::map<int, std::string> lists;
    for (int core = 0; core < cores; ++core) {
        const int low = core * threads;
        const std::string list = threads == 1 ? std::to_string(low)
                                              : std::to_string(low) + "-" + std::to_string(low + threads - 1);
        for (int cpu = low; cpu < low + threads; ++cpu) lists[cpu] = list + "\n";
    }
    return lists;
}

void write_tree(const fs::path& dir, const Tree& tree) {
    fs::create_directories(dir);
    if (tree.online != nullptr) write_file(dir / "online", tree.online);
    for (const auto& [cpu, list] : tree.lists) {
        // Each list goes to cpuN/topology/<attribute>. CPUs missing from the map get no topology
        // folder.
        write_file(dir / ("cpu" + std::to_string(cpu)) / "topology" / tree.attribute, list);
    }
}

// The map is taken by value, so the shared base built by cores_of is left unchanged.
std::map<int, std::string> with(std::map<int, std::string> lists, int cpu, std::string list) {
    lists[cpu] = std::move(list);
    return lists;
}

std::map<int, std::string> without(std::map<int, std::string> lists, int cpu) {
    lists.erase(cpu);
    return lists;
}

struct TreeCase {
    const char* name;
    Tree tree;
    std::int32_t cores;
};

const std::vector<TreeCase>& tree_cases() {
    // Cores are the distinct core lists of online CPUs, with the same set written two ways
    // counting once. Any missing, empty, unparsable or over-long list, or a missing or bad online
    // list, makes the whole count 0.
    static const std::vector<TreeCase> table = {
        {"one_thread_per_core", {"0-7\n", cores_of(8, 1)}, 8},
        {"two_threads_per_core", {"0-7\n", cores_of(4, 2)}, 4},
        {"four_threads_per_core", {"0-15\n", cores_of(4, 4)}, 4},
        {"siblings_apart_in_numbering",
         {"0-3\n", {{0, "0,2\n"}, {1, "1,3\n"}, {2, "0,2\n"}, {3, "1,3\n"}}},
         2},
        {"older_kernel_thread_siblings_only", {"0-7\n", cores_of(4, 2), "thread_siblings_list"}, 4},
        {"offline_cpus_have_no_topology", {"0-3,6-7\n", without(without(cores_of(8, 1), 4), 5)}, 6},
        {"offline_sibling_leaves_its_core", {"0-2\n", {{0, "0-1\n"}, {1, "0-1\n"}, {2, "2\n"}}}, 2},
        {"same_core_written_two_ways", {"0-1\n", {{0, "0-1\n"}, {1, "1,0\n"}}}, 1},
        {"single_cpu", {"0\n", cores_of(1, 1)}, 1},
        {"no_online_list", {nullptr, cores_of(4, 1)}, 0},
        {"online_list_unparsable", {"0-3 junk\n", cores_of(4, 1)}, 0},
        {"online_list_empty", {"\n", cores_of(4, 1)}, 0},
        {"online_cpu_without_topology", {"0-3\n", without(cores_of(4, 1), 2)}, 0},
        {"core_list_unparsable", {"0-3\n", with(cores_of(4, 1), 3, "3-\n")}, 0},
        {"core_list_empty", {"0-3\n", with(cores_of(4, 1), 3, "\n")}, 0},
        {"core_list_too_long", {"0-1\n", with(cores_of(2, 1), 1, std::string(8192, '1'))}, 0},
        // Each CPU number tried is one failed open: a list far larger than the
        // tree ends at its first missing CPU.
        {"online_range_past_the_tree", {"0-2147483647\n", cores_of(4, 1)}, 0},
    };
    return table;
}

class TopologyTree : public TempDir, public testing::WithParamInterface<TreeCase> {
protected:
    TopologyTree() : TempDir("topology") {}
};

TEST_P(TopologyTree, CountsTheDistinctCoreLists) {
    const TreeCase& c = GetParam();
    write_tree(dir, c.tree);
    // write_tree writes into the fixture's fresh dir, so cases do not see each other's files.
    EXPECT_EQ(count_cores_from_topology(dir), c.cores);
}

INSTANTIATE_TEST_SUITE_P(Trees, TopologyTree, testing::ValuesIn(tree_cases()), CaseName());

// Topology trees and the driver, in a folder of files like the cpuinfo tests'.
using TopologyFiles = CpuinfoFile;

TEST_F(TopologyFiles, CoreCpusListWinsOverThreadSiblings) {
    // Both attributes name the same sets on a real kernel; core_cpus_list is
    // the one the kernel keeps, thread_siblings_list its older name.
    write_tree(dir / "cpu", {"0-3\n", cores_of(4, 1)});
    // The second tree adds thread_siblings_list files beside the first tree's core_cpus_list
    // files. These give 2 cores where core_cpus_list gives 4, so the expected 4 shows which one is
    // read.
    write_tree(dir / "cpu", {"0-3\n", cores_of(2, 2), "thread_siblings_list"});
    EXPECT_EQ(count_cores_from_topology(dir / "cpu"), 4);
}

TEST_F(TopologyFiles, NoTreeOrAFifoCountsNothing) {
    EXPECT_EQ(count_cores_from_topology(dir / "absent"), 0);
    write_tree(dir / "cpu", {nullptr, cores_of(2, 1)});
    // A FIFO with no writer would block a plain open. Returning 0 shows the counter does not wait
    // on it.
    ASSERT_EQ(::mkfifo((dir / "cpu" / "online").c_str(), 0600), 0);
    EXPECT_EQ(count_cores_from_topology(dir / "cpu"), 0);  // and does not wait for a writer
    fs::remove(dir / "cpu" / "online");
    std::ofstream(dir / "cpu" / "online") << "0-1\n";
    fs::remove(dir / "cpu" / "cpu1" / "topology" / "core_cpus_list");
    // This time the online list is valid, and one CPU's core list is a FIFO, which must also give
    // 0 without blocking.
    ASSERT_EQ(::mkfifo((dir / "cpu" / "cpu1" / "topology" / "core_cpus_list").c_str(), 0600), 0);
    EXPECT_EQ(count_cores_from_topology(dir / "cpu"), 0);
}

// The recorded Arm machines: their cpuinfo texts name no core, so the count
// comes from a topology tree of the same machine's shape, built here from the
// index's true counts. Through the driver, that is the count on aarch64; the
// x86-64 build keeps the cpuinfo count and reads no tree.
TEST_F(TopologyFiles, RecordedArmMachinesCountCoresFromTheirTopology) {
    const auto rows = corpus_rows();
    if (rows.empty()) GTEST_SKIP() << "no recorded cpuinfo corpus at " << cpuinfo_corpus;
    int checked = 0;
    for (const auto& row : rows) {
        const std::string arch = row.count("arch") ? row.at("arch") : "";
        const bool arm = arch == "aarch64" || arch == "arm64";
        // Only Arm rows with a known core count are used. Other rows are skipped.
        if (!arm || row.count("truth_cores") == 0 || row.at("truth_cores").empty()) continue;
        const std::string& file = row.at("file");
        const int threads = std::stoi(row.at("truth_threads"));
        const int cores = std::stoi(row.at("truth_cores"));
        // Each core gets threads / cores CPUs, so the thread count must divide evenly.
        ASSERT_EQ(threads % cores, 0) << file;
        const fs::path tree = dir / file;
        const std::string online = "0-" + std::to_string(threads - 1) + "\n";
        // online is a local string, so its c_str() stays valid for as long as write_tree uses it.
        write_tree(tree, {online.c_str(), cores_of(cores, threads / cores)});

        const CpuTopology cpuinfo = probe_cpu_topology_at(cpuinfo_corpus / file);
        EXPECT_EQ(cpuinfo.physical_cores, 0) << file;
        EXPECT_EQ(cpuinfo.logical_threads, threads) << file;
        EXPECT_EQ(count_cores_from_topology(tree), cores) << file;
        const HwFacts facts = fill_hw_facts_from(machine_tree(dir / "root", cpuinfo_corpus / file, {}, tree));
        // cores_from_topology tells whether this build's driver reads the tree. Without it the
        // driver keeps cpuinfo's count of 0.
        EXPECT_EQ(facts.physical_cores, cores_from_topology ? cores : 0) << file;
        EXPECT_EQ(facts.logical_threads, threads) << file;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(TopologyFiles, DriverTakesTheTreeOnlyWhenCpuinfoNamesNoCore) {
    write_tree(dir / "cpu", {"0-7\n", cores_of(8, 1)});
    const fs::path with_ids = put("with-ids", blocks({{0, 0}, {0, 0}, {0, 1}, {0, 1}}));
    const fs::path without_ids =
        put("without-ids", "processor: 0\n\nprocessor: 1\n\nprocessor: 2\n\nprocessor: 3\n");
    const auto cores = [&](const fs::path& cpuinfo, const fs::path& cpu_dir) {
        // machine_tree's last argument is the CPU tree folder, and an empty path gives it none.
        return fill_hw_facts_from(machine_tree(dir / "root", cpuinfo, {}, cpu_dir)).physical_cores;
    };
    const fs::path tree = dir / "cpu";
    const fs::path absent = dir / "absent";
    // cpuinfo names two cores, so the tree's eight are not used.
    EXPECT_EQ(cores(with_ids, tree), 2);
    EXPECT_EQ(cores(without_ids, tree), cores_from_topology ? 8 : 0);
    EXPECT_EQ(cores(without_ids, absent), 0);  // then the thread count decides the CPU cap
    // An empty tree path behaves like an absent one: no cores.
    EXPECT_EQ(cores(without_ids, {}), 0);
}

}  // namespace
