// CpuinfoParser over arbitrary bytes: the same counts whatever the chunking,
// the same counts as a plain line-by-line reading with std::getline and
// std::stoi, and counts that stay within what the text can hold. Given a
// report, the same counts again, and the same report whatever the chunking:
// one record for each processor line, the wanted words in their lists' order,
// text values trimmed.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "probe/cpu_topology.hpp"
#include "probe/probe_report.hpp"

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

std::string shown(const CpuReport& r) {
    std::string out = "{vendor " + fuzz::escaped(r.vendor) + ", model " + fuzz::escaped(r.model_name) +
                      ", hypervisor " + std::to_string(r.hypervisor) + ", flags seen " +
                      std::to_string(r.flags_seen) + ", flags";
    for (const std::string& word : r.flags) out += " " + word;
    out += ", features";
    for (const std::string& word : r.features) out += " " + word;
    out += ", processors";
    for (const CpuProcessorReport& p : r.processors) {
        out += " " + (p.processor ? std::to_string(*p.processor) : std::string("?")) + "(" +
               fuzz::escaped(p.implementer) + "," + fuzz::escaped(p.part) + ")";
    }
    return out + "}";
}

bool is_trimmed(const std::string& text) {
    return text.empty() || (!is_blank(text.front()) && !is_blank(text.back()));
}

// Each word once, in the order of the list.
template <std::size_t N>
bool in_list_order(const std::vector<std::string>& words, const std::array<std::string_view, N>& list) {
    std::size_t next = 0;
    for (const std::string& word : words) {
        while (next < N && list[next] != word) ++next;
        if (next == N) return false;
        ++next;
    }
    return true;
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

    CpuReport report;
    {
        CpuinfoParser rich(&report);
        rich.feed(text, size);
        const CpuTopology counted = rich.finish();
        FUZZ_CHECK(same(counted, once), "with a report " + shown(counted) + ", without " + shown(once));
    }
    const std::string reported = shown(report);
    FUZZ_CHECK(report.processors.size() == static_cast<std::size_t>(once.logical_threads),
               std::to_string(report.processors.size()) + " processors recorded, " + shown(once));
    FUZZ_CHECK(
        in_list_order(report.flags, x86_flag_words) && in_list_order(report.features, arm_feature_words),
        reported);
    FUZZ_CHECK(is_trimmed(report.vendor) && is_trimmed(report.model_name), reported);
    for (const CpuProcessorReport& p : report.processors) {
        FUZZ_CHECK(is_trimmed(p.implementer) && is_trimmed(p.part), reported);
    }

    // Chunk boundaries where the input's own trailing bytes put them: mostly
    // short chunks, sometimes one long stretch, now and then an empty feed.
    // The same cuts with a report.
    for (const bool with_report : {false, true}) {
        FuzzedDataProvider cuts(data, size);
        CpuReport chunked_report;
        CpuinfoParser chunked(with_report ? &chunked_report : nullptr);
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
        if (with_report) {
            FUZZ_CHECK(shown(chunked_report) == reported, "chunks ending at" + boundaries + " report " +
                                                              shown(chunked_report) + ", one feed " +
                                                              reported);
        }
    }

    if (size <= bytewise_limit) {
        CpuReport bytewise_report;
        for (CpuReport* const into : {static_cast<CpuReport*>(nullptr), &bytewise_report}) {
            CpuinfoParser bytewise(into);
            for (std::size_t i = 0; i < size; ++i) bytewise.feed(text + i, 1);
            const CpuTopology single = bytewise.finish();
            FUZZ_CHECK(same(single, once), "byte by byte " + shown(single) + ", one feed " + shown(once));
        }
        FUZZ_CHECK(shown(bytewise_report) == reported,
                   "byte by byte " + shown(bytewise_report) + ", one feed " + reported);
    }

    {
        std::istringstream stream(whole_text);
        CpuReport streamed_report;
        const CpuTopology streamed = parse_cpuinfo(stream, &streamed_report);
        FUZZ_CHECK(same(streamed, once), "parse_cpuinfo " + shown(streamed) + ", one feed " + shown(once));
        FUZZ_CHECK(shown(streamed_report) == reported,
                   "parse_cpuinfo " + shown(streamed_report) + ", one feed " + reported);
    }
    return 0;
}
