/*
 * Checks the cpuinfo parser, which counts logical threads as "processor" lines and physical cores
 * as distinct (physical id, core id) pairs, one pair per block of lines ended by an empty line or
 * the end of text. A table of texts covers key matching, block boundaries and number parsing, and
 * each text is parsed whole from a stream and again through CpuinfoParser fed in chunks of many
 * sizes, which must agree. File tests run probe_cpu_topology_at on written files, a missing path
 * and non-regular files, where threads fall back to hardware concurrency, and a recorded corpus is
 * checked against the counts in its index.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "probe/cpu_topology.hpp"
#include "tests/native/case_name.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// n blocks of "processor", "physical id", "core id", each ended by a blank line.
std::string blocks(const std::vector<std::pair<int, int>>& ids, bool final_blank = true) {
    // Each block also carries vendor_id, siblings and flags lines that must not affect the counts;
    // processor numbers run from 0 whatever the ids.
    std::string text;
    int processor = 0;
    for (const auto& [package, core] : ids) {
        text += "processor\t: " + std::to_string(processor++) + "\n";
        text += "vendor_id\t: GenuineIntel\n";
        text += "physical id\t: " + std::to_string(package) + "\n";
        text += "siblings\t: 2\n";
        text += "core id\t\t: " + std::to_string(core) + "\n";
        text += "flags\t\t: fpu vme de pse tsc msr pae mce\n";
        text += "\n";
    }
    // Drops the last line feed, so the final block ends after its flags line with no empty line
    // behind it and must still be counted at the end of text.
    if (!final_blank && !text.empty()) text.pop_back();
    return text;
}

constexpr std::size_t read_chunk = 64 * 1024;  // what parse_cpuinfo and the file probe read at once

// A core id of 2 to the 64th plus 1 whose digits straddle the first read
// chunk's end: ten digits before it, ten after. Counted right, one core and
// two threads; a magnitude that wraps instead reads it as core 1.
std::string id_past_64_bits_across_read_chunk() {
    // The first block gives pair (0, 0); the second has core id 0 followed by the oversized id.
    const std::string first = "processor: 0\nphysical id: 0\ncore id: 0\n\n";
    const std::string head = "processor: 1\nphysical id: 0\ncore id: 0\ncore id: ";
    const std::string digits = "18446744073709551617";
    // The filler length makes the first block, the "flags: " line (seven characters plus its line
    // feed) and the head add up to read_chunk minus ten, so the twenty digits start ten bytes
    // before the chunk's end.
    std::string text = first + "flags: " + std::string(read_chunk - first.size() - 8 - head.size() - 10, 'x') + "\n";
    text += head + digits + "\n";
    return text;
}

// One table row: a test name, a cpuinfo text and the physical_cores and logical_threads it must
// yield.
struct Case {
    const char* name;
    std::string text;
    std::int32_t cores;
    std::int32_t threads;
};

// Built once on first call and returned by reference for ValuesIn. Worked case: in int32_limits
// only the first block (2147483647, 0) and the last count, the last because -2147483649 is out of
// range and keeps nothing until 42 with leading zeros gives (1, 42); 2147483648, the 23-digit id
// and a negative core id add nothing, giving 2.
const std::vector<Case>& cases() {
    // The "s" suffix on texts with NUL bytes keeps the whole literal; without it the string would
    // stop at the first NUL. Worked case: core_ids_of_20_and_more_digits leaves only (0, 0),
    // written twice, and (0, 5), because each id of 20 or more digits is dropped and the earlier
    // id stays, and a block whose only core id is dropped adds nothing.
    static const std::vector<Case> table = {
        {"empty_text", "", 0, 0},
        {"two_threads_per_core", blocks({{0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 3}}), 4, 8},
        {"two_packages_same_core_ids", blocks({{0, 0}, {0, 1}, {1, 0}, {1, 1}}), 4, 4},
        {"last_block_without_blank_line", blocks({{0, 0}, {0, 1}, {0, 2}}, false), 3, 3},
        {"last_line_without_line_feed", "processor: 0\nphysical id: 0\ncore id: 5", 1, 1},
        {"no_physical_id", "processor: 0\ncore id: 0\n\nprocessor: 1\ncore id: 1\n", 0, 2},
        {"no_core_id", "processor: 0\nphysical id: 0\n\nprocessor: 1\nphysical id: 0\n", 0, 2},
        {"block_missing_one_id_adds_nothing",
         "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\n\n"
         "processor: 2\nphysical id: 0\ncore id: 2\n",
         2, 3},
        {"unparsable_ids", "processor: 0\nphysical id: x\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: \n", 0, 2},
        {"last_parsable_id_wins",
         "physical id: 0\ncore id: 1\ncore id: 2\ncore id: junk\n\nphysical id: 0\ncore id: 2\n", 1, 0},
        {"ids_do_not_carry_over_blank_line", "physical id: 0\ncore id: 0\n\ncore id: 1\n\nphysical id: 1\n", 1, 0},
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
        {"leading_number_of_value", "physical id: 12abc\ncore id: 7 8\n\nphysical id: 12\ncore id: 7\n", 1, 0},
        {"signs_and_blanks_as_stoi", "physical id: +4\ncore id: \v\f 09\n\nphysical id: 4\ncore id: 9\n", 1, 0},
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
         "physical id: \0" "5\ncore id: 1\n\nphysical id: 6\0" "7\ncore id: 1\n"s, 1, 0},
        {"hex_is_not_decimal", "physical id: 0x10\ncore id: 0\n\nphysical id: 0\ncore id: 0\n", 1, 0},
        {"no_line_feed_at_all", "processor: 0 physical id: 0 core id: 0", 0, 1},
        {"binary_bytes",
         "\xff\xfe\x00\x01processor:\n\x80\x81:\x00\n\nprocessor\x00: 1\nprocessor:\xff\n"s, 0, 1},
        {"long_key_with_trailing_blanks", "processor" + std::string(5000, ' ') + ":\n", 0, 1},
        {"long_key_not_matching", std::string(5000, 'p') + "processor:\n", 0, 0},
        {"long_value_keeps_leading_number", "physical id: 1" + std::string(100000, '9') + "\ncore id: 0\n"
                                             "physical id: 2 " + std::string(100000, 'x') + "\n", 1, 0},
    };
    return table;
}

// Feeds consecutive slices of the text, the last one possibly shorter, then finish closes the
// final block; an empty text feeds nothing at all.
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
    // The whole-stream parse is checked against the table first, then every chunked parse must
    // give the same counts.
    const CpuTopology whole = parse_cpuinfo(in);
    EXPECT_EQ(whole.physical_cores, c.cores);
    EXPECT_EQ(whole.logical_threads, c.threads);
    // Every chunk boundary must fall somewhere harmless: byte by byte, odd sizes,
    // and sizes around the 64-byte blocks in which whole lines are scanned.
    for (const std::size_t chunk : {1, 2, 7, 13, 63, 64, 65, 100, 4096}) {
        const CpuTopology split = parse_in_chunks(c.text, chunk);
        EXPECT_EQ(split.physical_cores, c.cores) << "chunk " << chunk;
        EXPECT_EQ(split.logical_threads, c.threads) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Cpuinfo, testing::ValuesIn(cases()), CaseName());

class CpuinfoFile : public testing::Test {
protected:
    // Each run gets its own directory, named by the process id, created before and removed after
    // each test.
    fs::path dir = fs::temp_directory_path() / ("kelvo-cpuinfo-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode writes the text byte for byte, so no line-ending translation alters what the
    // parser sees.
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The fallback thread count, read from hardware_concurrency once when the test program starts.
const std::int32_t hardware_threads = static_cast<std::int32_t>(std::thread::hardware_concurrency());

TEST_F(CpuinfoFile, MissingFileFallsBackToHardwareConcurrency) {
    // A path that does not exist gives no cores and the fallback thread count.
    const CpuTopology result = probe_cpu_topology_at(dir / "absent");
    EXPECT_EQ(result.physical_cores, 0);
    EXPECT_EQ(result.logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, NonRegularFileIsNotRead) {
    // A directory and an endless character device are both rejected before reading, so the
    // fallback applies to each.
    EXPECT_EQ(probe_cpu_topology_at(dir).logical_threads, hardware_threads);
    EXPECT_EQ(probe_cpu_topology_at("/dev/zero").logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, NoProcessorLineFallsBackButCoresStillCount) {
    // With no processor line the thread count would be 0, so it falls back, while the pairs (0, 0)
    // and (0, 1) still give two cores.
    const CpuTopology result = probe_cpu_topology_at(write("cores", "physical id: 0\ncore id: 0\n\nphysical id: 0\ncore id: 1\n"));
    EXPECT_EQ(result.physical_cores, 2);
    EXPECT_EQ(result.logical_threads, hardware_threads);
}

TEST_F(CpuinfoFile, ReadsAFileLargerThanOneChunk) {
    // Four packages of 64 cores with two threads each: 512 blocks over 256 distinct pairs, each
    // pair written twice in a row.
    std::vector<std::pair<int, int>> ids;
    for (int package = 0; package < 4; ++package)
        for (int core = 0; core < 64; ++core)
            for (int thread = 0; thread < 2; ++thread) ids.emplace_back(package, core);
    const CpuTopology result = probe_cpu_topology_at(write("big", blocks(ids)));
    EXPECT_EQ(result.physical_cores, 256);
    EXPECT_EQ(result.logical_threads, 512);
}

TEST_F(CpuinfoFile, IdPastTheRangeAcrossTheReadChunk) {
    const std::string text = id_past_64_bits_across_read_chunk();
    // The first ten digits must start exactly ten bytes before read_chunk, or the file would not
    // split the number where intended.
    ASSERT_EQ(text.find("1844674407"), read_chunk - 10);  // the split falls inside the digits
    const CpuTopology result = probe_cpu_topology_at(write("split-id", text));
    // Read through the file probe, the id that overflows 64 bits is dropped and the earlier core
    // id 0 stays, so both blocks give (0, 0).
    EXPECT_EQ(result.physical_cores, 1);
    EXPECT_EQ(result.logical_threads, 2);
}

TEST(CpuinfoThisMachine, FindsAtLeastOneThread) {
    // Probes the default path of the machine running the tests; only a lower bound can be checked.
    EXPECT_GE(probe_cpu_topology().logical_threads, 1);
}

// Recorded cpuinfo texts of real machines, with the counts they must yield.
TEST(CpuinfoCorpus, RecordedMachines) {
    // The index is a tab-separated table whose header names the columns; columns are looked up by
    // name, so their order may change.
    const fs::path corpus = fs::path(KELVO_SOURCE_DIR) / ".." / "shared" / "corpus" / "cpuinfo";
    std::ifstream index(corpus / "index.tsv");
    if (!index) GTEST_SKIP() << "no recorded cpuinfo corpus at " << corpus;
    std::string line;
    std::getline(index, line);
    std::map<std::string, std::size_t> column;
    {
        std::istringstream header(line);
        std::string name;
        for (std::size_t i = 0; std::getline(header, name, '\t'); ++i) column[name] = i;
    }
    // The three columns this test reads must exist; std::map::operator[] below would otherwise
    // insert a zero index for a missing name.
    ASSERT_TRUE(column.count("file") && column.count("cpuinfo_processor_lines") &&
                column.count("cpuinfo_pairs_blank_line_blocks"));
    int checked = 0;
    while (std::getline(index, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        std::string field;
        while (std::getline(row, field, '\t')) fields.push_back(field);
        // Rows too short to hold the core column are skipped rather than failed.
        if (fields.size() <= column["cpuinfo_pairs_blank_line_blocks"]) continue;
        const std::string file = fields[column["file"]];
        std::ifstream in(corpus / file, std::ios::binary);
        // Each listed file must open; a missing one stops the test.
        ASSERT_TRUE(in) << file;
        const CpuTopology result = parse_cpuinfo(in);
        // Threads must equal the index's count of processor lines and cores its count of pairs
        // over blank-line blocks, both converted with std::stoi.
        EXPECT_EQ(result.logical_threads, std::stoi(fields[column["cpuinfo_processor_lines"]])) << file;
        EXPECT_EQ(result.physical_cores, std::stoi(fields[column["cpuinfo_pairs_blank_line_blocks"]])) << file;
        ++checked;
    }
    // At least one row must have been compared, so an index of only short rows or a bare header
    // fails.
    EXPECT_GT(checked, 0);
}

}  // namespace
