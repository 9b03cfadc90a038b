#include "probe/cpu_topology.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "probe/file_reading.hpp"
#include "probe/text.hpp"

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

// The blanks that trim_whitespace removes (a line never holds a line feed).
bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What strtol skips before a number in the C locale, beyond those blanks.
bool is_number_blank(char c) { return is_trim_blank(c) || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t int32_magnitude_limit = 2147483648ULL;  // |INT32_MIN|

#if defined(__SSE2__)
// Bit i is set where block[i] is a line feed, over the 64 bytes at block.
std::uint64_t newline_mask(const char* block) {
    const __m128i nl = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nl)));
        mask |= static_cast<std::uint64_t>(bits) << (16 * part);
    }
    return mask;
}
#endif

// A sign and a magnitude as a 32-bit id; nothing where std::stoi throws out_of_range.
std::optional<std::int32_t> to_int32(std::uint64_t magnitude, bool negative) {
    const std::uint64_t limit = negative ? int32_magnitude_limit : int32_magnitude_limit - 1;
    if (magnitude > limit) return std::nullopt;
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
}

// The leading number of a value as std::stoi reads it: blanks, a sign,
// digits up to the first non-digit; nothing without a digit or out of range.
std::optional<std::int32_t> leading_int32(const char* p, const char* end) {
    while (p != end && is_number_blank(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    if (p == end || !is_digit(*p)) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (; p != end && is_digit(*p); ++p) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        if (magnitude > int32_magnitude_limit) return std::nullopt;  // however many digits follow
    }
    return to_int32(magnitude, negative);
}

// A CPU number at p, its digits up to the first non-digit; nothing without a
// digit or past the 32-bit range. p ends after the digits.
std::optional<std::int32_t> cpu_number(const char*& p, const char* end) {
    if (p == end || !is_digit(*p)) return std::nullopt;
    std::uint64_t value = 0;
    for (; p != end && is_digit(*p); ++p) {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > int32_magnitude_limit - 1) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

void CpuinfoParser::feed(const char* data, std::size_t size) {
    const char* line = data;
    const char* const end = data + size;
    // A line begun in an earlier chunk goes on byte by byte up to its line feed.
    if (state_ != State::LineStart) line = feed_bytes(line, end);
    // Lines that lie whole in the chunk are read in place, their line feeds
    // found 64 bytes at a time (SSE2 is part of every x86-64).
    const char* block = line;
#if defined(__SSE2__)
    for (; end - block >= 64; block += 64) {
        for (std::uint64_t mask = newline_mask(block); mask != 0; mask &= mask - 1) {
            const char* const line_end = block + __builtin_ctzll(mask);
            take_line(line, line_end);
            line = line_end + 1;
        }
    }
#endif
    while (line != end) {
        // The bytes from line to block hold no line feed.
        const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(end - block));
        if (nl == nullptr) {
            feed_bytes(line, end);  // the start of a line that a later chunk ends
            return;
        }
        const char* const line_end = static_cast<const char*>(nl);
        take_line(line, line_end);
        line = line_end + 1;
        block = line;
    }
}

void CpuinfoParser::take_line(const char* begin, const char* end) {
    if (begin == end) {
        end_block();  // a line of length 0 ends a block
        return;
    }
    const char* key = begin;
    while (key != end && is_trim_blank(*key)) ++key;
    if (key == end) return;
    // The trimmed text before the first colon is one of the keys exactly when
    // the line, past its leading blanks, begins with the key, then blanks, then
    // a colon: no key holds a colon, and a key's last letter is no blank. So
    // the colon is never searched for, and most lines end at their first letter.
    Key kind = Key::Unknown;
    const char* after = key;
    const auto starts_with = [&](std::string_view word) {
        if (static_cast<std::size_t>(end - key) < word.size()) return false;
        if (std::memcmp(key, word.data(), word.size()) != 0) return false;
        after = key + word.size();
        return true;
    };
    if (*key == 'p') {
        if (starts_with("processor")) {
            kind = Key::Processor;
        } else if (starts_with("physical id")) {
            kind = Key::PhysicalId;
        }
    } else if (*key == 'c') {
        if (starts_with("core id")) kind = Key::CoreId;
    }
    if (kind == Key::Unknown) return;
    while (after != end && is_trim_blank(*after)) ++after;
    if (after == end || *after != ':') return;
    const char* const value = after + 1;
    switch (kind) {
        case Key::Processor:
            count_processor();
            break;
        case Key::PhysicalId:
            if (const std::optional<std::int32_t> id = leading_int32(value, end)) physical_id_ = *id;
            break;
        case Key::CoreId:
            if (const std::optional<std::int32_t> id = leading_int32(value, end)) core_id_ = *id;
            break;
        case Key::Unknown:
            break;
    }
}

const char* CpuinfoParser::feed_bytes(const char* data, const char* end) {
    for (const char* p = data; p != end; ++p) {
        const char c = *p;
        if (c == '\n') {
            end_line();
            return p + 1;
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
                if (nl == nullptr) return end;
                p = static_cast<const char*>(nl) - 1;
                break;
            }
        }
    }
    return end;
}

