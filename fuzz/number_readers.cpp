// trim_whitespace and the five number readers over arbitrary bytes. The
// leading-number readers are held against strtoull on the trimmed text and
// against a digit-by-digit reading of the C library's documented rules, so a
// change of either the code or of what the reference assumes shows up; the
// digit readers against strtoull on a text of digits alone.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "probe/base/text.hpp"

namespace {

bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// isspace in the C locale, which strtoull skips before the number.
bool is_c_space(char c) { return is_trim_blank(c) || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_blank(text[begin])) ++begin;
    while (end > begin && is_trim_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> by_strtoull(std::string_view text, int base) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, base);
    if (end == copy.c_str() || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

int digit_value(char c, int base) {
    int value = base;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
    return value < base ? value : -1;
}

// strtoull in the C locale: blanks, a sign ('-' negates modulo 2^64), for
// base 16 a "0x" that counts only when a hex digit follows, then digits up to
// the first other character; a NUL ends the text as in a C string.
std::optional<std::uint64_t> by_rules(std::string_view text, int base) {
    const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    std::size_t i = 0;
    while (is_c_space(at(i))) ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    if (base == 16 && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') &&
        digit_value(at(i + 2), 16) >= 0) {
        i += 2;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const auto b = static_cast<std::uint64_t>(base);
    std::uint64_t value = 0;
    bool any = false;
    bool overflow = false;
    for (int d = digit_value(at(i), base); d >= 0; d = digit_value(at(++i), base)) {
        any = true;
        const auto digit = static_cast<std::uint64_t>(d);
        if (value > (max - digit) / b) {
            overflow = true;
        } else {
            value = value * b + digit;
        }
    }
    if (!any || overflow) return std::nullopt;
    return negative ? 0 - value : value;
}

void check_trim(std::string_view text) {
    const std::string_view result = trim_whitespace(text);
    const char* const first = text.data();
    const char* const last = text.data() + text.size();
    FUZZ_CHECK(result.data() >= first && result.data() + result.size() <= last,
               "not a part of " + fuzz::escaped(text));
    const std::string_view before(first, static_cast<std::size_t>(result.data() - first));
    const std::string_view after(result.data() + result.size(),
                                 static_cast<std::size_t>(last - (result.data() + result.size())));
    for (const char c : before) {
        FUZZ_CHECK(is_trim_blank(c), "removed " + fuzz::escaped(before) + " from " + fuzz::escaped(text));
    }
    for (const char c : after) {
        FUZZ_CHECK(is_trim_blank(c), "removed " + fuzz::escaped(after) + " from " + fuzz::escaped(text));
    }
    if (!result.empty()) {
        FUZZ_CHECK(!is_trim_blank(result.front()) && !is_trim_blank(result.back()),
                   fuzz::escaped(result) + " from " + fuzz::escaped(text));
    }
    FUZZ_CHECK(result == trimmed(text), fuzz::escaped(result) + ", expected " + fuzz::escaped(trimmed(text)));
    FUZZ_CHECK(trim_whitespace(result) == result, "trimming twice changes " + fuzz::escaped(result));
}

void check_number(std::string_view text, int base) {
    const std::optional<std::uint64_t> got =
        base == 16 ? parse_leading_hex_u64(text) : parse_leading_decimal_u64(text);
    const std::optional<std::uint64_t> libc = by_strtoull(trimmed(text), base);
    const std::optional<std::uint64_t> rules = by_rules(trimmed(text), base);
    const std::string what = "base " + std::to_string(base) + " of " + fuzz::escaped(text);
    FUZZ_CHECK(got == libc, "read " + fuzz::shown(got) + ", strtoull " + fuzz::shown(libc) + ", " + what);
    FUZZ_CHECK(libc == rules,
               "strtoull " + fuzz::shown(libc) + ", its rules " + fuzz::shown(rules) + ", " + what);
}

// A text of ASCII digits alone has one reading; anything else none.
void check_digits(std::string_view text) {
    bool digits_only = !text.empty();
    for (const char c : text) digits_only = digits_only && c >= '0' && c <= '9';
    const std::optional<std::uint64_t> got = parse_digits_u64(text);
    const std::optional<std::uint64_t> libc = digits_only ? by_strtoull(text, 10) : std::nullopt;
    FUZZ_CHECK(got == libc, "read " + fuzz::shown(got) + ", expected " + fuzz::shown(libc) + " for " +
                                fuzz::escaped(text));
    const std::optional<std::uint64_t> trimmed_got = parse_trimmed_digits_u64(text);
    FUZZ_CHECK(trimmed_got == parse_digits_u64(trimmed(text)),
               "trimmed read " + fuzz::shown(trimmed_got) + " for " + fuzz::escaped(text));
}

// A text of hexadecimal digits alone has one reading; anything else, a 0x among it, none.
void check_hex_digits(std::string_view text) {
    bool digits_only = !text.empty();
    for (const char c : text) digits_only = digits_only && digit_value(c, 16) >= 0;
    const std::optional<std::uint64_t> got = parse_hex_digits_u64(text);
    const std::optional<std::uint64_t> libc = digits_only ? by_strtoull(text, 16) : std::nullopt;
    FUZZ_CHECK(got == libc, "read " + fuzz::shown(got) + ", expected " + fuzz::shown(libc) + " for " +
                                fuzz::escaped(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_trim(text);
    check_number(text, 16);
    check_number(text, 10);
    check_digits(text);
    check_hex_digits(text);
    return 0;
}
