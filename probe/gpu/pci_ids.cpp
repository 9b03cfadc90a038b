#include "probe/gpu/pci_ids.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"

ssize_t PciIdsText::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
    if (offset >= text_.size()) return 0;
    const std::size_t count = std::min<std::size_t>(size, text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, count);
    return static_cast<ssize_t>(count);
}

namespace {

constexpr std::uint32_t end_id = 0x10000;   // the id of a top-level line that is no vendor's: above every id
constexpr std::size_t window = 4096;        // what one step of the vendor search reads around its middle
constexpr std::size_t whole_range = 16384;  // a range no longer than this is read whole
constexpr std::size_t tail = 256;    // read past a piece, so that a line found in it mostly comes whole
constexpr std::size_t padding = 16;  // zero bytes after what was read: the scans look ahead
constexpr std::size_t first_piece = 16 << 10;    // a section's first piece, doubled from piece to piece
constexpr std::size_t largest_piece = 64 << 10;  // up to this
constexpr std::size_t buffer_size = largest_piece + tail + padding;
static_assert(whole_range + 1 + tail <= largest_piece + tail && pci_name_limit <= largest_piece + tail);

// The first `size` bytes of a database, read in pieces into one buffer. A
// short read before `size` means that the file ended early: the rest counts
// as absent.
class Reader {
public:
    Reader(PciIdsSource& source, std::uint64_t size)
        : source_(source), size_(std::min(size, pci_ids_limit)), buffer_(new char[buffer_size]) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t begin() const { return begin_; }
    std::uint64_t end() const { return end_; }
    // The byte at offset, which must lie in [begin(), end() + padding).
    const char* at(std::uint64_t offset) const { return buffer_.get() + (offset - begin_); }

    // Reads [offset, offset + length), cut at size(); false on an error.
    bool read(std::uint64_t offset, std::size_t length) {
        begin_ = end_ = std::min(offset, size_);
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - begin_));
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t count = source_.read_at(buffer_.get() + got, wanted - got, begin_ + got);
            if (count < 0) return false;
            if (count == 0) {
                size_ = begin_ + got;
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        end_ = begin_ + got;
        std::memset(buffer_.get() + got, 0, padding);
        return true;
    }

private:
    PciIdsSource& source_;
    std::uint64_t size_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t begin_ = 0;
    std::uint64_t end_ = 0;
};

bool is_top_level(char first) { return first != '\t' && first != '#' && first != '\n'; }

// The id of the top-level line that begins at line (6 bytes readable): a
// vendor's 4 lower-case hex digits and two spaces, or end_id.
std::uint32_t line_id(const char* line) {
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = lower_hex_digit_value(line[i]);
        if (digit < 0) return end_id;
        id = id << 4 | static_cast<std::uint32_t>(digit);
    }
    return line[4] == ' ' && line[5] == ' ' ? id : end_id;
}

bool is_device_line(const char* feed, const char* device) {
    return feed[1] == '\t' && std::memcmp(feed + 2, device, 4) == 0 && feed[6] == ' ' && feed[7] == ' ';
}

enum class Line : std::uint8_t { Whole, TooLong, Cut };

// The name that begins at offset, as the piece in the buffer holds it: up to
// the end of its line, or of the file.
Line name_in_piece(const Reader& reader, std::uint64_t offset, std::string_view& bytes) {
    if (offset < reader.begin() || offset > reader.end()) return Line::Cut;
    const char* text = reader.at(offset);
    const std::size_t left = static_cast<std::size_t>(reader.end() - offset);
    const std::size_t looked = std::min(left, pci_name_limit);
    if (const void* feed = std::memchr(text, '\n', looked)) {
        bytes = std::string_view(text, static_cast<std::size_t>(static_cast<const char*>(feed) - text));
        return Line::Whole;
    }
    if (looked == pci_name_limit) return Line::TooLong;
    if (reader.end() < reader.size()) return Line::Cut;
    bytes = std::string_view(text, left);
    return Line::Whole;
}

// The name that begins at offset, from the piece in the buffer when it holds
// the whole line, else read anew. False on a read error.
bool take_name(Reader& reader, std::uint64_t offset, std::optional<std::string>& name) {
    std::string_view bytes;
    Line line = name_in_piece(reader, offset, bytes);
    if (line == Line::Cut) {
        if (!reader.read(offset, pci_name_limit)) return false;
        line = name_in_piece(reader, offset, bytes);
    }
    name = line == Line::Whole ? decode_pci_name(bytes) : std::nullopt;
    return true;
}

