/*
 * Checks the text helpers: trim_whitespace, has_list_entry over comma-separated lists, and four
 * readers of unsigned 64-bit numbers. The NumberCase table passes each text through all four
 * readers, so the cases where they differ sit side by side.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/text.hpp"
#include "tests/native/case_name.hpp"

namespace {

using namespace std::string_literals;

// Only space, tab, line feed and carriage return are trimmed; vertical tab, form feed, NUL and
// 0xa0 bytes stay in place.
TEST(TrimWhitespace, OnlySpaceTabLineFeedCarriageReturn) {
    EXPECT_EQ(trim_whitespace(" \t\r\nword \t\r\n"), "word");
    EXPECT_EQ(trim_whitespace("two words"), "two words");
    EXPECT_EQ(trim_whitespace(" \t \r\n "), "");
    EXPECT_EQ(trim_whitespace(""), "");
    EXPECT_EQ(trim_whitespace("\vword\f"), "\vword\f");
    EXPECT_EQ(trim_whitespace(std::string("\0word\0", 6)), std::string("\0word\0", 6));
    EXPECT_EQ(trim_whitespace("\xa0word\xc2\xa0"), "\xa0word\xc2\xa0");
}

// An entry must match a whole comma-separated item: cpu is not found in cpuset or cpuacct, memory
// is not found in memory_recursiveprot, and an empty list has no entries.
TEST(ControllerLists, WholeEntriesOnly) {
    EXPECT_TRUE(has_list_entry("cpu,cpuacct", "cpu"));
    EXPECT_TRUE(has_list_entry("cpuacct,cpu", "cpu"));
    EXPECT_TRUE(has_list_entry("rw,memory", "memory"));
    EXPECT_FALSE(has_list_entry("cpuset", "cpu"));
    EXPECT_FALSE(has_list_entry("cpuacct", "cpu"));
    EXPECT_FALSE(has_list_entry("rw,nsdelegate,memory_recursiveprot", "memory"));
    EXPECT_FALSE(has_list_entry("", "cpu"));
}

TEST(LeadingHex, ConvertsLikeStrtoull) {
    EXPECT_EQ(parse_leading_hex_u64("0x10de\n"), 0x10DEu);
    EXPECT_EQ(parse_leading_hex_u64("10de"), 0x10DEu);
    EXPECT_EQ(parse_leading_hex_u64("ffffffffffffffff"), ~0ULL);
    EXPECT_EQ(parse_leading_hex_u64("\r\n\t 0x1af4 junk"), 0x1AF4u);
    EXPECT_EQ(parse_leading_hex_u64("0x"), 0u);  // strtoull converts the 0 and stops at the x
    EXPECT_FALSE(parse_leading_hex_u64(""));
    EXPECT_FALSE(parse_leading_hex_u64(" \n"));
    EXPECT_FALSE(parse_leading_hex_u64("zz"));
    // Seventeen hex digits overflow 64 bits, so the result is empty rather than a wrapped value.
    EXPECT_FALSE(parse_leading_hex_u64("10000000000000000"));
    // A leading NUL ends the text before any digit, so nothing is read.
    EXPECT_FALSE(
        parse_leading_hex_u64(std::string("\0"
                                          "10de",
                                          5)));
}

// One text through the four number readers: where they part is what each is for.
struct NumberCase {
    const char* name;
    std::string text;
    // One expected result per reader, in call order; none means that reader rejects the text.
    std::optional<std::uint64_t> leading_hex, leading_decimal, digits, trimmed_digits;
};

constexpr std::uint64_t u64_max = ~0ULL;
const std::optional<std::uint64_t> none;

// The leading readers read up to the first character that is not a digit and accept a sign, so -1
// wraps to u64_max. parse_digits_u64 accepts only a text made entirely of digits, while
// parse_trimmed_digits_u64 first trims, so " 12\r\n" gives 12 for the trimmed reader only. On
// "0x10" the decimal reader reads the 0 and stops at the x.
const std::vector<NumberCase> number_cases = {
    {"plain_digits", "10", 0x10, 10, 10, 10},
    {"leading_zeros", "007", 7, 7, 7, 7},
    {"line_feed_and_blanks", " 12\r\n", 0x12, 12, none, 12},
    {"hex_prefix", "0x10", 0x10, 0, none, none},
    {"hex_letters", "ffff", 0xFFFF, none, none, none},
    {"trailing_text", "12 MiB", 0x12, 12, none, none},
    {"inner_blank", "1 2", 1, 1, none, none},
    {"plus_sign", "+5", 5, 5, none, none},
    {"minus_one_wraps_in_strtoull", "-1", u64_max, u64_max, none, none},
    {"vertical_tab_skipped_by_strtoull_only", "\v7", 7, 7, none, none},
    {"nul_ends_strtoull",
     "1\0"s
     "2",
     1, 1, none, none},
    {"largest_decimal", "18446744073709551615", none, u64_max, u64_max, u64_max},
    {"one_past_the_largest_decimal", "18446744073709551616\n", none, none, none, none},
    {"largest_hex", "ffffffffffffffff", u64_max, none, none, none},
    {"empty", "", none, none, none, none},
    {"blank_line", " \n", none, none, none, none},
    {"word", "max\n", none, none, none, none},
};

class NumberReaders : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberReaders, EachReadsItsOwnForm) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(parse_leading_hex_u64(c.text), c.leading_hex);
    EXPECT_EQ(parse_leading_decimal_u64(c.text), c.leading_decimal);
    EXPECT_EQ(parse_digits_u64(c.text), c.digits);
    EXPECT_EQ(parse_trimmed_digits_u64(c.text), c.trimmed_digits);
}

INSTANTIATE_TEST_SUITE_P(Text, NumberReaders, testing::ValuesIn(number_cases), CaseName());

}  // namespace