CpuinfoParser::Key CpuinfoParser::key_kind(std::string_view key) {
    if (key == "processor") return Key::Processor;
    if (key == "physical id") return Key::PhysicalId;
    if (key == "core id") return Key::CoreId;
    return Key::Unknown;
}

void CpuinfoParser::count_processor() {
    if (processors_ < std::numeric_limits<std::int32_t>::max()) ++processors_;
}

void CpuinfoParser::close_key() {
    key_kind_ = key_kind(std::string_view(key_, key_trimmed_));
    switch (key_kind_) {
        case Key::Processor:
            count_processor();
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
    const std::optional<std::int32_t> value = to_int32(magnitude_, negative_);
    if (!value) return;
    if (key_kind_ == Key::PhysicalId) {
        physical_id_ = *value;
    } else if (key_kind_ == Key::CoreId) {
        core_id_ = *value;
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
    pairs_.push_back((static_cast<std::uint64_t>(physical_id_) << 32) | static_cast<std::uint64_t>(core_id_));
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
    // No zero fill: each read fills what it reports.
    const std::unique_ptr<char[]> buffer(new char[chunk_size]);
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(chunk_size));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        parser.feed(buffer.get(), static_cast<std::size_t>(got));
    }
    return parser.finish();
}

CpuTopology probe_cpu_topology_at(const std::filesystem::path& cpuinfo) {
    RegularFile file(cpuinfo);
    if (!file.is_open()) {
        CpuTopology fallback;
        fallback.logical_threads = hardware_concurrency_threads();
        return fallback;
    }
    CpuinfoParser parser;
    // No zero fill: read(2) writes what it reports, and 64 KiB of zeros would
    // cost more than parsing a small machine's whole text.
    const std::unique_ptr<char[]> buffer(new char[chunk_size]);
    for (;;) {
        const ssize_t got = file.read(buffer.get(), chunk_size);
        if (got <= 0) break;  // end of file, or a read error ends the text
        parser.feed(buffer.get(), static_cast<std::size_t>(got));
    }
    CpuTopology result = parser.finish();
    if (result.logical_threads == 0) result.logical_threads = hardware_concurrency_threads();
    return result;
}

CpuTopology probe_cpu_topology() { return probe_cpu_topology_at(cpuinfo_path); }

std::optional<std::vector<CpuRange>> parse_cpu_list(std::string_view text) {
    text = trim_whitespace(text);
    std::vector<CpuRange> ranges;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const std::optional<std::int32_t> first = cpu_number(p, end);
        if (!first) return std::nullopt;
        CpuRange range{*first, *first};
        if (p != end && *p == '-') {
            ++p;
            const std::optional<std::int32_t> last = cpu_number(p, end);
            if (!last || *last < *first) return std::nullopt;
            range.last = *last;
        }
        ranges.push_back(range);
        if (p == end) break;
        if (*p != ',' || ++p == end) return std::nullopt;  // a comma, and a number after it
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<CpuRange> merged;
    for (const CpuRange& range : ranges) {
        // Ranges that overlap or touch (the last CPU of one beside the first of the next) become one.
        if (!merged.empty() && std::int64_t{range.first} <= std::int64_t{merged.back().last} + 1) {
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::int32_t count_cores_from_topology(const std::filesystem::path& cpu_dir) {
    const std::string& dir = cpu_dir.native();
    const std::optional<std::string> online_text = read_small_file(dir + "/online");
    if (!online_text) return 0;
    const std::optional<std::vector<CpuRange>> online = parse_cpu_list(*online_text);
    if (!online) return 0;
    std::vector<std::vector<CpuRange>> cores;
    for (const CpuRange& range : *online) {
        for (std::int64_t cpu = range.first; cpu <= range.last; ++cpu) {
            const std::string topology = dir + "/cpu" + std::to_string(cpu) + "/topology/";
            std::optional<std::string> siblings = read_small_file(topology + "core_cpus_list");
            if (!siblings) siblings = read_small_file(topology + "thread_siblings_list");
            if (!siblings) return 0;  // an offline CPU has no topology, an online one always
            std::optional<std::vector<CpuRange>> core = parse_cpu_list(*siblings);
            if (!core || core->empty()) return 0;  // a CPU is in its own core
            cores.push_back(std::move(*core));
        }
    }
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    return static_cast<std::int32_t>(
        std::min<std::size_t>(cores.size(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t hardware_concurrency_threads() {
    const unsigned int threads = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<std::int32_t>(
        std::min<unsigned int>(threads, std::numeric_limits<std::int32_t>::max()));
}
