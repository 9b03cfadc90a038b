/*
 * Reads and writes the short texts the kernel produces: it trims blanks, finds list entries and
 * keyed lines, parses numbers and formats hex and escaped bytes. The number readers come in two
 * styles. The strict ones walk the text themselves and refuse any byte that is not a digit. The
 * leading ones copy the trimmed text into a terminated string and leave the parsing to strtoull,
 * which also accepts a sign, a 0x prefix and a trailing tail. No function keeps state between
 * calls.
 */
#include "probe/base/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Only these four bytes count as blanks; a vertical tab or form feed is kept, unlike with isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::uint64_t> parse_leading_u64(std::string_view text, int base) {
    // strtoull needs a terminated string; it stops at a NUL like at any other non-digit.
    const std::string trimmed(trim_whitespace(text));
    const char* const begin = trimmed.c_str();
    char* end = nullptr;
    // strtoull sets errno only when it fails, so a stale ERANGE left from an earlier call would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, base);
    // If end equals begin, no digit was taken ("", "abc"). ERANGE marks an overflow, where
    // strtoull returns its maximum rather than failing.
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    // end never passes begin, so an all-blank text yields an empty view.
    std::size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Each entry is compared whole, so "cpu" does not match "cpuacct". For "rw,cpu,cpuacct" and
// "cpuacct", the loop tries "rw", then "cpu", then the last entry, which matches.
bool has_list_entry(std::string_view list, std::string_view name) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        // With no comma left, substr(0, npos) was the whole remainder, so the last entry has
        // already been compared before this returns false.
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::optional<std::uint64_t> parse_leading_hex_u64(std::string_view text) {
    return parse_leading_u64(text, 16);
}

std::optional<std::uint64_t> parse_leading_decimal_u64(std::string_view text) {
    return parse_leading_u64(text, 10);
}

std::optional<std::uint64_t> parse_digits_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This check runs before the multiply, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, the digit 5 passes and gives 2^64 - 1, but the digit 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_trimmed_digits_u64(std::string_view text) {
    return parse_digits_u64(trim_whitespace(text));
}

std::optional<std::uint64_t> parse_hex_digits_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_digit_value(c);
        // A nonzero top nibble means the next shift would lose bits. Leading zeros never trip this
        // check, so any count of them is accepted.
        if (digit < 0 || value >> 60 != 0) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::string_view> first_line_value(std::string_view text, std::string_view key) {
    std::optional<std::string_view> value;
    // Every line is still walked, but once a value is found the later matches are ignored. The
    // result views into text and lives only as long as text does.
    for_each_text_line(text, [&](std::string_view line) {
        if (!value && starts_with(line, key)) value = line.substr(key.size());
    });
    return value;
}

std::string lower_hex(std::uint64_t value, std::size_t width) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // The loop is do-while so that a value of 0 still writes "0". For (0x1f, 4) the loop writes
    // "1f" and the padding makes it "001f".
    do {
        text.insert(text.begin(), digits[value & 0xFU]);
        value >>= 4U;
    } while (value != 0);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

std::string escaped_bytes(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        // Quote and backslash are escaped first, so an escaped text can never be mistaken for a
        // \xNN sequence.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += byte;
        } else if (c >= 0x20 && c < 0x7F) {
            out += byte;
        } else {
            // Eight bytes hold the five that "\x" plus two digits plus a NUL need, and c, being at
            // most 0xff, always prints as two digits.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
