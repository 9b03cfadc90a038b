#include "probe/cpu_topology.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "probe/hw_facts.hpp"

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

// The blanks that trim_whitespace removes (a line never holds a line feed).
bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What strtol skips before a number in the C locale, beyond those blanks.
bool is_number_blank(char c) { return is_trim_blank(c) || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t int32_magnitude_limit = 2147483648ULL;  // |INT32_MIN|

}  // namespace

void CpuinfoParser::feed(const char* data, std::size_t size) {
    const char* const end = data + size;
    for (const char* p = data; p != end; ++p) {
        const char c = *p;
        if (c == '\n') {
            end_line();
            continue;
        }
        switch (state_) {
            case State::LineStart:
                state_ = State::Key;
                [[fallthrough]];
            case State::Key:
                if (c == ':') {
                    close_key();
                } else if (key_len_ == 0 && is_trim_blank(c)) {
                    // leading blanks of the key are trimmed away
                } else if (key_len_ < key_capacity) {
                    key_[key_len_++] = c;
                    if (!is_trim_blank(c)) key_trimmed_ = key_len_;
                } else if (is_trim_blank(c)) {
                    ++key_len_;  // trailing blanks may still be trimmed
                } else {
                    // No key that counts is this long: the line is ignored.
                    state_ = State::Skip;
                }
                break;
            case State::ValueSpace:
                if (is_number_blank(c)) break;
                if (c == '+' || c == '-') {
                    negative_ = (c == '-');
                    state_ = State::ValueSign;
                    break;
                }
                [[fallthrough]];
            case State::ValueSign:
                if (!is_digit(c)) {
                    state_ = State::Skip;  // no number: the id keeps its value
                    break;
                }
                state_ = State::ValueDigits;
                [[fallthrough]];
            case State::ValueDigits:
                if (is_digit(c)) {
                    if (magnitude_ <= int32_magnitude_limit) {
                        magnitude_ = magnitude_ * 10 + static_cast<std::uint64_t>(c - '0');
                    } else {
                        value_overflow_ = true;
                    }
                } else {
                    // Like std::stoi, the number ends at the first non-digit.
                    store_value();
                    state_ = State::Skip;
                }
                break;
            case State::Skip: {
                // Jump to the end of the line at once.
                const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                if (nl == nullptr) return;
                p = static_cast<const char*>(nl) - 1;
                break;
            }
        }
    }
}

void CpuinfoParser::close_key() {
    key_kind_ = Key::Unknown;
    const std::string_view key(key_, key_trimmed_);
    if (key == "processor") {
        key_kind_ = Key::Processor;
    } else if (key == "physical id") {
        key_kind_ = Key::PhysicalId;
    } else if (key == "core id") {
        key_kind_ = Key::CoreId;
    }
    switch (key_kind_) {
        case Key::Processor:
            if (processors_ < std::numeric_limits<std::int32_t>::max()) ++processors_;
            state_ = State::Skip;
            break;
        case Key::PhysicalId:
        case Key::CoreId:
            negative_ = false;
            value_overflow_ = false;
            magnitude_ = 0;
            state_ = State::ValueSpace;
            break;
        case Key::Unknown:
            state_ = State::Skip;
            break;
    }
}

void CpuinfoParser::store_value() {
    if (value_overflow_) return;
    const std::uint64_t limit = negative_ ? int32_magnitude_limit : int32_magnitude_limit - 1;
    if (magnitude_ > limit) return;  // std::stoi would throw out_of_range
    const std::int64_t signed_value =
        negative_ ? -static_cast<std::int64_t>(magnitude_) : static_cast<std::int64_t>(magnitude_);
    const auto value = static_cast<std::int32_t>(signed_value);
    if (key_kind_ == Key::PhysicalId) {
        physical_id_ = value;
    } else if (key_kind_ == Key::CoreId) {
        core_id_ = value;
    }
}

void CpuinfoParser::end_line() {
    if (state_ == State::LineStart) {
        end_block();  // a line of length 0 ends a block
    } else if (state_ == State::ValueDigits) {
        store_value();
    }
    state_ = State::LineStart;
    key_len_ = 0;
    key_trimmed_ = 0;
}

void CpuinfoParser::end_block() {
    if (physical_id_ >= 0 && core_id_ >= 0) add_pair();
    physical_id_ = -1;
    core_id_ = -1;
}

void CpuinfoParser::add_pair() {
    pairs_.push_back((static_cast<std::uint64_t>(physical_id_) << 32) |
                     static_cast<std::uint64_t>(core_id_));
    if (pairs_.size() >= compact_at_) {
        // Hyper-threads repeat their core's pair: fold repeats away as they pile up.
        std::sort(pairs_.begin(), pairs_.end());
        pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
        compact_at_ = std::max(compact_at_, pairs_.size() * 2);
    }
}

CpuTopology CpuinfoParser::finish() {
    if (state_ != State::LineStart) end_line();  // a last line without a line feed
    end_block();
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    CpuTopology result;
    result.physical_cores = static_cast<std::int32_t>(
        std::min<std::size_t>(pairs_.size(), std::numeric_limits<std::int32_t>::max()));
    result.logical_threads = processors_;
    return result;
}

CpuTopology parse_cpuinfo(std::istream& in) {
    CpuinfoParser parser;
    const auto buffer = std::make_unique<char[]>(chunk_size);
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(chunk_size));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        parser.feed(buffer.get(), static_cast<std::size_t>(got));
    }
    return parser.finish();
}

CpuTopology probe_cpu_topology_at(const std::filesystem::path& cpuinfo) {
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open;
    // only a regular file is read, so a device cannot feed endless data.
    const int fd = ::open(cpuinfo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        CpuTopology fallback;
        fallback.logical_threads = hardware_concurrency_threads();
        return fallback;
    }
    CpuinfoParser parser;
    const auto buffer = std::make_unique<char[]>(chunk_size);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), chunk_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of file, or a read error ends the text
        parser.feed(buffer.get(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    CpuTopology result = parser.finish();
    if (result.logical_threads == 0) result.logical_threads = hardware_concurrency_threads();
    return result;
}

CpuTopology probe_cpu_topology() { return probe_cpu_topology_at(cpuinfo_path); }
