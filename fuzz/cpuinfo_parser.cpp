// CpuinfoParser over arbitrary bytes: the same counts whatever the chunking,
// the same counts as a plain line-by-line reading with std::getline and
// std::stoi, and counts that stay within what the text can hold.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "fuzz/check.hpp"
#include "probe/cpu_topology.hpp"

namespace {

struct Reference {
    CpuTopology topology;
    std::int64_t blocks = 1;  // the text before the first empty line is a block too
    std::int64_t physical_id_lines = 0;
    std::int64_t core_id_lines = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A failed conversion leaves the id as it was.
void parse_id(const std::string& value, std::int32_t& id) {
    try {
        id = std::stoi(value);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// The rules for /proc/cpuinfo written out the obvious way.
Reference parse_reference(const std::string& text) {
    Reference ref;
    std::istringstream in(text);
    std::string line;
    std::int32_t processors = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    std::set<std::pair<std::int32_t, std::int32_t>> cores;
    const auto end_block = [&] {
        if (physical_id >= 0 && core_id >= 0) cores.emplace(physical_id, core_id);
        physical_id = -1;
        core_id = -1;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            ++ref.blocks;
            end_block();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        if (key == "processor") {
            ++processors;
        } else if (key == "physical id") {
            ++ref.physical_id_lines;
            parse_id(value, physical_id);
        } else if (key == "core id") {
            ++ref.core_id_lines;
            parse_id(value, core_id);
        }
    }
    end_block();
    ref.topology.physical_cores = static_cast<std::int32_t>(cores.size());
    ref.topology.logical_threads = processors;
    return ref;
}

std::string shown(const CpuTopology& t) {
    return "{physical_cores " + std::to_string(t.physical_cores) + ", logical_threads " +
           std::to_string(t.logical_threads) + "}";
}

bool same(const CpuTopology& a, const CpuTopology& b) {
    return a.physical_cores == b.physical_cores && a.logical_threads == b.logical_threads;
}

// Feeding one byte at a time puts a boundary everywhere at once; the
// fuzzer-chosen chunks cover longer texts.
constexpr std::size_t bytewise_limit = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* const text = reinterpret_cast<const char*>(data);
    const std::string whole_text(text, size);

    CpuinfoParser whole;
    whole.feed(text, size);
    const CpuTopology once = whole.finish();

    const Reference ref = parse_reference(whole_text);
    FUZZ_CHECK(same(once, ref.topology), "parser " + shown(once) + ", line-by-line reading " +
                                             shown(ref.topology) + " for " + fuzz::escaped(whole_text));

    FUZZ_CHECK(once.physical_cores >= 0 && once.logical_threads >= 0, shown(once));
    FUZZ_CHECK(once.physical_cores <= ref.blocks,
               shown(once) + " from " + std::to_string(ref.blocks) + " blocks");
    FUZZ_CHECK(once.physical_cores <= ref.physical_id_lines && once.physical_cores <= ref.core_id_lines,
               shown(once) + " from " + std::to_string(ref.physical_id_lines) + " physical id and " +
                   std::to_string(ref.core_id_lines) + " core id lines");

    // Chunk boundaries where the input's own trailing bytes put them: mostly
    // short chunks, sometimes one long stretch, now and then an empty feed.
    {
        FuzzedDataProvider cuts(data, size);
        CpuinfoParser chunked;
        std::size_t pos = 0;
        std::string boundaries;
        while (pos < size) {
            std::size_t length = size - pos;
            if (cuts.remaining_bytes() > 0) {
                const auto pick = cuts.ConsumeIntegral<std::uint8_t>();
                length = (pick & 0x80) != 0 ? cuts.ConsumeIntegralInRange<std::size_t>(0, size - pos)
                                            : std::min<std::size_t>(pick, size - pos);
            }
            chunked.feed(text + pos, length);
            pos += length;
            if (boundaries.size() < 400) boundaries += " " + std::to_string(pos);
        }
        const CpuTopology pieces = chunked.finish();
        FUZZ_CHECK(same(pieces, once),
                   "chunks ending at" + boundaries + " give " + shown(pieces) + ", one feed " + shown(once));
    }

    if (size <= bytewise_limit) {
        CpuinfoParser bytewise;
        for (std::size_t i = 0; i < size; ++i) bytewise.feed(text + i, 1);
        const CpuTopology single = bytewise.finish();
        FUZZ_CHECK(same(single, once), "byte by byte " + shown(single) + ", one feed " + shown(once));
    }

    {
        std::istringstream stream(whole_text);
        const CpuTopology streamed = parse_cpuinfo(stream);
        FUZZ_CHECK(same(streamed, once), "parse_cpuinfo " + shown(streamed) + ", one feed " + shown(once));
    }
    return 0;
}