enum class Search : std::uint8_t { Found, Absent, Unsorted, Failed };

struct VendorLine {
    Search status = Search::Absent;
    std::uint64_t offset = 0;  // where the vendor's line begins, when found
};

// Where the first top-level line that begins in [from, to) begins, read on
// from `from` in pieces of doubling length; `to` when there is none, nothing
// on a read error.
std::optional<std::uint64_t> next_top_line(Reader& reader, std::uint64_t from, std::uint64_t to) {
    if (from == 0 && to > 0) {
        if (!reader.read(0, window + tail)) return std::nullopt;
        if (reader.size() > 0 && is_top_level(*reader.at(0))) return 0;
        from = 1;
    }
    // Line feeds at [at, end) begin the lines at [at + 1, end + 1).
    for (std::uint64_t at = from - 1, piece = window;;
         piece = std::min<std::uint64_t>(piece * 2, largest_piece)) {
        std::uint64_t end = std::min(at + piece, to - 1);
        if (end <= at) return to;
        if (!reader.read(at, static_cast<std::size_t>(end - at) + tail)) return std::nullopt;
        end = std::min(end, reader.size() > 0 ? reader.size() - 1 : 0);
        if (end <= at) return to;
        const std::size_t length = static_cast<std::size_t>(end - at);
        const std::size_t feed = find_section_line(reader.at(at), 0, length, nullptr);
        if (feed < length) return at + feed + 1;
        at = end;
    }
}

// The vendor's line, found by bisection over byte offsets: the top-level lines
// in a window around the middle of the range say on which side the vendor
// lies. A window without one lies inside a long section (Intel's is a quarter
// of the file): it is passed over, and the search goes on to its left, where
// that section's own line is; once that side is done, the section is read on
// from the window to its end, where the search goes on. Lines out of order
// give Unsorted.
VendorLine bisect_vendor(Reader& reader, std::uint32_t vendor) {
    std::uint64_t lo = 0;  // the vendor's line begins in [lo, hi), if the file has it
    std::uint64_t hi = reader.size();
    std::int64_t lo_id = -1;       // the id of the last line seen before lo
    std::uint32_t hi_id = end_id;  // and of the first one seen at hi
    struct Hole {
        std::uint64_t begin, end;
    };
    std::vector<Hole> holes;  // ranges in [lo, hi) that hold no top-level line, the nearest to lo last
    // Whether a line with this id may come after one with the id previous, before hi.
    const auto in_order = [&hi_id](std::int64_t previous, std::uint32_t id) {
        return id == end_id ? hi_id == end_id : static_cast<std::int64_t>(id) > previous && id < hi_id;
    };
    for (bool past_hole = false;;) {
        while (!holes.empty() && holes.back().begin <= lo) {
            lo = std::max(lo, holes.back().end);
            holes.pop_back();
            past_hole = true;
        }
        const std::uint64_t top = std::min(holes.empty() ? hi : holes.back().begin, reader.size());
        if (lo >= top) return {};

        if (past_hole) {
            past_hole = false;
            const std::optional<std::uint64_t> line = next_top_line(reader, lo, top);
            if (!line) return {Search::Failed};
            if (*line >= top) {
                lo = top;
                continue;
            }
            const std::uint32_t id = line_id(reader.at(*line));
            if (!in_order(lo_id, id)) return {Search::Unsorted};
            if (id == vendor) return {Search::Found, *line};
            if (id > vendor) return {};  // the vendor's line would lie before it, where there is none
            lo = *line + 1;
            lo_id = id;
            continue;
        }

        std::uint64_t from = lo, to = top;  // the window: lines that begin in [from, to)
        if (top - lo > whole_range) {
            from = lo + (top - lo) / 2 - window / 2;
            to = from + window;
        }
        const std::uint64_t start = from == 0 ? 0 : from - 1;  // the line feed before the window's first line
        if (!reader.read(start, static_cast<std::size_t>(to - start) + tail)) return {Search::Failed};
        to = std::min(to, reader.size());
        if (to <= from) continue;  // the file ended early: the range is cut to it

        std::int64_t previous = lo_id;
        std::uint32_t first_id = end_id;
        bool any = false;
        const auto judge = [&](std::uint64_t line) -> std::optional<VendorLine> {
            const std::uint32_t id = line_id(reader.at(line));
            if (!in_order(previous, id)) return VendorLine{Search::Unsorted};
            if (id == vendor) return VendorLine{Search::Found, line};
            if (!any) first_id = id;
            any = true;
            previous = id;
            return std::nullopt;
        };
        if (from == 0 && is_top_level(*reader.at(0))) {
            if (const std::optional<VendorLine> found = judge(0)) return *found;
        }
        // Line feeds at [start, to - 1) begin the lines at [start + 1, to).
        const char* text = reader.at(start);
        const std::size_t length = static_cast<std::size_t>(to - 1 - start);
        for (std::size_t feed = find_section_line(text, 0, length, nullptr); feed < length;
             feed = find_section_line(text, feed + 1, length, nullptr)) {
            if (const std::optional<VendorLine> found = judge(start + feed + 1)) return *found;
        }
        if (!any) {
            holes.push_back({from, to});
        } else if (previous < static_cast<std::int64_t>(vendor)) {
            lo = to;
            lo_id = previous;
        } else if (first_id > vendor) {
            hi = from;
            hi_id = first_id;
            holes.clear();  // they all lie past the window
        } else {
            return {};  // the vendor's line would lie between two lines of the window
        }
    }
}

