#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// A file opened for reading only when it is a regular file; closed with the object.
// Every sysfs attribute and /proc/cpuinfo is a regular file. Anything else put
// in a file's place counts as a file that cannot be opened: O_NONBLOCK keeps a
// FIFO from blocking the open, and a device such as /dev/zero is never read,
// so it cannot feed a probe endless data.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& path) : RegularFile(path.c_str()) {}
    explicit RegularFile(const char* path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // read(2), retried when a signal interrupts it: the bytes read, 0 at the
    // end of the file, -1 on an error.
    ssize_t read(char* buffer, std::size_t size);

private:
    int fd_ = -1;
};

// The longest small file taken: the kernel writes a cgroup limit or a sysfs
// cpu list in a few dozen bytes.
inline constexpr std::size_t small_file_limit = 4096;

// A small file's text, or nothing when it is not a regular file, cannot be
// read or is longer than small_file_limit. A cgroup or sysfs attribute
// comes whole from its first read, and a regular file only reads short at
// its end: a short first read is the whole file, which spares the read that
// would only see the end (these files are read several times per call).
std::optional<std::string> read_small_file(const std::string& path);
