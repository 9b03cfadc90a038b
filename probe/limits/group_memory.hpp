#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a memory cgroup can still take: its limit less its working set, as
// read from the group's usage counter and memory.stat.

// A counter file holding one decimal number (v2 memory.current, v1
// memory.usage_in_bytes); none for anything else.
std::optional<std::uint64_t> parse_memory_usage(std::string_view text);

// The value of one "key value" line of a memory.stat text, the key matched
// whole; none without the line or a plain decimal value.
std::optional<std::uint64_t> parse_memory_stat_value(std::string_view stat, std::string_view key);

// The reclaimable file pages of a group: v2's "inactive_file", v1's
// hierarchical "total_inactive_file".
std::optional<std::uint64_t> parse_v2_inactive_file(std::string_view stat);
std::optional<std::uint64_t> parse_v1_total_inactive_file(std::string_view stat);

// What a group can still take: its limit less its working set (usage less
// the inactive file pages, as the kubelet counts it), floored at 0.
std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage, std::uint64_t inactive_file);

enum class CgroupVersion : std::uint8_t { V1, V2 };

// The headroom of the group in dir (a directory on disk) under limit: its
// usage file and memory.stat read there. None when the usage cannot be read;
// inactive file pages that cannot be read count 0, the smaller headroom.
// With counted_inactive, also whether memory.stat gave them.
std::optional<std::uint64_t> read_group_headroom(const std::string& dir, CgroupVersion version,
                                                 std::uint64_t limit, bool* counted_inactive = nullptr);
