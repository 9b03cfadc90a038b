#include "probe/cpu/cpu_topology.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/cpu/cpu_topology.hpp"

namespace {

constexpr std::size_t chunk_size = std::size_t{64} * 1024;

// The blanks that trim_whitespace removes (a line never holds a line feed).
bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What strtol skips before a number in the C locale, beyond those blanks.
bool is_number_blank(char c) { return is_trim_blank(c) || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t int32_magnitude_limit = 2147483648ULL;  // |INT32_MIN|

// The leading number of a value as std::stoi reads it: blanks, a sign,
// digits up to the first non-digit. Stored in id, which keeps its value where
// std::stoi would throw: without a digit, or out of the 32-bit range; returns
// whether it was stored. (An std::optional returned from here costs more than
// the rest of the reading: its two parts are written apart and read back as
// one.)
bool read_leading_int32(const char* p, const char* end, std::int32_t& id) {
    while (p != end && is_number_blank(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    if (p == end || !is_digit(*p)) return false;
    std::uint64_t magnitude = 0;
    for (; p != end && is_digit(*p); ++p) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        if (magnitude > int32_magnitude_limit) return false;  // however many digits follow
    }
    if (negative) {
        id = static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    } else if (magnitude < int32_magnitude_limit) {
        id = static_cast<std::int32_t>(magnitude);
    } else {
        return false;
    }
    return true;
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

// The lines that take_line may act on, by their first two bytes: for each
// first byte, the second bytes after which a key can follow, as bits over '@'
// to DEL (the second byte less 0x40). A line that begins with a space or any
// byte before it is always read: its line feed, if it is empty, or blanks
// trimmed before a key. Every other line is passed over unread after one
// look-up at most, which is most lines of the text.
using LineHeads = std::array<std::uint64_t, 256>;

constexpr LineHeads line_heads_of(std::initializer_list<std::string_view> keys) {
    LineHeads heads{};
    for (std::size_t c = 0; c <= ' '; ++c) heads[c] = ~std::uint64_t{0};
    for (const std::string_view key : keys) {
        heads[static_cast<unsigned char>(key[0])] |= std::uint64_t{1}
                                                     << (static_cast<unsigned char>(key[1]) - 0x40u);
    }
    return heads;
}

constexpr LineHeads count_heads = line_heads_of({"processor", "physical id", "core id"});
constexpr LineHeads report_heads =
    line_heads_of({"processor", "physical id", "core id", "vendor_id", "model name", "flags", "Features",
                   "CPU implementer", "CPU part", "fdiv_bug"});

// Whether take_line may act on the line that begins at line and ends at a
// line feed (the line feed itself for a line of length 0).
bool may_take(const char* line, const LineHeads& heads) {
    const auto first = static_cast<unsigned char>(line[0]);
    const std::uint64_t seconds = heads[first];
    if (seconds == 0) return false;
    if (first <= ' ') return true;
    // Not a line feed, so the line goes on at least to the next byte.
    const unsigned second = static_cast<unsigned char>(line[1]) - 0x40u;
    return second < 64 && ((seconds >> second) & 1) != 0;
}

// Where the value begins when the line at key (past its leading blanks) has
// the key word: the word, blanks, then a colon; null otherwise. The trimmed
// text before a line's first colon is the word exactly then: no key holds a
// colon, and a key's last letter is no blank. So the colon is never searched
// for, and most lines end at their first letter, before any call. Every word
// has a letter.
const char* value_of(const char* key, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - key) < word.size() || *key != word.front()) return nullptr;
    if (std::memcmp(key, word.data(), word.size()) != 0) return nullptr;
    const char* after = key + word.size();
    while (after != end && is_trim_blank(*after)) ++after;
    if (after == end || *after != ':') return nullptr;
    return after + 1;
}

// How the lines of a chunk are found: where vectors are at hand, 64 bytes at
// a time become a mask of their line feeds, bit i for byte i.
#if defined(__x86_64__)
// SSE2, 16 bytes to a compare, is part of every x86-64.
struct Sse2Lines {
    static constexpr bool masks = true;
    static std::uint64_t newline_mask(const char* block) {
        const __m128i nl = _mm_set1_epi8('\n');
        std::uint64_t mask = 0;
        for (std::size_t part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
            const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nl)));
            mask |= static_cast<std::uint64_t>(bits) << (16 * part);
        }
        return mask;
    }
};

