#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading the texts the kernel writes: blanks, lists and numbers. Nothing here
// touches the machine; the probes pass what they read.

// Removes leading and trailing space, tab, line feed and carriage return only.
std::string_view trim_whitespace(std::string_view text);

// Whether a comma-separated list ("rw,cpu,cpuacct") holds name as one of its entries.
bool has_list_entry(std::string_view list, std::string_view name);

// '0' to '9', whatever the locale.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a lower-case hexadecimal digit ('0' to '9', 'a' to 'f'), as
// sysfs names and the PCI id database write them; -1 for any other byte.
inline int lower_hex_digit_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The same for a digit of either case.
inline int hex_digit_value(char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 10 : lower_hex_digit_value(c); }

// Whether text begins with prefix.
// What follows a path's last slash ("card0" of "/sys/class/drm/card0"; all of
// a path without one; "" when it ends in a slash).
inline std::string_view last_path_part(std::string_view path) { return path.substr(path.rfind('/') + 1); }

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Calls take(line) for each line that a line feed ends in text, without its
// line feed, and returns what follows the last line feed: the head of a line
// that goes on past the text, empty when the text ends with its line.
template <typename Take>
std::string_view take_ended_lines(std::string_view text, Take&& take) {
    for (std::size_t feed; (feed = text.find('\n')) != std::string_view::npos; text.remove_prefix(feed + 1)) {
        take(text.substr(0, feed));
    }
    return text;
}

// Calls take(line) for each line of a text, without its line feed: a last
// line without one counts, an empty last line does not, as for_each_line
// (probe/file_reading) takes them from a file.
template <typename Take>
void for_each_text_line(std::string_view text, Take&& take) {
    const std::string_view last = take_ended_lines(text, take);
    if (!last.empty()) take(last);
}

// What follows key on the first line of a text that begins with it, up to the
// line's end; none without such a line. Later lines of the key count for nothing.
std::optional<std::string_view> first_line_value(std::string_view text, std::string_view key);

// Bytes as a message shows them: backslash and double quote escaped, every
// byte outside printable ASCII (0x20 to 0x7E) as \xNN.
std::string escaped_bytes(std::string_view bytes);

// Five number readers; each gives nothing without a digit or past 64 bits.

// strtoull's base-16 reading of the trimmed text: C blanks, a sign, 0x, the leading digits, any tail.
std::optional<std::uint64_t> parse_leading_hex_u64(std::string_view text);

// The same in base 10: "0x10" is 0, "12 MiB" is 12, "-1" is 2^64 - 1.
std::optional<std::uint64_t> parse_leading_decimal_u64(std::string_view text);

// The whole text as ASCII decimal digits, nothing else: no blank, sign or tail, not empty.
std::optional<std::uint64_t> parse_digits_u64(std::string_view text);

// parse_digits_u64 of the trimmed text: one number on a line of its own, such as "100000\n".
std::optional<std::uint64_t> parse_trimmed_digits_u64(std::string_view text);

// The whole text as hexadecimal digits of either case, nothing else: no 0x, blank, sign or tail, not empty.
std::optional<std::uint64_t> parse_hex_digits_u64(std::string_view text);

// value in lower-case hexadecimal digits, without a prefix, zeros before it
// up to width digits: (0xa, 1) is "a", (1, 4) is "0001".
std::string lower_hex(std::uint64_t value, std::size_t width = 1);
