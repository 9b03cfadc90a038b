#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/base/text.hpp"
#include "tests/native/case_name.hpp"

namespace {

using namespace std::string_literals;

TEST(TrimWhitespace, OnlySpaceTabLineFeedCarriageReturn) {
    EXPECT_EQ(trim_whitespace(" \t\r\nword \t\r\n"), "word");
    EXPECT_EQ(trim_whitespace("two words"), "two words");
    EXPECT_EQ(trim_whitespace(" \t \r\n "), "");
    EXPECT_EQ(trim_whitespace(""), "");
    EXPECT_EQ(trim_whitespace("\vword\f"), "\vword\f");
    EXPECT_EQ(trim_whitespace(std::string("\0word\0", 6)), std::string("\0word\0", 6));
    EXPECT_EQ(trim_whitespace("\xa0word\xc2\xa0"), "\xa0word\xc2\xa0");
}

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
    EXPECT_FALSE(parse_leading_hex_u64("10000000000000000"));
    EXPECT_FALSE(
        parse_leading_hex_u64(std::string("\0"
                                          "10de",
                                          5)));
}

// One text through the four number readers: where they part is what each is for.
struct NumberCase {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> leading_hex, leading_decimal, digits, trimmed_digits, hex_digits;
};

constexpr std::uint64_t u64_max = ~0ULL;
const std::optional<std::uint64_t> none;

const std::vector<NumberCase> number_cases = {
    {"plain_digits", "10", 0x10, 10, 10, 10, 0x10},
    {"leading_zeros", "007", 7, 7, 7, 7, 7},
    {"line_feed_and_blanks", " 12\r\n", 0x12, 12, none, 12, none},
    {"hex_prefix", "0x10", 0x10, 0, none, none, none},
    {"hex_letters", "ffff", 0xFFFF, none, none, none, 0xFFFF},
    {"trailing_text", "12 MiB", 0x12, 12, none, none, none},
    {"inner_blank", "1 2", 1, 1, none, none, none},
    {"plus_sign", "+5", 5, 5, none, none, none},
    {"minus_one_wraps_in_strtoull", "-1", u64_max, u64_max, none, none, none},
    {"vertical_tab_skipped_by_strtoull_only", "\v7", 7, 7, none, none, none},
    {"nul_ends_strtoull",
     "1\0"s
     "2",
     1, 1, none, none, none},
    {"largest_decimal", "18446744073709551615", none, u64_max, u64_max, u64_max, none},
    {"one_past_the_largest_decimal", "18446744073709551616\n", none, none, none, none, none},
    {"largest_hex", "ffffffffffffffff", u64_max, none, none, none, u64_max},
    {"empty", "", none, none, none, none, none},
    {"blank_line", " \n", none, none, none, none, none},
    {"word", "max\n", none, none, none, none, none},
    {"mixed_case_hex", "aBcD", 0xABCD, none, none, none, 0xABCD},
    {"one_past_the_largest_hex", "10000000000000000", none, 10000000000000000ULL, 10000000000000000ULL,
     10000000000000000ULL, none},
    {"hex_beyond_f", "fg", 0xF, none, none, none, none},
};

class NumberReaders : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberReaders, EachReadsItsOwnForm) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(parse_leading_hex_u64(c.text), c.leading_hex);
    EXPECT_EQ(parse_leading_decimal_u64(c.text), c.leading_decimal);
    EXPECT_EQ(parse_digits_u64(c.text), c.digits);
    EXPECT_EQ(parse_trimmed_digits_u64(c.text), c.trimmed_digits);
    EXPECT_EQ(parse_hex_digits_u64(c.text), c.hex_digits);
}

INSTANTIATE_TEST_SUITE_P(Text, NumberReaders, testing::ValuesIn(number_cases), CaseName());

std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_text_line(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(LowerHex, DigitsPaddedToTheWidth) {
    EXPECT_EQ(lower_hex(0), "0");
    EXPECT_EQ(lower_hex(0xa), "a");
    EXPECT_EQ(lower_hex(1, 4), "0001");
    EXPECT_EQ(lower_hex(0x10de, 2), "10de");  // a width is a floor, never a cut
    EXPECT_EQ(lower_hex(UINT64_MAX), "ffffffffffffffff");
}

TEST(TextLines, AsAFileOfTheTextGivesThem) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(text_lines("a\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(text_lines("a\nb"), (Lines{"a", "b"}));  // a last line without a line feed
    EXPECT_EQ(text_lines("a\n\n\nb\n"), (Lines{"a", "", "", "b"}));
    EXPECT_EQ(text_lines("\n"), (Lines{""}));
    EXPECT_EQ(text_lines("a\r\nb\0c\n"s), (Lines{"a\r", "b\0c"s}));
    EXPECT_EQ(text_lines(""), Lines{});
}

TEST(TextPrefix, WholePrefixOnly) {
    EXPECT_TRUE(starts_with("MemAvailable: 1 kB", "MemAvailable:"));
    EXPECT_TRUE(starts_with("GPU-", "GPU-"));
    EXPECT_TRUE(starts_with("x", ""));
    EXPECT_FALSE(starts_with("GPU", "GPU-"));
    EXPECT_FALSE(starts_with(" GPU-1", "GPU-"));
}

}  // namespace
