// parse_cpu_list over arbitrary bytes: a list it takes names exactly the CPUs
// that a plain reading of the kernel's form (numbers and ranges apart by
// commas, one line feed or blank around them) names, in sorted, merged
// ranges, and those ranges written out in the kernel's form (format_cpu_list,
// as the inventory shows them) read back the same. A CPU's core list
// (parse_core_cpus) is taken exactly when it names the CPU and nothing outside
// the online CPUs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/cpu/process_cpus.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The CPUs of a list read item by item; nothing for anything else, or for
// a range too long to expand here (those only check the ranges' shape).
std::optional<std::set<std::int64_t>> reference(std::string_view text, bool& too_long) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::set<std::int64_t> cpus;
    if (text.empty()) return cpus;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        const std::size_t dash = item.find('-');
        const auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
            if (digits.empty()) return std::nullopt;
            std::int64_t value = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + (c - '0');
                if (value > 2147483647) return std::nullopt;  // leading zeros may come first
            }
            return value;
        };
        const std::optional<std::int64_t> first = number(item.substr(0, dash));
        const std::optional<std::int64_t> last =
            dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        if (!first || !last || *last < *first) return std::nullopt;
        if (*last - *first > 4096) {
            too_long = true;
        } else {
            for (std::int64_t cpu = *first; cpu <= *last; ++cpu) cpus.insert(cpu);
        }
        if (comma == text.size()) return cpus;
        at = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<CpuRange>> ranges = parse_cpu_list(text);
    bool too_long = false;
    const std::optional<std::set<std::int64_t>> expected = reference(text, too_long);
    FUZZ_CHECK(ranges.has_value() == expected.has_value(), fuzz::escaped(text));
    // As a core list, of CPU 0 and of the list's own first CPU, online 0-63 or unknown.
    const std::vector<CpuRange> online = {{0, 63}};
    for (const std::int32_t cpu : {0, ranges && !ranges->empty() ? ranges->front().first : 1}) {
        const std::string what = fuzz::escaped(text) + " as the core of " + std::to_string(cpu);
        const std::optional<std::vector<CpuRange>> core = parse_core_cpus(text, cpu, online);
        const std::optional<std::vector<CpuRange>> unbounded = parse_core_cpus(text, cpu, std::nullopt);
        if (core) FUZZ_CHECK(core == ranges && holds_cpu(*core, cpu) && core->back().last <= 63, what);
        if (unbounded) FUZZ_CHECK(unbounded == ranges && holds_cpu(*unbounded, cpu), what);
        if (!expected) FUZZ_CHECK(!core && !unbounded, what);
        if (expected && !too_long) {
            const bool named = expected->count(cpu) != 0;
            FUZZ_CHECK(unbounded.has_value() == named, what);
            FUZZ_CHECK(core.has_value() == (named && *expected->rbegin() <= 63), what);
        }
    }
    if (!ranges) return 0;

    std::set<std::int64_t> named;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
        const CpuRange& range = (*ranges)[i];
        FUZZ_CHECK(range.first >= 0 && range.first <= range.last, fuzz::escaped(text));
        // Sorted and merged: a gap of at least one CPU before each next range.
        if (i > 0) FUZZ_CHECK(std::int64_t{(*ranges)[i - 1].last} + 1 < range.first, fuzz::escaped(text));
        if (!too_long) {
            for (std::int64_t cpu = range.first; cpu <= range.last; ++cpu) named.insert(cpu);
        }
    }
    if (!too_long) FUZZ_CHECK(named == *expected, fuzz::escaped(text));

    const std::string again = format_cpu_list(*ranges) + "\n";
    FUZZ_CHECK(parse_cpu_list(again) == ranges, fuzz::escaped(text) + " written as " + fuzz::escaped(again));
    return 0;
}