// AVX2, 32 bytes to a compare, where the processor has it.
struct Avx2Lines {
    static constexpr bool masks = true;
    __attribute__((target("avx2"))) static std::uint64_t newline_mask(const char* block) {
        const __m256i nl = _mm256_set1_epi8('\n');
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, nl)));
        const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, nl)));
        return low_bits | (static_cast<std::uint64_t>(high_bits) << 32);
    }
};
#else
// Elsewhere memchr finds each line feed.
struct MemchrLines {
    static constexpr bool masks = false;
};
#endif

// Hands each line that lies whole between line and end to on_line, without
// its line feed, and returns where the unfinished last line begins (end when
// the bytes end with a line feed). A block of 64 bytes without a line feed is
// inside a long line, the flags most likely: the C library's memchr, built
// for the machine's widest vectors, finds the rest of it faster.
template <typename Lines, typename OnLine>
__attribute__((always_inline)) inline const char* read_lines_by(const char* line, const char* end,
                                                                const OnLine& on_line) {
    const char* block = line;
    if constexpr (Lines::masks) {
        while (end - block >= 64) {
            std::uint64_t mask = Lines::newline_mask(block);
            if (mask == 0) {
                const void* nl = std::memchr(block + 64, '\n', static_cast<std::size_t>(end - block - 64));
                if (nl == nullptr) return line;
                const char* const line_end = static_cast<const char*>(nl);
                on_line(line, line_end);
                line = line_end + 1;
                block = line;
                continue;
            }
            for (; mask != 0; mask &= mask - 1) {
                const char* const line_end = block + __builtin_ctzll(mask);
                on_line(line, line_end);
                line = line_end + 1;
            }
            block += 64;
        }
    }
    while (line != end) {
        // The bytes from line to block hold no line feed.
        const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(end - block));
        if (nl == nullptr) return line;
        const char* const line_end = static_cast<const char*>(nl);
        on_line(line, line_end);
        line = line_end + 1;
        block = line;
    }
    return end;
}

#if defined(__x86_64__)
template <typename OnLine>
__attribute__((target("avx2")))
const char* read_lines_avx2(const char* line, const char* end, const OnLine& on_line) {
    return read_lines_by<Avx2Lines>(line, end, on_line);
}
#endif

// read_lines_by the widest vectors that this processor has.
template <typename OnLine>
const char* read_lines(const char* line, const char* end, const OnLine& on_line) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return read_lines_avx2(line, end, on_line);
    return read_lines_by<Sse2Lines>(line, end, on_line);
#else
    return read_lines_by<MemchrLines>(line, end, on_line);
#endif
}

// The longest run of digits that the carry keeps as it is: past it, a number
// has more digits than any 32-bit one, or zeros that a longer run of zeros
// reads like.
constexpr std::size_t kept_digits = 11;

bool all_digits(const char* p, std::size_t n) { return std::all_of(p, p + n, is_digit); }

// A list of words to look for, "hypervisor" after them, with the indexes of
// those that begin with each byte, that end with each and that have each
// length: most words of a line are told apart from the list by these alone.
template <std::size_t N>
struct WordList {
    static_assert(N < 64, "a bit for each word and one for the hypervisor");
    std::array<std::string_view, N + 1> words{};
    std::array<std::uint64_t, 256> by_first{};
    std::array<std::uint64_t, 256> by_last{};
    std::array<std::uint64_t, 16> by_length{};  // no word here is longer than 15 bytes
};

template <std::size_t N>
constexpr WordList<N> word_list(const std::array<std::string_view, N>& wanted) {
    WordList<N> list;
    for (std::size_t i = 0; i <= N; ++i) {
        list.words[i] = i < N ? wanted[i] : std::string_view("hypervisor");
        list.by_first[static_cast<unsigned char>(list.words[i].front())] |= std::uint64_t{1} << i;
        list.by_last[static_cast<unsigned char>(list.words[i].back())] |= std::uint64_t{1} << i;
        list.by_length[list.words[i].size()] |= std::uint64_t{1} << i;
    }
    return list;
}

constexpr WordList<x86_flag_words.size()> x86_flag_list = word_list(x86_flag_words);
constexpr WordList<arm_feature_words.size()> arm_feature_list = word_list(arm_feature_words);

