/*
 * Works out how much memory a cgroup can still take: its usage less the inactive page cache, the
 * kernel's cheaply reclaimable part, taken from its limit. The parsers work on text alone;
 * read_group_headroom reads the group's files, v2 or v1 by name, and combines them through
 * headroom. The limit comes from the caller.
 */
#include "probe/limits/group_memory.hpp"

#include <algorithm>
#include <string>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/limits/cgroup_text.hpp"
#include "probe/memory/memory_info.hpp"

std::optional<std::uint64_t> parse_memory_usage(std::string_view text) {
    return parse_trimmed_digits_u64(text);
}

std::optional<std::uint64_t> parse_memory_stat_value(std::string_view stat, std::string_view key) {
    // "inactive_file 4096": the key, one space, the value.
    const std::optional<std::string_view> value = first_line_value(stat, std::string(key) + ' ');
    if (!value) return std::nullopt;
    // A value that is not plain digits after trimming gives nothing, as a missing key does.
    return parse_trimmed_digits_u64(*value);
}

std::optional<std::uint64_t> parse_v2_inactive_file(std::string_view stat) {
    return parse_memory_stat_value(stat, "inactive_file");
}

std::optional<std::uint64_t> parse_v1_total_inactive_file(std::string_view stat) {
    return parse_memory_stat_value(stat, "total_inactive_file");
}

std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage, std::uint64_t inactive_file) {
    // min keeps the subtraction from wrapping. Limit 1000, usage 800, inactive 300: working set
    // 500, headroom 500. Usage 1200 with 100 inactive gives 1100, above the limit, so 0.
    const std::uint64_t working_set = usage - std::min(inactive_file, usage);
    return limit > working_set ? limit - working_set : 0;
}

std::optional<std::uint64_t> read_group_headroom(const std::string& dir, CgroupVersion version,
                                                 std::uint64_t limit, bool* counted_inactive) {
    // Cleared first so that the early return below leaves it false.
    if (counted_inactive != nullptr) *counted_inactive = false;
    const bool v2 = version == CgroupVersion::V2;
    const std::optional<std::string> usage_text =
        read_small_file(join_path(dir, v2 ? "memory.current" : "memory.usage_in_bytes"));
    const std::optional<std::uint64_t> usage = usage_text ? parse_memory_usage(*usage_text) : std::nullopt;
    if (!usage) return std::nullopt;
    const std::optional<std::string> stat =
        read_bounded_file(join_path(dir, "memory.stat"), memory_text_limit);
    std::optional<std::uint64_t> inactive;
    // A missing memory.stat or key counts as no inactive pages: the headroom then rests on raw
    // usage and the flag says so.
    if (stat) inactive = v2 ? parse_v2_inactive_file(*stat) : parse_v1_total_inactive_file(*stat);
    if (counted_inactive != nullptr) *counted_inactive = inactive.has_value();
    return headroom(limit, *usage, inactive.value_or(0));
}
