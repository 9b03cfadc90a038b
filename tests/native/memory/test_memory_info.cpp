/*
 * Tests the memory probes, from single parsers to whole probes run over a temporary machine tree.
 * Text parsers run as parameterised cases: each TextCase pairs an input with the expected byte
 * count, or with nullopt where the parser must reject it. The MemoryBlocks tests cover the helpers
 * for the block directory: hexadecimal block size, block directory names and the block count times
 * size. MachineTree writes files at machine paths under its temporary directory and passes that
 * directory as the root, so each probe reads them as if they were the real ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "probe/memory/memory_info.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// One GiB, 2^30 bytes, the unit in which most expected totals are written.
constexpr std::uint64_t gib = 1ULL << 30;
// The largest figure that still fits, used as the boundary in overflow cases.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// An empty optional in value means the parser must report no figure for that text.
struct TextCase {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> value;
};

// ---- /proc/meminfo ------------------------------------------------------------

constexpr const char* meminfo_head =
    "MemTotal:       24681208 kB\n"
    "MemFree:         9530684 kB\n";
// Lines written after MemAvailable, so that the key is neither the first nor the last line of the
// file.
constexpr const char* meminfo_tail =
    "Buffers:          355924 kB\n"
    "Cached:          6823556 kB\n"
    "HugePages_Total:       0\n";

// An empty line yields a plausible meminfo that has no MemAvailable at all.
std::string meminfo_with(const std::string& line) { return meminfo_head + line + meminfo_tail; }

// The value is given in kB and must come back as bytes, multiplied by 1024. The key must start the
// line and end at the colon, only its first line counts, and the unit must be exactly kB.
// 18014398509481983 is 2^54 - 1, and times 1024 gives 2^64 - 1024, which fits; one more kB makes
// exactly 2^64, which overflows.
const std::vector<TextCase> meminfo_cases = {
    {"kernel_layout", meminfo_with("MemAvailable:   16008696 kB\n"), 16008696ULL * 1024},
    {"without_memavailable", meminfo_with(""), std::nullopt},
    {"first_line_of_the_file", "MemAvailable: 1 kB\nMemTotal: 2 kB\n", 1024},
    {"last_line_without_line_feed", std::string(meminfo_head) + "MemAvailable: 4 kB", 4096},
    {"tab_and_carriage_return", meminfo_with("MemAvailable:\t8 kB\r\n"), 8192},
    {"zero", meminfo_with("MemAvailable:          0 kB\n"), 0},
    {"first_of_two_lines", meminfo_with("MemAvailable: 1 kB\nMemAvailable: 2 kB\n"), 1024},
    {"no_unit", meminfo_with("MemAvailable:   16008696\n"), std::nullopt},
    {"other_unit", meminfo_with("MemAvailable:   16008696 MB\n"), std::nullopt},
    {"unit_only", meminfo_with("MemAvailable: kB\n"), std::nullopt},
    {"garbled_digits", meminfo_with("MemAvailable:   160o8696 kB\n"), std::nullopt},
    {"negative", meminfo_with("MemAvailable:   -5 kB\n"), std::nullopt},
    {"two_numbers", meminfo_with("MemAvailable:   1 2 kB\n"), std::nullopt},
    {"key_not_at_line_start", meminfo_with(" MemAvailable: 1 kB\n"), std::nullopt},
    {"longer_key", meminfo_with("MemAvailableX: 1 kB\n"), std::nullopt},
    {"largest_kib_that_fits", meminfo_with("MemAvailable: 18014398509481983 kB\n"),
     18014398509481983ULL * 1024},
    {"bytes_overflow", meminfo_with("MemAvailable: 18014398509481984 kB\n"), std::nullopt},
    {"digits_overflow", meminfo_with("MemAvailable: 99999999999999999999 kB\n"), std::nullopt},
    {"empty", "", std::nullopt},
};

class Meminfo : public testing::TestWithParam<TextCase> {};

// Compares the parser's optional result against the case's expected value, so both the number and
// whether there is a number are checked.
TEST_P(Meminfo, Available) { EXPECT_EQ(parse_meminfo_available(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Memory, Meminfo, testing::ValuesIn(meminfo_cases), CaseName());

// ---- udev's record of the memory devices --------------------------------------

// The lines udev writes for a desktop board with two of four slots populated.
constexpr const char* udev_record =
    "I:4180561\n"
    "E:MODALIAS=dmi:bvnAmericanMegatrendsInc.:bvr1.20:\n"
    "E:MEMORY_ARRAY_LOCATION=System Board Or Motherboard\n"
    "E:MEMORY_ARRAY_MAX_CAPACITY=137438953472\n"
    "E:MEMORY_ARRAY_NUM_DEVICES=4\n"
    "E:MEMORY_DEVICE_0_PRESENT=0\n"
    "E:MEMORY_DEVICE_0_FORM_FACTOR=DIMM\n"
    "E:MEMORY_DEVICE_0_LOCATOR=DIMM 0\n"
    "E:MEMORY_DEVICE_1_SIZE=8589934592\n"
    "E:MEMORY_DEVICE_1_FORM_FACTOR=DIMM\n"
    "E:MEMORY_DEVICE_1_SPEED_MTS=3200\n"
    "E:MEMORY_DEVICE_2_PRESENT=0\n"
    "E:MEMORY_DEVICE_3_SIZE=17179869184\n"
    "E:MEMORY_DEVICE_3_PART_NUMBER=CMK32GX4M2E3200C16\n"
    "G:systemd\n";

// The installed total is the sum of every MEMORY_DEVICE_<n>_SIZE whose slot is not marked
// PRESENT=0, whichever of the two lines comes first. In the full record, slots 1 and 3 hold 8 GiB
// and 16 GiB, so 24 GiB. One bad or overflowing size on a slot that counts voids the whole record,
// and a total of zero is no figure. 10, 1 and 101 sum to 7 only if the three slot numbers stay
// distinct.
const std::vector<TextCase> udev_cases = {
    {"populated_and_empty_slots", udev_record, 24 * gib},
    {"size_of_an_absent_device_counts_nothing",
     "E:MEMORY_DEVICE_0_SIZE=8589934592\nE:MEMORY_DEVICE_0_PRESENT=0\nE:MEMORY_DEVICE_1_SIZE=8589934592\n",
     8 * gib},
    {"present_after_size", "E:MEMORY_DEVICE_0_PRESENT=1\nE:MEMORY_DEVICE_0_SIZE=1024\n", 1024},
    {"absent_before_its_size", "E:MEMORY_DEVICE_7_PRESENT=0\nE:MEMORY_DEVICE_7_SIZE=1024\n", std::nullopt},
    {"many_digit_slot_numbers",
     "E:MEMORY_DEVICE_10_SIZE=1\nE:MEMORY_DEVICE_1_SIZE=2\nE:MEMORY_DEVICE_101_SIZE=4\n", 7},
    {"first_line_of_a_key_counts", "E:MEMORY_DEVICE_0_SIZE=1024\nE:MEMORY_DEVICE_0_SIZE=2048\n", 1024},
    {"last_line_without_line_feed", "E:MEMORY_DEVICE_0_SIZE=4096", 4096},
    {"carriage_return", "E:MEMORY_DEVICE_0_SIZE=4096\r\n", 4096},
    {"no_memory_lines", "I:4180561\nE:MODALIAS=dmi:x\nG:systemd\n", std::nullopt},
    {"only_absent_devices", "E:MEMORY_DEVICE_0_PRESENT=0\nE:MEMORY_DEVICE_1_PRESENT=0\n", std::nullopt},
    {"sizes_of_zero", "E:MEMORY_DEVICE_0_SIZE=0\n", std::nullopt},
    {"empty", "", std::nullopt},
    {"garbage_size_voids_the_record", "E:MEMORY_DEVICE_0_SIZE=8589934592\nE:MEMORY_DEVICE_1_SIZE=8 GB\n",
     std::nullopt},
    {"empty_size_voids_the_record", "E:MEMORY_DEVICE_0_SIZE=1\nE:MEMORY_DEVICE_1_SIZE=\n", std::nullopt},
    {"negative_size_voids_the_record", "E:MEMORY_DEVICE_0_SIZE=-1\n", std::nullopt},
    {"garbage_size_of_an_absent_device_is_ignored",
     "E:MEMORY_DEVICE_0_SIZE=x\nE:MEMORY_DEVICE_0_PRESENT=0\nE:MEMORY_DEVICE_1_SIZE=1024\n", 1024},
    {"largest_sum", "E:MEMORY_DEVICE_0_SIZE=18446744073709551614\nE:MEMORY_DEVICE_1_SIZE=1\n", u64_max},
    {"sum_overflow_voids_the_record",
     "E:MEMORY_DEVICE_0_SIZE=18446744073709551615\nE:MEMORY_DEVICE_1_SIZE=1\n", std::nullopt},
    {"size_overflow_voids_the_record", "E:MEMORY_DEVICE_0_SIZE=18446744073709551616\n", std::nullopt},
    {"other_device_fields_ignored",
     "E:MEMORY_DEVICE_0_SIZE_MB=1\nE:MEMORY_DEVICE_0_SIZEX=2\nE:MEMORY_DEVICE_0_SIZE=4\n", 4},
    {"slot_without_number_ignored",
     "E:MEMORY_DEVICE__SIZE=1\nE:MEMORY_DEVICE_X_SIZE=2\nE:MEMORY_DEVICE_0_SIZE=4\n", 4},
    {"not_an_environment_line",
     "S:MEMORY_DEVICE_0_SIZE=1\nMEMORY_DEVICE_1_SIZE=2\n E:MEMORY_DEVICE_2_SIZE=4\n", std::nullopt},
    {"line_without_equals", "E:MEMORY_DEVICE_0_SIZE\nE:MEMORY_DEVICE_1_SIZE=4\n", 4},
    {"array_fields_are_not_devices", "E:MEMORY_ARRAY_MAX_CAPACITY=137438953472\n", std::nullopt},
};

class UdevRecord : public testing::TestWithParam<TextCase> {};

TEST_P(UdevRecord, InstalledMemory) {
    // Runs each udev case through the parser, which takes the record's whole text at once.
    EXPECT_EQ(parse_udev_installed_memory(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Memory, UdevRecord, testing::ValuesIn(udev_cases), CaseName());

// ---- memory blocks ------------------------------------------------------------

TEST(MemoryBlocks, BlockSizeIsHexadecimalWithoutPrefix) {
    // Block sizes are bare hexadecimal: 0x8000000 is 128 MiB and 0x80000000 is 2 GiB.
    EXPECT_EQ(parse_memory_block_size("8000000\n"), 128ULL << 20);
    EXPECT_EQ(parse_memory_block_size("80000000\n"), 2 * gib);
    EXPECT_EQ(parse_memory_block_size("10"), 16U);  // never decimal
    EXPECT_EQ(parse_memory_block_size("aBcD\n"), 0xABCDU);
    EXPECT_EQ(parse_memory_block_size("ffffffffffffffff\n"), u64_max);
    // Sixteen hex digits fill 64 bits, so a seventeenth digit must be refused rather than wrapped.
    EXPECT_FALSE(parse_memory_block_size("10000000000000000\n"));  // seventeen digits
    EXPECT_FALSE(parse_memory_block_size("0x8000000\n"));
    // A block size of zero, like a prefix, a unit, a sign or empty text, gives no size.
    EXPECT_FALSE(parse_memory_block_size("0\n"));
    EXPECT_FALSE(parse_memory_block_size("8000000 kB\n"));
    EXPECT_FALSE(parse_memory_block_size("-1\n"));
    EXPECT_FALSE(parse_memory_block_size("\n"));
    EXPECT_FALSE(parse_memory_block_size(""));
}

TEST(MemoryBlocks, Names) {
    // A block name is "memory" followed by one or more decimal digits, in that case only.
    EXPECT_TRUE(is_memory_block_name("memory0"));
    EXPECT_TRUE(is_memory_block_name("memory1234"));
    // The same directory also holds control files and subdirectories that sit beside the blocks,
    // and none of them may be counted.
    for (const char* other : {"memory", "memoryX", "memory1a", "block_size_bytes", "auto_online_blocks",
                              "power", "soft_offline_page", "Memory1", ""}) {
        EXPECT_FALSE(is_memory_block_name(other)) << other;
    }
}

TEST(MemoryBlocks, Product) {
    // 192 blocks of 128 MiB make 24 GiB.
    EXPECT_EQ(memory_blocks_bytes(192, 128ULL << 20), 24 * gib);
    EXPECT_EQ(memory_blocks_bytes(1, u64_max), u64_max);
    // 2 × 2^63 is 2^64, one past the range, so the product is refused.
    EXPECT_EQ(memory_blocks_bytes(2, 1ULL << 63), std::nullopt);  // overflow
    // No blocks or a block size of zero give no figure rather than zero bytes.
    EXPECT_EQ(memory_blocks_bytes(0, 128ULL << 20), std::nullopt);
    EXPECT_EQ(memory_blocks_bytes(192, 0), std::nullopt);
}

// ---- whole probes over fixture trees ------------------------------------------

class MachineTree : public TempDir {
protected:
    MachineTree() : TempDir("memory") {}

    // Strips the root from a machine path, so "/proc/meminfo" becomes dir/"proc/meminfo". An
    // absolute right-hand side would otherwise replace dir in operator/.
    fs::path at(const std::string& machine_path) const {
        return dir / fs::path(machine_path).relative_path();
    }

    // A memory block directory with online and offline blocks, as the kernel lists it.
    void blocks(const std::string& block_size, int online, int offline) {
        // Writes the non-block entries the kernel also lists, so the probe has to pick the blocks
        // out by name.
        put("/sys/devices/system/memory/block_size_bytes", block_size);
        put("/sys/devices/system/memory/auto_online_blocks", "online\n");
        fs::create_directories(at("/sys/devices/system/memory/power"));
        // Blocks are numbered from 0, the first online ones and the rest offline, each with its
        // state file.
        for (int n = 0; n < online + offline; ++n) {
            put("/sys/devices/system/memory/memory" + std::to_string(n) + "/state",
                n < online ? "online\n" : "offline\n");
        }
    }
};

// A probe that finds nothing must report an empty source, not only an empty count.
void expect_figure(const MemoryFigure& figure, std::optional<std::uint64_t> bytes,
                   const std::string& source) {
    EXPECT_EQ(figure.bytes, bytes);
    EXPECT_EQ(figure.source, source);
}

TEST_F(MachineTree, AvailableFromMeminfo) {
    // With no meminfo written yet, the probe finds no file and reports nothing.
    expect_figure(probe_memory_available({dir.native()}), std::nullopt, "");
    put("/proc/meminfo", meminfo_with(""));
    expect_figure(probe_memory_available({dir.native()}), std::nullopt, "");
    put("/proc/meminfo", meminfo_with("MemAvailable:   16008696 kB\n"));
    expect_figure(probe_memory_available({dir.native()}), 16008696ULL * 1024, "/proc/meminfo");
    // A root given with a trailing slash names the same files.
    expect_figure(probe_memory_available({dir.native() + "/"}), 16008696ULL * 1024, "/proc/meminfo");
}

TEST_F(MachineTree, LongMeminfoIsReadWhole) {
    // Past one read's buffer, with the line at the very end.
    std::string text;
    while (text.size() < 20000) text += "Filler:          123456 kB\n";
    // Each filler line is 27 bytes, and the loop stops at the first length of at least 20000.
    // MemAvailable then comes last, at 7 kB, which is 7168 bytes.
    put("/proc/meminfo", text + "MemAvailable: 7 kB\n");
    expect_figure(probe_memory_available({dir.native()}), 7 * 1024, "/proc/meminfo");
}

TEST_F(MachineTree, InstalledFromUdevBeforeBlocks) {
    // The udev figure wins even though the blocks here give 4 × 128 MiB, only 512 MiB, and the
    // source names the udev record.
    put("/run/udev/data/+dmi:id", udev_record);
    blocks("8000000\n", 4, 0);
    expect_figure(probe_installed_memory({dir.native()}), 24 * gib, "/run/udev/data/+dmi:id");
}

TEST_F(MachineTree, InstalledFromBlocksOnlineAndOffline) {
    // Offline blocks are still installed: 12 × 128 MiB is 1536 MiB.
    blocks("8000000\n", 10, 2);  // 128 MiB blocks, two of them offline
    expect_figure(probe_installed_memory({dir.native()}), 1536ULL << 20, "/sys/devices/system/memory");
}

TEST_F(MachineTree, UdevRecordWithoutSizesLeavesItToTheBlocks) {
    // A record with no sizes parses to nothing, so the probe goes on to the blocks: 16 × 2 GiB is
    // 32 GiB.
    put("/run/udev/data/+dmi:id", "I:4180561\nE:MODALIAS=dmi:x\nE:MEMORY_DEVICE_0_PRESENT=0\n");
    blocks("80000000\n", 16, 0);
    expect_figure(probe_installed_memory({dir.native()}), 32 * gib, "/sys/devices/system/memory");
}

TEST_F(MachineTree, OverlongOrNonRegularUdevRecordLeavesItToTheBlocks) {
    std::string record = udev_record;
    while (record.size() <= udev_record_limit) record += "E:MEMORY_DEVICE_0_LOCATOR=DIMM 0\n";
    put("/run/udev/data/+dmi:id", record);
    blocks("8000000\n", 8, 0);
    // The oversized record is passed over, and 8 × 128 MiB gives 1 GiB from the blocks.
    expect_figure(probe_installed_memory({dir.native()}), 1 * gib, "/sys/devices/system/memory");

    fs::remove(at("/run/udev/data/+dmi:id"));
    // A FIFO with no writer would hang any reader that opened and waited on it, so the probe must
    // pass it over and still reach the blocks.
    ASSERT_EQ(::mkfifo(at("/run/udev/data/+dmi:id").c_str(), 0600), 0);
    expect_figure(probe_installed_memory({dir.native()}), 1 * gib, "/sys/devices/system/memory");
}

TEST_F(MachineTree, NoInstalledFigure) {
    // An empty tree has neither source.
    expect_figure(probe_installed_memory({dir.native()}), std::nullopt, "");
    blocks("0\n", 8, 0);
    expect_figure(probe_installed_memory({dir.native()}), std::nullopt, "");
    // Each step clears /sys so the blocks of the step before do not linger.
    fs::remove_all(at("/sys"));
    blocks("8000000\n", 0, 0);
    expect_figure(probe_installed_memory({dir.native()}), std::nullopt, "");
    // Blocks without their size.
    fs::remove_all(at("/sys"));
    fs::create_directories(at("/sys/devices/system/memory/memory0"));
    // A block directory without block_size_bytes cannot be priced, so there is no figure.
    expect_figure(probe_installed_memory({dir.native()}), std::nullopt, "");
}

}  // namespace