// The first line of the vendor, by a scan from the start of the file.
VendorLine scan_vendor(Reader& reader, std::uint32_t vendor) {
    for (std::uint64_t at = 0;;) {  // line feeds from here on are judged
        if (!reader.read(at, largest_piece + tail)) return {Search::Failed};
        if (at == 0 && reader.size() > 0 && is_top_level(*reader.at(0)) && line_id(reader.at(0)) == vendor) {
            return {Search::Found, 0};
        }
        // A line feed at the last byte begins no line.
        const std::uint64_t end = std::min(at + largest_piece, reader.size() > 0 ? reader.size() - 1 : 0);
        if (end <= at) return {};
        const char* text = reader.at(at);
        const std::size_t length = static_cast<std::size_t>(end - at);
        for (std::size_t feed = find_section_line(text, 0, length, nullptr); feed < length;
             feed = find_section_line(text, feed + 1, length, nullptr)) {
            if (line_id(text + feed + 1) == vendor) return {Search::Found, at + feed + 1};
        }
        at = end;
    }
}

// The device's name in the section whose vendor line begins at line: the
// section is read on in pieces of doubling length up to the device's line or
// the section's end. The vendor's line holds no line feed before its end, so
// the judging can begin at its first byte.
bool find_device(Reader& reader, std::uint64_t line, const char* device, std::optional<std::string>& name) {
    name.reset();
    for (std::uint64_t at = line, piece = first_piece;;
         piece = std::min<std::uint64_t>(piece * 2, largest_piece)) {
        if (!reader.read(at, static_cast<std::size_t>(piece) + tail)) return false;
        const std::uint64_t end = std::min(at + piece, reader.size() > 0 ? reader.size() - 1 : 0);
        if (end <= at) return true;
        const char* text = reader.at(at);
        const std::size_t length = static_cast<std::size_t>(end - at);
        const std::size_t feed = find_section_line(text, 0, length, device);
        if (feed < length) {
            if (text[feed + 1] != '\t') return true;  // the section ends first
            return take_name(reader, at + feed + 1 + 7, name);
        }
        at = end;
    }
}

enum class Outcome : std::uint8_t { Done, Unsorted, Failed };

Outcome look_up(Reader& reader, const std::vector<PciIdQuery>& queries, std::vector<PciNames>& names,
                bool scan) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::uint64_t vendor = queries[i].vendor_id;
        if (vendor > 0xFFFF) continue;
        bool seen = false;  // an earlier query of the same vendor has looked it up
        for (std::size_t j = 0; j < i && !seen; ++j) seen = queries[j].vendor_id == vendor;
        if (seen) continue;

        const VendorLine found = scan ? scan_vendor(reader, static_cast<std::uint32_t>(vendor))
                                      : bisect_vendor(reader, static_cast<std::uint32_t>(vendor));
        if (found.status == Search::Failed) return Outcome::Failed;
        if (found.status == Search::Unsorted) return Outcome::Unsorted;
        if (found.status == Search::Absent) continue;
        std::optional<std::string> vendor_name;
        if (!take_name(reader, found.offset + 6, vendor_name)) return Outcome::Failed;

        for (std::size_t j = i; j < queries.size(); ++j) {
            if (queries[j].vendor_id != vendor) continue;
            names[j].vendor = vendor_name;
            const std::optional<std::uint64_t> device = queries[j].device_id;
            if (!device || *device > 0xFFFF) continue;
            std::size_t same = i;  // an earlier query of the same pair
            while (same < j && (queries[same].vendor_id != vendor || queries[same].device_id != device))
                ++same;
            if (same < j) {
                names[j].device = names[same].device;
                continue;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(*device));
            if (!find_device(reader, found.offset, hex, names[j].device)) return Outcome::Failed;
        }
    }
    return Outcome::Done;
}

