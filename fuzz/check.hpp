#pragma once

// Property checks for the fuzz targets: a violated check prints what was
// expected and aborts, which libFuzzer records as a crash with its input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "probe/base/text.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: property violated: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Printable form of a byte string, in quotes, cut after limit bytes.
inline std::string escaped(std::string_view bytes, std::size_t limit = 200) {
    std::string out = '"' + escaped_bytes(bytes.substr(0, limit)) + '"';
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
