/*
 * Reads small machine files through RegularFile, which opens read-only without blocking and keeps
 * the descriptor only when it names a regular file, noting its device, inode, size and change
 * time. Whole-file and bounded readers loop over read, and the number readers parse what the
 * bounded reader returns. path_under places a machine path below a root directory.
 */
#include "probe/base/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// A failed fstat or any non-regular file closes the descriptor and leaves fd_ at -1, so version_
// is only set for an open regular file.
RegularFile::RegularFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st{};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        version_ = {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_ctim};
    }
}

// Versions match only when all four fields match, with the change time compared down to the
// nanosecond.
bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Retries only on EINTR; any other failure returns -1 with errno set, and 0 means end of file.
ssize_t RegularFile::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t RegularFile::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::optional<std::string> read_text_file(const std::string& path) {
    RegularFile file(path.c_str());
    if (!file.is_open()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The buffer is one byte longer than small_file_limit, so a read shorter than the buffer returns
// at once without a further read. Text longer than limit fails: with limit L, L+1 bytes gathered
// give nullopt.
std::optional<std::string> read_bounded_file(const std::string& path, std::size_t limit) {
    RegularFile file(path.c_str());
    if (!file.is_open()) return std::nullopt;
    std::string text;
    char buffer[small_file_limit + 1];
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > limit) return std::nullopt;
        if (static_cast<std::size_t>(got) < sizeof buffer) return text;
    }
}

std::optional<std::string> read_small_file(const std::string& path) {
    return read_bounded_file(path, small_file_limit);
}

std::optional<std::uint64_t> read_decimal_u64(const std::string& path) {
    const std::optional<std::string> text = read_small_file(path);
    return text ? parse_trimmed_digits_u64(*text) : std::nullopt;
}

std::optional<std::uint64_t> read_small_hex_u64(const std::string& path) {
    const std::optional<std::string> text = read_small_file(path);
    return text ? parse_leading_hex_u64(*text) : std::nullopt;
}

// Trailing slashes on root are dropped first, so root "/tmp/r/" with "/proc/cpuinfo" gives
// "/tmp/r/proc/cpuinfo", and an all-slash root gives machine_path alone.
std::string path_under(const std::string& root, std::string_view machine_path) {
    std::string path = root;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path.append(machine_path);
}
