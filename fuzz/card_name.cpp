// is_card_name over arbitrary names: exactly "card" followed by one or more
// ASCII digits, checked against a regular expression and a plain loop.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "probe/gpu/drm_scan.hpp"

namespace {

bool by_loop(std::string_view name) {
    if (name.size() < 5 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// A directory entry's name has at most NAME_MAX bytes; the regex engine
// recurses per character, so longer inputs only meet the loop.
constexpr std::size_t regex_limit = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::regex card_pattern("card[0-9]+");
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool got = is_card_name(name);
    const bool expected = by_loop(name);
    FUZZ_CHECK(got == expected, fuzz::escaped(name) + (got ? " taken" : " refused"));
    if (size <= regex_limit) {
        FUZZ_CHECK(std::regex_match(name, card_pattern) == expected,
                   "the loop and the pattern disagree on " + fuzz::escaped(name));
    }
    return 0;
}
