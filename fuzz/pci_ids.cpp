// The PCI id database reader over arbitrary database texts: the lookups never
// crash nor read out of bounds, and where the file's top-level lines are in the
// order of their ids (as the distributions' files are), every answer is that of
// a plain reading of the file line by line. The fast section scan agrees with
// the plain one on every text.
//
// Input: one byte of options, then the database text. The options' low six
// bits stretch the text: that many comment lines of 100 bytes after each line
// (up to a megabyte), so that a small input makes sections longer than the
// search's windows; bit 6 hands the text over in reads of at most 7 bytes.

#include "probe/gpu/pci_ids.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"

namespace {

constexpr std::uint32_t end_id = 0x10000;

class ChoppyText : public PciIdsSource {
public:
    explicit ChoppyText(std::string_view text) : text_(text) {}
    ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) override {
        return text_.read_at(buffer, std::min<std::size_t>(size, 7), offset);
    }

private:
    PciIdsText text_;
};

std::optional<std::uint32_t> id_at(std::string_view line, std::size_t at) {
    if (line.size() < at + 6 || line.substr(at + 4, 2) != "  ") return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9') {
            id = id * 16 + static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            id = id * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
    }
    return id;
}

std::optional<std::string> name_of(std::string_view rest) {
    if (rest.size() >= pci_name_limit) return std::nullopt;
    return decode_pci_name(rest);
}

// The file read line by line: a vendor's first line names it and opens its
// section, which holds its devices' first lines up to the next top-level line
// that is no comment; and whether the top-level lines come in the order of
// their ids (lines that are no vendor's count as above every id).
struct PlainReading {
    std::map<std::uint32_t, std::optional<std::string>> vendors;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::string>> devices;
    std::set<std::uint32_t> device_ids;  // every device line's, in any section
    bool sorted = true;

    explicit PlainReading(std::string_view text) {
        std::optional<std::uint32_t> open;
        std::int64_t previous = -1;
        for (std::size_t begin = 0; begin < text.size();) {
            const std::size_t feed = std::min(text.find('\n', begin), text.size());
            const std::string_view line = text.substr(begin, feed - begin);
            begin = feed + 1;
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '\t') {
                const std::optional<std::uint32_t> id = id_at(line, 1);
                if (id) device_ids.insert(*id);
                if (open && id) devices.emplace(std::make_pair(*open, *id), name_of(line.substr(7)));
                continue;
            }
            const std::optional<std::uint32_t> id = id_at(line, 0);
            const std::int64_t order = id ? *id : end_id;
            if (order < previous || (order == previous && order != end_id)) sorted = false;
            previous = order;
            open = id && vendors.emplace(*id, name_of(line.substr(6))).second ? id : std::nullopt;
        }
    }
};

std::string shown(const std::optional<std::string>& name) {
    return name ? fuzz::escaped(*name) : std::string("nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool choppy = (data[0] & 0x40) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string filler = "#" + std::string(98, 'c') + "\n";
    // Up to a megabyte, or 64 KiB in small reads.
    const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    const std::size_t stretch =
        std::min<std::size_t>(data[0] & 0x3F, (choppy ? 64 << 10 : 1 << 20) / (lines * filler.size()));
    std::string text;
    for (std::size_t begin = 0; begin < input.size();) {
        const std::size_t end = std::min(input.find('\n', begin), input.size() - 1) + 1;
        text.append(input.substr(begin, end - begin));
        if (end < input.size() || input.back() == '\n') {
            for (std::size_t i = 0; i < stretch; ++i) text += filler;
        }
        begin = end;
    }

    const PlainReading plain(text);
    std::vector<PciIdQuery> queries = {{0x0000, 0x0000}, {0xFFFF, 0xFFFF}, {0x10000, 1}};
    for (const auto& entry : plain.vendors) {
        queries.push_back({entry.first, std::nullopt});
        std::size_t taken = 0;
        for (const std::uint32_t device : plain.device_ids) {
            if (++taken > 16) break;
            queries.push_back({entry.first, device});
        }
        if (queries.size() > 400) break;
    }

    PciIdsText whole(text);
    ChoppyText chopped(text);
    PciIdsSource& source = choppy ? static_cast<PciIdsSource&>(chopped) : whole;
    const std::optional<std::vector<PciNames>> found = pci_names_from(source, text.size(), queries);
    FUZZ_CHECK(found && found->size() == queries.size(), "the lookup failed over a text in memory");
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const PciIdQuery& query = queries[i];
        const PciNames& got = (*found)[i];
        if (query.vendor_id > 0xFFFF) {
            FUZZ_CHECK(!got.vendor && !got.device, "a vendor id of more than 16 bits was named");
            continue;
        }
        if (!plain.sorted) continue;
        const auto vendor = plain.vendors.find(static_cast<std::uint32_t>(query.vendor_id));
        const std::optional<std::string> vendor_name =
            vendor != plain.vendors.end() ? vendor->second : std::optional<std::string>();
        std::optional<std::string> device_name;
        if (vendor != plain.vendors.end() && query.device_id) {
            const auto device = plain.devices.find(
                {static_cast<std::uint32_t>(query.vendor_id), static_cast<std::uint32_t>(*query.device_id)});
            if (device != plain.devices.end()) device_name = device->second;
        }
        FUZZ_CHECK(got.vendor == vendor_name && got.device == device_name,
                   "query " + std::to_string(query.vendor_id) + ":" + fuzz::shown(query.device_id) +
                       " gave " + shown(got.vendor) + " / " + shown(got.device) + ", the plain reading " +
                       shown(vendor_name) + " / " + shown(device_name));
    }

    // The two section scans, over the whole text.
    const std::string padded = text + std::string(16, '\0');
    for (const char* device : {static_cast<const char*>(nullptr), "0000", "46a6"}) {
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t fast = find_section_line(padded.data(), from, text.size(), device);
            const std::size_t plain_at = find_section_line_plain(padded.data(), from, text.size(), device);
            FUZZ_CHECK(fast == plain_at, "the section scans disagree from " + std::to_string(from));
            from = fast + 1;
        }
    }
    return 0;
}
