#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "probe/base/text.hpp"

// Reading the machine's files: every sysfs attribute, /proc/cpuinfo and the
// /proc/self files are regular files, and each probe reads them through here.

// Which file a path led to and how it stood when it was opened: a write to
// the file moves its change time, a rename over its path its inode; but a
// write within the same tick of the kernel's file clock as the one before it
// may leave the change time as it was (the clock's tick is a few ms).
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    timespec changed{};
};
bool operator==(const FileVersion& a, const FileVersion& b);

// A file opened for reading only when it is a regular file; closed with the object.
// Anything else put in a file's place counts as a file that cannot be opened:
// O_NONBLOCK keeps a FIFO from blocking the open, and a device such as
// /dev/zero is never read, so it cannot feed a probe endless data.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& path) : RegularFile(path.c_str()) {}
    explicit RegularFile(const char* path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Its size when it was opened; 0 when it is not open.
    std::uint64_t size() const { return version_.size; }
    // Its version when it was opened; all zero when it is not open.
    const FileVersion& version() const { return version_; }

    // read(2), retried when a signal interrupts it: the bytes read, 0 at the
    // end of the file, -1 on an error.
    ssize_t read(char* buffer, std::size_t size);
    // The same with pread(2), at offset, leaving the file's position alone.
    ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset);

private:
    int fd_ = -1;
    FileVersion version_;
};

// The whole content of a file, or nothing when it is not a regular file or
// cannot be read. sysfs attributes can fail on read (a device gone, a driver
// refusing).
std::optional<std::string> read_text_file(const std::string& path);

// The longest small file taken: the kernel writes a cgroup limit or a sysfs
// cpu list in a few dozen bytes.
inline constexpr std::size_t small_file_limit = 4096;

// A file's text, or nothing when it is not a regular file, cannot be read
// or is longer than limit. It is read in reads of small_file_limit + 1
// bytes, and a short read ends it: a regular file only reads short at its
// end, and a cgroup or sysfs attribute, or a /proc file made whole on open
// (/proc/meminfo, memory.stat), comes whole from its reads. A short first
// read is the whole file, which spares the read that would only see the end.
std::optional<std::string> read_bounded_file(const std::string& path, std::size_t limit);

// A small file's text: read_bounded_file up to small_file_limit (these files
// are read several times per call).
std::optional<std::string> read_small_file(const std::string& path);

// A small file holding one decimal number, blanks around it ("1024\n", as
// sysfs writes cpu_capacity and mem_info_vram_used): parse_trimmed_digits_u64
// of its text; none when it cannot be read or holds anything else.
std::optional<std::uint64_t> read_decimal_u64(const std::string& path);

// A small file whose text starts with a hex number ("0x10de\n", as sysfs
// writes a PCI function's ids): parse_leading_hex_u64 of its text, in the one
// read that a short file takes; none when it cannot be read or holds none.
std::optional<std::uint64_t> read_small_hex_u64(const std::string& path);

// Where a file of the machine lies under root, "/" on the machine and a
// fixture tree in tests: "/proc/meminfo" under "/tmp/m/" is "/tmp/m/proc/meminfo".
std::string path_under(const std::string& root, std::string_view machine_path);

// The longest line for_each_line passes on. A mount point and a root are at
// most PATH_MAX bytes each, four times that once escaped; a longer line (an
// overlay mount with a long list of layers, say) is never a cgroup line and
// is skipped whole, so memory stays bounded whatever the file holds.
inline constexpr std::size_t max_line_length = std::size_t{64} * 1024;

// The bytes for_each_line asks for at each read; a line may span several reads.
inline constexpr std::size_t line_read_size = std::size_t{16} * 1024;

// Calls take(line) for each line of a regular file, without its line feed; a
// last line without one counts, an empty last line does not, and a line longer
// than max_line_length is skipped. False when the file cannot be opened or a
// read fails (after the lines before the failure were taken).
template <typename Take>
bool for_each_line(const std::string& path, Take&& take) {
    RegularFile file(path.c_str());
    if (!file.is_open()) return false;
    std::string line;  // the head of a line that earlier reads began
    bool too_long = false;
    char buffer[line_read_size];
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) break;
        const std::string_view rest = take_ended_lines(
            std::string_view(buffer, static_cast<std::size_t>(got)), [&](std::string_view ended) {
                if (!too_long && line.size() + ended.size() <= max_line_length) {
                    if (line.empty()) {
                        take(ended);
                    } else {
                        line.append(ended);
                        take(std::string_view(line));
                    }
                }
                line.clear();
                too_long = false;
            });
        if (!too_long && line.size() + rest.size() <= max_line_length) {
            line.append(rest);
        } else {
            too_long = true;
            line.clear();
        }
    }
    if (!too_long && !line.empty()) take(std::string_view(line));
    return true;
}
