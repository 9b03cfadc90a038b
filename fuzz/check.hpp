#pragma once

// Property checks for the fuzz targets: a violated check prints what was
// expected and aborts, which libFuzzer records as a crash with its input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: property violated: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Printable form of a byte string: C escapes for everything outside ASCII 0x20..0x7E.
inline std::string escaped(std::string_view bytes, std::size_t limit = 200) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

inline std::string shown(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("nothing");
}

}  // namespace fuzz

// The detail argument is only evaluated when the check fails.
#define FUZZ_CHECK(condition, detail)                                           \
    do {                                                                        \
        if (!(condition)) fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)
