/*
 * Tests the memory headroom of one cgroup level: parsing its usage file and memory.stat counters,
 * the headroom arithmetic, and read_group_headroom over a temporary directory standing in for the
 * group. Version 2 reads memory.current and memory.stat's inactive_file; version 1 reads
 * memory.usage_in_bytes and total_inactive_file. The expected headroom is the limit less usage,
 * with inactive file pages up to the usage given back, floored at zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "probe/limits/group_memory.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

class GroupTree : public TempDir {
protected:
    GroupTree() : TempDir("group-memory") {}

    // Places a machine-style absolute path under the temporary directory by dropping its root:
    // "/v2" becomes dir/"v2".
    fs::path at(const std::string& machine_path) const {
        return dir / fs::path(machine_path).relative_path();
    }
};

TEST(GroupTexts, Usage) {
    EXPECT_EQ(parse_memory_usage("3221225472\n"), 3 * gib);
    EXPECT_EQ(parse_memory_usage("0\n"), 0U);
    EXPECT_FALSE(parse_memory_usage("max\n"));
    EXPECT_FALSE(parse_memory_usage("-1\n"));
    EXPECT_FALSE(parse_memory_usage("12 34\n"));
    EXPECT_FALSE(parse_memory_usage("18446744073709551616\n"));
    EXPECT_FALSE(parse_memory_usage(""));
}

// inactive_file is exactly 1 GiB, and anon and file differ from it so a wrong key shows up.
constexpr const char* v2_stat =
    "anon 1073741824\n"
    "file 2147483648\n"
    "active_anon 1000000\n"
    "inactive_anon 73741824\n"
    "active_file 1073741824\n"
    "inactive_file 1073741824\n"
    "workingset_refault_file 0\n";

// The group's own inactive_file (4096) differs from total_inactive_file (512 MiB), so reading the
// wrong key fails the test.
constexpr const char* v1_stat =
    "cache 2147483648\n"
    "inactive_file 4096\n"
    "active_file 8192\n"
    "hierarchical_memory_limit 4294967296\n"
    "total_cache 2147483648\n"
    "total_inactive_anon 0\n"
    "total_inactive_file 536870912\n"
    "total_active_file 1610612736\n";

TEST(GroupTexts, InactiveFilePages) {
    EXPECT_EQ(parse_v2_inactive_file(v2_stat), 1 * gib);
    EXPECT_EQ(parse_v1_total_inactive_file(v1_stat), gib / 2);  // the hierarchy's, not the group's own
    EXPECT_EQ(parse_v2_inactive_file("inactive_anon 1\ninactive_file_x 2\n"), std::nullopt);
    // The key must be followed by exactly one space, so the tab-separated line is skipped and the
    // later line gives 6.
    EXPECT_EQ(parse_v2_inactive_file("inactive_file\t5\ninactive_file 6"), 6U);  // one space, as written
    EXPECT_EQ(parse_v2_inactive_file("inactive_file 7\r\n"), 7U);
    // The first line with the key decides: its bad value gives no result even though a good line
    // follows.
    EXPECT_EQ(parse_v2_inactive_file("inactive_file x\ninactive_file 8\n"),
              std::nullopt);  // the first counts
    EXPECT_EQ(parse_v2_inactive_file("inactive_file \n"), std::nullopt);
    EXPECT_EQ(parse_v2_inactive_file(""), std::nullopt);
    EXPECT_EQ(parse_memory_stat_value(v2_stat, "anon"), 1 * gib);
    EXPECT_EQ(parse_memory_stat_value(v2_stat, "file"), 2 * gib);
}

struct HeadroomCase {
    const char* name;
    std::uint64_t limit, usage, inactive_file, headroom;
};

// The cases fit limit − (usage − min(inactive_file, usage)), floored at zero: 4 GiB limit, 3 GiB
// usage, 0.5 GiB inactive gives 1.5 GiB; 8 GiB inactive against 1 GiB usage gives back only 1 GiB,
// so 4 GiB. With all three at the 64-bit maximum the result is that maximum, so no step may
// overflow.
const std::vector<HeadroomCase> headroom_cases = {
    {"limit_less_usage", 4 * gib, 3 * gib, 0, 1 * gib},
    {"inactive_file_pages_come_back", 4 * gib, 3 * gib, gib / 2, gib + gib / 2},
    {"all_usage_inactive", 4 * gib, 3 * gib, 3 * gib, 4 * gib},
    {"inactive_beyond_usage_counts_only_usage", 4 * gib, 1 * gib, 8 * gib, 4 * gib},
    {"usage_at_limit", 4 * gib, 4 * gib, 0, 0},
    {"usage_above_limit_floors_at_zero", 4 * gib, 5 * gib, 0, 0},
    {"usage_above_limit_less_inactive", 4 * gib, 5 * gib, 2 * gib, 1 * gib},
    {"no_usage", 4 * gib, 0, 0, 4 * gib},
    {"largest_values", u64_max, u64_max, u64_max, u64_max},
    {"largest_usage_nothing_inactive", u64_max, u64_max, 0, 0},
    {"zero_limit", 0, 1, 0, 0},
};

class Headroom : public testing::TestWithParam<HeadroomCase> {};

TEST_P(Headroom, Arithmetic) {
    const HeadroomCase& c = GetParam();
    EXPECT_EQ(headroom(c.limit, c.usage, c.inactive_file), c.headroom);
}

INSTANTIATE_TEST_SUITE_P(Memory, Headroom, testing::ValuesIn(headroom_cases), CaseName());

TEST_F(GroupTree, GroupHeadroomV2AndV1) {
    put("/v2/memory.current", "3221225472\n");
    put("/v2/memory.stat", v2_stat);
    // 4 GiB limit − 3 GiB usage + 1 GiB inactive_file = 2 GiB.
    EXPECT_EQ(read_group_headroom(at("/v2"), CgroupVersion::V2, 4 * gib), 2 * gib);
    put("/v1/memory.usage_in_bytes", "3221225472\n");
    put("/v1/memory.stat", v1_stat);
    // 4 − 3 + 0.5 GiB of total_inactive_file = 1.5 GiB.
    EXPECT_EQ(read_group_headroom(at("/v1"), CgroupVersion::V1, 4 * gib), gib + gib / 2);
    // Each version reads its own files only.
    EXPECT_EQ(read_group_headroom(at("/v1"), CgroupVersion::V2, 4 * gib), std::nullopt);
}

TEST_F(GroupTree, GroupHeadroomWithoutStatCountsNoInactivePages) {
    put("/g/memory.current", "3221225472\n");
    // Without memory.stat, or with one lacking inactive_file, nothing is given back: 4 − 3 = 1
    // GiB.
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V2, 4 * gib), 1 * gib);
    put("/g/memory.stat", "anon 1\n");
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V2, 4 * gib), 1 * gib);
}

TEST_F(GroupTree, GroupHeadroomSaysWhetherMemoryStatCounted) {
    // Starts true so the test proves the call sets it false.
    bool counted = true;
    put("/g/memory.current", "3221225472\n");
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V2, 4 * gib, &counted), 1 * gib);
    EXPECT_FALSE(counted);
    put("/g/memory.stat", v2_stat);
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V2, 4 * gib, &counted), 2 * gib);
    EXPECT_TRUE(counted);
    // A level without its usage counts nothing, memory.stat or not.
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V1, 4 * gib, &counted), std::nullopt);
    EXPECT_FALSE(counted);
}

TEST_F(GroupTree, GroupHeadroomWithoutUsageIsUnknown) {
    // A missing or unparseable usage file leaves the headroom unknown, even when memory.stat is
    // readable.
    EXPECT_EQ(read_group_headroom(at("/none"), CgroupVersion::V2, 4 * gib), std::nullopt);
    put("/g/memory.current", "lots\n");
    put("/g/memory.stat", v2_stat);
    EXPECT_EQ(read_group_headroom(at("/g"), CgroupVersion::V2, 4 * gib), std::nullopt);
}

}  // namespace