// Bit i is set where the list's word i is among the words of text, which any
// blank (what isspace is, in a line) parts.
template <std::size_t N>
std::uint64_t words_among(std::string_view text, const WordList<N>& list) {
    std::uint64_t found = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    // Every blank is a byte up to a space, so most bytes take one comparison.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' && is_number_blank(c); };
    while (p != end) {
        while (p != end && blank(*p)) ++p;
        const char* const word = p;
        while (p != end && !blank(*p)) ++p;
        const auto length = static_cast<std::size_t>(p - word);
        if (length == 0 || length >= list.by_length.size()) continue;
        std::uint64_t maybe = list.by_first[static_cast<unsigned char>(word[0])] & list.by_length[length] &
                              list.by_last[static_cast<unsigned char>(word[length - 1])];
        for (; maybe != 0; maybe &= maybe - 1) {
            const auto i = static_cast<std::size_t>(__builtin_ctzll(maybe));
            if (std::string_view(word, length) == list.words[i]) found |= std::uint64_t{1} << i;
        }
    }
    return found;
}

template <std::size_t N>
std::vector<std::string> words_of(std::uint64_t found, const WordList<N>& list) {
    std::vector<std::string> listed;
    listed.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
        if ((found >> i) & 1) listed.emplace_back(list.words[i]);
    }
    return listed;
}

// The words of one kind of line ("flags", "Features") that all such lines share.
template <std::size_t N>
struct SharedWords {
    explicit SharedWords(const WordList<N>& wanted) : words(wanted) {}

    const WordList<N>& words;
    std::uint64_t shared = ~std::uint64_t{0};
    bool seen = false;
    // The last line's value and its words: the lines of every processor
    // are most often the same, and a comparison costs less than the words.
    std::string last_text;
    std::uint64_t last_found = 0;

    // The words of one more line's value; returns them.
    std::uint64_t add(std::string_view text) {
        if (!seen || text != last_text) {
            last_text.assign(text.data(), text.size());
            last_found = words_among(text, words);
        }
        seen = true;
        shared &= last_found;
        return last_found;
    }
    std::vector<std::string> listed() const {
        return seen ? words_of(shared, words) : std::vector<std::string>{};
    }
};

}  // namespace

// What the parser keeps for a report along the text.
struct CpuinfoParser::Report {
    explicit Report(CpuReport& into) : out(into) {}

    CpuReport& out;
    // A line begun in an earlier chunk, as it came, while it is no longer
    // than the report reads.
    std::string line;
    bool line_too_long = false;

    // The block being read: its processors are out.processors from here on.
    std::size_t block_first = 0;
    std::optional<std::string> implementer;
    std::optional<std::string> part;

    bool vendor_seen = false;
    bool model_seen = false;
    SharedWords<x86_flag_words.size()> flags{x86_flag_list};
    SharedWords<arm_feature_words.size()> features{arm_feature_list};

    void carry(const char* begin, const char* end) {
        if (line_too_long) return;
        if (line.size() + static_cast<std::size_t>(end - begin) > cpu_report_line_limit) {
            line_too_long = true;
            line.clear();
            return;
        }
        line.append(begin, end);
    }

    // Out of line, so that the line reader stays as small as the counts need it.
    __attribute__((noinline)) void processor(const char* value, const char* end);
    __attribute__((noinline)) void take_line(const char* key, const char* end);
    // Given the block's ids as the counts read them (-1: none).
    __attribute__((noinline)) void end_block(std::int32_t physical_id, std::int32_t core_id);
    void finish();
};

void CpuinfoParser::Report::processor(const char* value, const char* end) {
    CpuProcessorReport& added = out.processors.emplace_back();
    std::int32_t number = 0;
    if (read_leading_int32(value, end, number)) added.processor = number;
}

// A line whose key, past its leading blanks, begins at key, and all of whose
// text is at hand.
void CpuinfoParser::Report::take_line(const char* key, const char* end) {
    const auto text = [end](const char* value) {
        return trim_whitespace(std::string_view(value, static_cast<std::size_t>(end - value)));
    };
    // Most of a CPU's lines are none of these: their first letter says so.
    if (key == end) return;
    switch (*key) {
        case 'v':  // vendor_id
        case 'm':  // model name
        case 'f':  // flags, fdiv_bug
        case 'F':  // Features
        case 'C':  // CPU implementer, CPU part
            break;
        default:
            return;
    }
    if (const char* value = value_of(key, end, "vendor_id")) {
        if (!vendor_seen) out.vendor = text(value);
        vendor_seen = true;
    } else if ((value = value_of(key, end, "model name"))) {
        if (!model_seen) out.model_name = text(value);
        model_seen = true;
    } else if ((value = value_of(key, end, "flags"))) {
        const bool first = !flags.seen;
        const std::uint64_t found = flags.add(text(value));
        if (first) out.hypervisor = ((found >> x86_flag_words.size()) & 1) != 0;
    } else if ((value = value_of(key, end, "Features"))) {
        features.add(text(value));
    } else if ((value = value_of(key, end, "CPU implementer"))) {
        implementer = text(value);
    } else if ((value = value_of(key, end, "CPU part"))) {
        part = text(value);
    } else if (value_of(key, end, "fdiv_bug") != nullptr) {
        out.fdiv_bug = true;
    }
}