// A database file, read at offsets.
class DatabaseFile : public PciIdsSource {
public:
    explicit DatabaseFile(RegularFile& file) : file_(file) {}
    ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) override {
        return file_.read_at(buffer, size, offset);
    }

private:
    RegularFile& file_;
};

bool is_python_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of the UTF-8 sequence at text[0] and its code point; 0 when it
// is none (an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence(const unsigned char* text, std::size_t left, std::uint32_t& code) {
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    code = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i > 1 && (text[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (text[i] & 0x3Fu);
    }
    return length;
}

}  // namespace

std::size_t find_section_line_plain(const char* text, std::size_t from, std::size_t to, const char* device) {
    for (std::size_t at = from; at < to; ++at) {
        const void* feed = std::memchr(text + at, '\n', to - at);
        if (feed == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(feed) - text);
        if (is_top_level(text[at + 1]) || (device != nullptr && is_device_line(text + at, device))) return at;
    }
    return to;
}

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline __m256i load32(const char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// 32 bytes at a time, and no branch for most of them: a line feed is a
// candidate when no tab follows it (a comment or an empty line comes through
// too, and is passed over one at a time) or the device's first two digits
// follow the tab.
__attribute__((target("avx2"))) std::size_t find_section_line_avx2(const char* text, std::size_t from,
                                                                   std::size_t to, const char* device) {
    const __m256i feed = _mm256_set1_epi8('\n'), tab = _mm256_set1_epi8('\t'), all = _mm256_set1_epi8(-1);
    const __m256i digit0 = _mm256_set1_epi8(device != nullptr ? device[0] : '\n');
    const __m256i digit1 = _mm256_set1_epi8(device != nullptr ? device[1] : '\n');
    std::size_t at = from;
    for (; at + 32 <= to; at += 32) {
        const __m256i digits = _mm256_and_si256(_mm256_cmpeq_epi8(load32(text + at + 2), digit0),
                                                _mm256_cmpeq_epi8(load32(text + at + 3), digit1));
        const __m256i wanted =
            _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(load32(text + at + 1), tab), all), digits);
        unsigned candidates = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(load32(text + at), feed), wanted)));
        for (; candidates != 0; candidates &= candidates - 1) {
            const std::size_t line = at + static_cast<std::size_t>(__builtin_ctz(candidates));
            if (is_top_level(text[line + 1]) || (device != nullptr && is_device_line(text + line, device)))
                return line;
        }
    }
    return find_section_line_plain(text, at, to, device);
}

}  // namespace
#endif

std::size_t find_section_line(const char* text, std::size_t from, std::size_t to, const char* device) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return find_section_line_avx2(text, from, to, device);
#endif
    return find_section_line_plain(text, from, to, device);
}

std::optional<std::string> decode_pci_name(std::string_view raw) {
    const auto* text = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t begin = raw.size(), end = 0;  // of what is left once stripped
    for (std::size_t at = 0; at < raw.size();) {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(text + at, raw.size() - at, code);
        if (length == 0) return std::nullopt;
        if (!is_python_space(code)) {
            begin = std::min(begin, at);
            end = at + length;
        }
        at += length;
    }
    if (begin >= end) return std::nullopt;
    return std::string(raw.substr(begin, end - begin));
}

std::optional<std::vector<PciNames>> pci_names_from(PciIdsSource& source, std::uint64_t size,
                                                    const std::vector<PciIdQuery>& queries) {
    Reader reader(source, size);
    std::vector<PciNames> names(queries.size());
    Outcome outcome = look_up(reader, queries, names, false);
    if (outcome == Outcome::Unsorted) {
        names.assign(queries.size(), PciNames{});
        outcome = look_up(reader, queries, names, true);
    }
    if (outcome == Outcome::Failed) return std::nullopt;
    return names;
}

