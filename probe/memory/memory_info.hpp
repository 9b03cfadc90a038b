#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "probe/machine_root.hpp"

// The machine's memory beyond the total the kernel manages: what it can
// still give now, and what is installed. Each figure comes with the file or
// directory it was read from, as a path on the machine.

inline constexpr const char* meminfo_path = "/proc/meminfo";
// udev's database entry for the DMI device, where it records the SMBIOS memory devices.
inline constexpr const char* udev_dmi_record_path = "/run/udev/data/+dmi:id";
inline constexpr const char* memory_blocks_path = "/sys/devices/system/memory";

// The longest udev record taken: a machine with a few dozen memory slots
// writes a few KB.
inline constexpr std::size_t udev_record_limit = std::size_t{64} * 1024;
// The longest /proc/meminfo or memory.stat taken: both are a few KB.
inline constexpr std::size_t memory_text_limit = std::size_t{64} * 1024;

struct MemoryFigure {
    std::optional<std::uint64_t> bytes;  // none when unknown
    std::string source;                  // where it came from, as a path on the machine; empty when unknown
};

// ---- available memory --------------------------------------------------

// The value of the first line of a meminfo text that starts with key
// ("MemAvailable:", "Node 0 MemTotal:"), a number of kB, in bytes; none
// without the line, with anything but digits and "kB", or when the bytes
// overflow 64 bits.
std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key);

// MemAvailable of a /proc/meminfo text ("MemAvailable:   12345678 kB"), in
// bytes; none without the line (kernels before 3.14), with anything but
// digits and "kB", or when the bytes overflow 64 bits.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);

// MemAvailable of the root's /proc/meminfo.
MemoryFigure probe_memory_available(const MachineRoot& root);

// ---- installed memory --------------------------------------------------

// The sum of the MEMORY_DEVICE_<n>_SIZE values (bytes) of a udev record's
// "E:" lines. A device whose MEMORY_DEVICE_<n>_PRESENT is 0 counts nothing;
// the first line of a key counts. None without a counted size, and none for
// the whole record when a size is not a plain decimal or the sum overflows
// 64 bits: a record that cannot be summed exactly is no answer, and the
// memory blocks answer instead.
std::optional<std::uint64_t> parse_udev_installed_memory(std::string_view record);

// block_size_bytes of the memory block directory: hexadecimal without a
// prefix ("8000000" for 128 MiB); none for 0 or anything else.
std::optional<std::uint64_t> parse_memory_block_size(std::string_view text);

// "memory" followed by one or more ASCII digits: a memory block's directory.
bool is_memory_block_name(std::string_view name);

// blocks times block_size; none for no blocks, a size of 0, or on overflow.
std::optional<std::uint64_t> memory_blocks_bytes(std::uint64_t blocks, std::uint64_t block_size);

// The installed memory under the root: udev's record of the SMBIOS memory
// devices (what the desktops' "About" pages show), else the present memory
// blocks, online and offline alike, else none.
MemoryFigure probe_installed_memory(const MachineRoot& root);