void CpuinfoParser::Report::end_block(std::int32_t physical_id, std::int32_t core_id) {
    const auto name = [](std::string& field, const std::optional<std::string>& named) {
        if (named) field = *named;
    };
    if (block_first < out.processors.size()) {
        const bool core_named = physical_id >= 0 && core_id >= 0;
        for (std::size_t i = block_first; i < out.processors.size(); ++i) {
            name(out.processors[i].implementer, implementer);
            name(out.processors[i].part, part);
            if (core_named) {
                out.processors[i].physical_id = physical_id;
                out.processors[i].core_id = core_id;
            }
        }
    } else if (implementer || part) {
        for (CpuProcessorReport& earlier : out.processors) {
            if (!earlier.implementer.empty() || !earlier.part.empty()) continue;
            name(earlier.implementer, implementer);
            name(earlier.part, part);
        }
    }
    block_first = out.processors.size();
    implementer.reset();
    part.reset();
}

void CpuinfoParser::Report::finish() {
    out.flags_seen = flags.seen;
    out.flags = flags.listed();
    out.features = features.listed();
}

CpuinfoParser::CpuinfoParser(CpuReport* report) {
    if (report == nullptr) return;
    *report = CpuReport{};
    report_ = std::make_unique<Report>(*report);
}

CpuinfoParser::~CpuinfoParser() = default;

void CpuinfoParser::feed(const char* data, std::size_t size) {
    const char* line = data;
    const char* const end = data + size;
    if (carry_len_ != 0) {
        // A line begun in an earlier chunk: its head joins the carry up to its
        // line feed, and the carry is read like any line.
        const void* nl = std::memchr(data, '\n', size);
        if (nl == nullptr) {
            carry(data, end);
            return;
        }
        line = static_cast<const char*>(nl);
        carry(data, line);
        take_carried_line();
        ++line;
    }
    // Lines that lie whole in the chunk are read in place.
    if (report_ == nullptr) {
        line = read_lines(line, end, [this](const char* begin, const char* line_end) {
            if (may_take(begin, count_heads)) take_line(begin, line_end, false);
        });
    } else {
        line = read_lines(line, end, [this](const char* begin, const char* line_end) {
            if (may_take(begin, report_heads)) {
                take_line(begin, line_end,
                          static_cast<std::size_t>(line_end - begin) <= cpu_report_line_limit);
            }
        });
    }
    carry(line, end);  // the start of a line that a later chunk ends, if any
}

void CpuinfoParser::take_line(const char* begin, const char* end, bool whole) {
    if (begin == end) {
        end_block();  // a line of length 0 ends a block
        return;
    }
    const char* key = begin;
    while (key != end && is_trim_blank(*key)) ++key;
    if (key == end) return;
    if (*key == 'p') {
        if (const char* value = value_of(key, end, "processor")) {
            count_processor();
            if (report_ != nullptr) report_->processor(value, end);
        } else if ((value = value_of(key, end, "physical id"))) {
            read_leading_int32(value, end, physical_id_);
        }
    } else if (*key == 'c') {
        if (const char* value = value_of(key, end, "core id")) read_leading_int32(value, end, core_id_);
    } else if (report_ != nullptr && whole) {
        report_->take_line(key, end);
    }
}

void CpuinfoParser::take_carried_line() {
    if (report_ != nullptr && !report_->line_too_long) {
        // The line as it came, all of it, for the report and the counts alike.
        const std::string& line = report_->line;
        take_line(line.data(), line.data() + line.size(), true);
    } else {
        take_line(carry_, carry_ + carry_len_, false);
    }
    carry_len_ = 0;
    if (report_ != nullptr) {
        report_->line.clear();
        report_->line_too_long = false;
    }
}

