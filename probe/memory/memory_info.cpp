/*
 * Reads a machine's memory figures under a root tree. Available memory comes from the MemAvailable
 * line of the meminfo file. Installed memory comes from the per-slot sizes in udev's DMI record,
 * or else from the number of memory block entries times the block size. The parsers take text and
 * give none for malformed or overflowing input. The probes read files under root.tree and set a
 * figure's source only when a value was found.
 */
#include "probe/memory/memory_info.hpp"

#include <dirent.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"

namespace {

// The entries of a directory that name memory blocks; none when it cannot be listed.
std::optional<std::uint64_t> count_memory_blocks(const std::string& dir_path) {
    DIR* dir = ::opendir(dir_path.c_str());
    // A directory that cannot be listed gives none, kept apart from a listing with zero blocks;
    // "." and ".." fail is_memory_block_name.
    if (dir == nullptr) return std::nullopt;
    std::uint64_t blocks = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_memory_block_name(entry->d_name)) ++blocks;
    }
    ::closedir(dir);
    return blocks;
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key) {
    const std::optional<std::string_view> line = first_line_value(meminfo, key);
    if (!line) return std::nullopt;
    // "MemAvailable:   12345678 kB": the kernel pads the number to a column.
    std::string_view value = trim_whitespace(*line);
    constexpr std::string_view unit = "kB";
    // A value without the trailing "kB" unit is refused rather than guessed in another unit.
    if (value.size() < unit.size() || value.substr(value.size() - unit.size()) != unit) return std::nullopt;
    value = trim_whitespace(value.substr(0, value.size() - unit.size()));
    const std::optional<std::uint64_t> kib = parse_digits_u64(value);
    // The bound keeps the multiplication from wrapping: 12345678 kB gives 12641974272 bytes.
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo) {
    return parse_meminfo_bytes(meminfo, "MemAvailable:");
}

MemoryFigure probe_memory_available(const MachineRoot& root) {
    MemoryFigure figure;
    const std::optional<std::string> text =
        read_bounded_file(path_under(root.tree, meminfo_path), memory_text_limit);
    if (text) figure.bytes = parse_meminfo_available(*text);
    // The source is set only alongside a value, so an unreadable or malformed file leaves both
    // empty.
    if (figure.bytes) figure.source = meminfo_path;
    return figure;
}

std::optional<std::uint64_t> parse_udev_installed_memory(std::string_view record) {
    // udev writes one "E:MEMORY_DEVICE_<n>_SIZE=<bytes>" per populated slot
    // and "E:MEMORY_DEVICE_<n>_PRESENT=0" for an empty one, with the slots
    // numbered across all memory arrays.
    constexpr std::string_view prefix = "E:MEMORY_DEVICE_";
    struct Device {
        std::optional<std::string_view> size, present;
    };
    // Keyed by the slot's digits as a view into record, which outlives the map; string order of
    // keys does not affect the sum.
    std::map<std::string_view, Device> devices;
    for_each_text_line(record, [&](std::string_view line) {
        if (!starts_with(line, prefix)) return;
        line.remove_prefix(prefix.size());
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = line.substr(0, equals);
        // For "3_SIZE=8589934592" the digits count is 1, the slot is "3" and the field "_SIZE".
        const std::size_t digits = static_cast<std::size_t>(
            std::find_if(key.begin(), key.end(), [](char c) { return !is_ascii_digit(c); }) - key.begin());
        // A key starting with no digit names no slot and is skipped.
        if (digits == 0) return;
        const std::string_view field = key.substr(digits);
        const std::string_view value = trim_whitespace(line.substr(equals + 1));
        Device& device = devices[key.substr(0, digits)];
        // On a repeated field the first line wins.
        if (field == "_SIZE" && !device.size) device.size = value;
        if (field == "_PRESENT" && !device.present) device.present = value;
    });

    std::uint64_t sum = 0;
    for (const auto& [number, device] : devices) {
        // A slot with a size counts unless PRESENT is exactly "0"; a missing PRESENT still counts.
        if (!device.size || (device.present && *device.present == "0")) continue;
        const std::optional<std::uint64_t> size = parse_digits_u64(*device.size);
        // One unparsable size or an overflowing total voids the whole sum rather than giving a
        // partial one.
        if (!size || *size > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
        sum += *size;
    }
    // A record with no populated slot gives none, so the probe falls back to the memory blocks.
    if (sum == 0) return std::nullopt;
    return sum;
}

std::optional<std::uint64_t> parse_memory_block_size(std::string_view text) {
    // block_size_bytes is hex: "8000000" is 134217728 bytes.
    const std::optional<std::uint64_t> value = parse_hex_digits_u64(trim_whitespace(text));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

bool is_memory_block_name(std::string_view name) {
    constexpr std::string_view prefix = "memory";
    // "memory" alone and names such as "memory_x" are refused; "memory12" is accepted.
    if (!starts_with(name, prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_ascii_digit);
}

std::optional<std::uint64_t> memory_blocks_bytes(std::uint64_t blocks, std::uint64_t block_size) {
    if (blocks == 0 || block_size == 0) return std::nullopt;
    // The division test keeps the product from wrapping.
    if (blocks > std::numeric_limits<std::uint64_t>::max() / block_size) return std::nullopt;
    return blocks * block_size;
}

MemoryFigure probe_installed_memory(const MachineRoot& root) {
    MemoryFigure figure;
    // The udev record is tried first; an unreadable record or a sum of none falls through to the
    // blocks.
    if (const std::optional<std::string> record =
            read_bounded_file(path_under(root.tree, udev_dmi_record_path), udev_record_limit)) {
        figure.bytes = parse_udev_installed_memory(*record);
        if (figure.bytes) {
            figure.source = udev_dmi_record_path;
            return figure;
        }
    }
    // The blocks of the machine's physical memory, hot-pluggable or not, as
    // the kernel divides it: online and offline blocks are both installed.
    const std::string blocks_dir = path_under(root.tree, memory_blocks_path);
    const std::optional<std::string> size_text = read_small_file(blocks_dir + "/block_size_bytes");
    const std::optional<std::uint64_t> block_size =
        size_text ? parse_memory_block_size(*size_text) : std::nullopt;
    if (!block_size) return figure;
    const std::optional<std::uint64_t> blocks = count_memory_blocks(blocks_dir);
    if (!blocks) return figure;
    // For example, 64 blocks of 134217728 bytes give 8589934592.
    figure.bytes = memory_blocks_bytes(*blocks, *block_size);
    if (figure.bytes) figure.source = memory_blocks_path;
    return figure;
}