namespace {

// The names last looked up in each database, by the file's path and version
// and the queries, so that a database is read again only once it changed: a
// lookup reads up to half a megabyte of it (Intel's section alone is 300 KB),
// and it changes when a package replaces it. A file changed less than
// racy_seconds before it was read is not kept: a second write within the same
// tick of the kernel's file clock would leave its version as it was.
constexpr std::time_t racy_seconds = 2;
constexpr std::size_t kept_lookups_limit = 4;

struct KeptLookup {
    std::string path;
    FileVersion version;
    std::vector<PciIdQuery> queries;
    std::vector<PciNames> names;
};

struct KeptLookups {
    std::mutex lock;
    std::vector<KeptLookup> lookups;  // the latest last
};

KeptLookups& kept_lookups() {
    static auto* kept = new KeptLookups;  // never freed: a thread may still look up as the process ends
    return *kept;
}

bool same_queries(const std::vector<PciIdQuery>& a, const std::vector<PciIdQuery>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PciIdQuery& x, const PciIdQuery& y) {
        return x.vendor_id == y.vendor_id && x.device_id == y.device_id;
    });
}

std::optional<std::vector<PciNames>> kept_names(const char* path, const FileVersion& version,
                                                const std::vector<PciIdQuery>& queries) {
    KeptLookups& kept = kept_lookups();
    const std::lock_guard<std::mutex> hold(kept.lock);
    for (const KeptLookup& lookup : kept.lookups) {
        if (lookup.path == path && lookup.version == version && same_queries(lookup.queries, queries)) {
            return lookup.names;
        }
    }
    return std::nullopt;
}

void keep_names(const char* path, const FileVersion& version, const std::vector<PciIdQuery>& queries,
                const std::vector<PciNames>& names) {
    KeptLookups& kept = kept_lookups();
    const std::lock_guard<std::mutex> hold(kept.lock);
    std::vector<KeptLookup>& lookups = kept.lookups;
    lookups.erase(std::remove_if(lookups.begin(), lookups.end(),
                                 [&](const KeptLookup& lookup) {
                                     return lookup.path == path && same_queries(lookup.queries, queries);
                                 }),
                  lookups.end());
    if (lookups.size() == kept_lookups_limit) lookups.erase(lookups.begin());
    lookups.push_back({path, version, queries, names});
}

}  // namespace

std::vector<PciNames> pci_names_in(const std::vector<const char*>& paths,
                                   const std::vector<PciIdQuery>& queries) {
    return pci_names_in(paths, queries, std::time(nullptr));
}

std::vector<PciNames> pci_names_in(const std::vector<const char*>& paths,
                                   const std::vector<PciIdQuery>& queries, std::time_t now) {
    std::vector<PciNames> none(queries.size());
    if (std::none_of(queries.begin(), queries.end(),
                     [](const PciIdQuery& q) { return q.vendor_id <= 0xFFFF; })) {
        return none;
    }
    for (const char* path : paths) {
        RegularFile file(path);
        if (!file.is_open()) continue;
        if (std::optional<std::vector<PciNames>> names = kept_names(path, file.version(), queries)) {
            return std::move(*names);
        }
        DatabaseFile source(file);
        std::optional<std::vector<PciNames>> names = pci_names_from(source, file.size(), queries);
        if (!names) continue;
        if (file.version().changed.tv_sec < now - racy_seconds)
            keep_names(path, file.version(), queries, *names);
        return std::move(*names);
    }
    return none;
}

void name_adapters_from(std::vector<AdapterReport>& adapters, const std::vector<const char*>& paths) {
    std::vector<PciIdQuery> queries;
    for (const AdapterReport& card : adapters) {
        if (card.vendor_id) queries.push_back({*card.vendor_id, card.device_id});
    }
    if (queries.empty()) return;
    std::vector<PciNames> names = pci_names_in(paths, queries);
    std::size_t next = 0;
    for (AdapterReport& card : adapters) {
        if (!card.vendor_id) continue;
        card.vendor_name = std::move(names[next].vendor);
        card.device_name = std::move(names[next].device);
        ++next;
    }
}

void name_adapters(std::vector<AdapterReport>& adapters) {
    name_adapters_from(adapters, {pci_ids_paths.begin(), pci_ids_paths.end()});
}
