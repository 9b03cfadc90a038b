#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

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