// The carry keeps what take_line reads of a line the same while it stays
// short. Only runs of blanks and of digits can make the head of a line long:
// a run of blanks is kept to two (inside a key neither is its one space,
// elsewhere both are skipped; a vertical tab or form feed in the run stays,
// as it ends a key), a run of zeros to eleven (before a number's first other
// digit they add nothing, after it eleven put it out of range already), and
// the digits after eleven from the first that is not 0 are dropped (out of
// range already too). Then blanks, a key, blanks, the colon, blanks, a sign
// and a number take at most 2 + 11 + 2 + 1 + 2 + 1 + 22 bytes, and what lies
// past the capacity is never read.
void CpuinfoParser::carry(const char* begin, const char* end) {
    if (report_ != nullptr) report_->carry(begin, end);
    for (const char* p = begin; p != end && carry_len_ < carry_capacity; ++p) {
        const char c = *p;
        const std::size_t n = carry_len_;
        if (is_number_blank(c) && n >= 2 && is_number_blank(carry_[n - 1]) &&
            is_number_blank(carry_[n - 2])) {
            if (!is_trim_blank(c)) carry_[n - 1] = c;
            continue;
        }
        if (is_digit(c) && n >= kept_digits && all_digits(carry_ + n - kept_digits, kept_digits)) {
            const char* const run = carry_ + n - kept_digits;
            if (*run != '0') continue;
            if (c == '0' && std::all_of(run, run + kept_digits, [](char d) { return d == '0'; })) continue;
        }
        carry_[carry_len_++] = c;
    }
}

void CpuinfoParser::count_processor() {
    if (processors_ < std::numeric_limits<std::int32_t>::max()) ++processors_;
}

void CpuinfoParser::end_block() {
    if (physical_id_ >= 0 && core_id_ >= 0) add_pair();
    if (report_ != nullptr) report_->end_block(physical_id_, core_id_);
    physical_id_ = -1;
    core_id_ = -1;
}

void CpuinfoParser::add_pair() {
    const std::uint64_t pair =
        (static_cast<std::uint64_t>(physical_id_) << 32) | static_cast<std::uint64_t>(core_id_);
    // Hyper-threads of a core are often listed one after the other.
    if (!pairs_.empty() && pairs_.back() == pair) return;
    pairs_.push_back(pair);
    if (pairs_.size() >= compact_at_) {
        // Hyper-threads repeat their core's pair: fold repeats away as they pile up.
        compact_pairs();
        compact_at_ = std::max(compact_at_, pairs_.size() * 2);
    }
}

void CpuinfoParser::compact_pairs() {
    // Pairs appended in order, as the kernel lists the cores on many
    // machines, are sorted already: one look costs less than a sort.
    if (!std::is_sorted(pairs_.begin(), pairs_.end())) std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
}

CpuTopology CpuinfoParser::finish() {
    if (carry_len_ != 0) take_carried_line();  // a last line without a line feed
    end_block();
    if (report_ != nullptr) report_->finish();
    compact_pairs();
    CpuTopology result;
    result.physical_cores = static_cast<std::int32_t>(
        std::min<std::size_t>(pairs_.size(), std::numeric_limits<std::int32_t>::max()));
    result.logical_threads = processors_;
    return result;
}

CpuTopology parse_cpuinfo(std::istream& in, CpuReport* report) {
    CpuinfoParser parser(report);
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

CpuTopology probe_cpu_topology_at(const std::string& cpuinfo, CpuReport* report) {
    RegularFile file(cpuinfo.c_str());
    if (!file.is_open()) {
        if (report != nullptr) *report = CpuReport{};
        CpuTopology fallback;
        fallback.logical_threads = hardware_concurrency_threads();
        return fallback;
    }
    CpuinfoParser parser(report);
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
        if (*p != ',') return std::nullopt;
        ++p;
        if (p == end) return std::nullopt;  // a comma, and a number after it
    }
    return merge_cpu_ranges(std::move(ranges));
}

std::vector<CpuRange> merge_cpu_ranges(std::vector<CpuRange> ranges) {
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

std::optional<std::vector<CpuRange>> read_cpu_list(const std::string& path) {
    const std::optional<std::string> text = read_small_file(path);
    if (!text) return std::nullopt;
    return parse_cpu_list(*text);
}

std::optional<std::string> read_core_cpus_text(const std::string& cpu_dir, std::int64_t cpu) {
    const std::string topology = cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/";
    std::optional<std::string> text = read_small_file(topology + "core_cpus_list");
    if (!text) text = read_small_file(topology + "thread_siblings_list");
    return text;
}

std::int32_t count_cores_from_topology(const std::filesystem::path& cpu_dir) {
    const std::string& dir = cpu_dir.native();
    const std::optional<std::vector<CpuRange>> online = read_cpu_list(dir + "/online");
    if (!online) return 0;
    std::vector<std::vector<CpuRange>> cores;
    for (const CpuRange& range : *online) {
        for (std::int64_t cpu = range.first; cpu <= range.last; ++cpu) {
            const std::optional<std::string> siblings = read_core_cpus_text(dir, cpu);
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
