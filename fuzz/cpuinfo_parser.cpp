// CpuinfoParser over arbitrary bytes: the same counts whatever the chunking,
// the same counts as a plain line-by-line reading with std::getline and
// std::stoi, and counts that stay within what the text can hold. Given a
// report, the same counts again, and the same report whatever the chunking:
// one record for each processor line, the wanted words in their lists' order,
// text values trimmed, a 32-bit kernel's fdiv_bug line seen as a plain reading
// sees it. The answer of the report: a level or the reason for none, never
// both; the model name line first; each Arm part named as the plain reading of
// its codes names it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/cpu_part_names.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "tests/native/plain_cpuinfo.hpp"

namespace {

struct Reference {
    CpuTopology topology;
    std::int64_t blocks = 1;  // the text before the first empty line is a block too
    std::int64_t physical_id_lines = 0;
    std::int64_t core_id_lines = 0;
    bool fdiv_bug = false;  // a line of the key that the report reads
};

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
    std::int32_t processors = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    std::set<std::pair<std::int32_t, std::int32_t>> cores;
    const auto end_block = [&] {
        if (physical_id >= 0 && core_id >= 0) cores.emplace(physical_id, core_id);
        physical_id = -1;
        core_id = -1;
    };
    plain_cpuinfo::for_each_entry(
        text,
        [&] {
            ++ref.blocks;
            end_block();
        },
        [&](const std::string& key, const std::string& value, const std::string& line) {
            if (key == "processor") {
                ++processors;
            } else if (key == "physical id") {
                ++ref.physical_id_lines;
                parse_id(value, physical_id);
            } else if (key == "core id") {
                ++ref.core_id_lines;
                parse_id(value, core_id);
            } else if (key == "fdiv_bug" && line.size() <= cpu_report_line_limit) {
                ref.fdiv_bug = true;
            }
        });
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
                      std::to_string(r.flags_seen) + ", fdiv_bug " + std::to_string(r.fdiv_bug) + ", flags";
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
    return text.empty() || (!plain_cpuinfo::is_blank(text.front()) && !plain_cpuinfo::is_blank(text.back()));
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

// An Arm code read the plain way: "0x" and one to eight hex digits, nothing else.
std::optional<unsigned long> plain_code(const std::string& text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return std::nullopt;
    return std::stoul(text.substr(2), nullptr, 16);
}

// The name of a processor's codes, written again as the kernel writes them.
const char* plain_part_name(const CpuProcessorReport& p) {
    const std::optional<unsigned long> implementer = plain_code(p.implementer);
    const std::optional<unsigned long> part = plain_code(p.part);
    if (!implementer || !part) return nullptr;
    char implementer_text[16];
    char part_text[16];
    std::snprintf(implementer_text, sizeof implementer_text, "0x%02lx", *implementer);
    std::snprintf(part_text, sizeof part_text, "0x%03lx", *part);
    return arm_part_name(implementer_text, part_text);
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
    FUZZ_CHECK(report.fdiv_bug == ref.fdiv_bug, "fdiv_bug line by line " + std::to_string(ref.fdiv_bug) +
                                                    ", " + reported + " for " + fuzz::escaped(whole_text));
    for (std::size_t i = 0; i < report.processors.size() && i < 64; ++i) {
        const CpuProcessorReport& p = report.processors[i];
        FUZZ_CHECK(arm_part_name(p.implementer, p.part) == plain_part_name(p),
                   "part name of " + fuzz::escaped(p.implementer) + " " + fuzz::escaped(p.part));
    }
    for (const char* machine : {"x86_64", "aarch64"}) {
        const CpuAnswer answer = probe_cpu_answer(report, machine, nullptr);
        FUZZ_CHECK(answer.isa_level.has_value() != (answer.isa_level_absent != nullptr), reported);
        FUZZ_CHECK(
            !answer.isa_level || (report.flags_seen && !report.fdiv_bug && std::string(machine) == "x86_64"),
            reported);
        FUZZ_CHECK(report.model_name.empty() || answer.model == report.model_name, reported);
        FUZZ_CHECK(answer.core_kinds.empty(), "kinds without a sysfs root: " + reported);
        if (report.model_name.empty() && !report.processors.empty() && answer.model) {
            // Named without capacities: one part throughout, and that part's name.
            const CpuProcessorReport& first = report.processors.front();
            FUZZ_CHECK(plain_part_name(first) != nullptr && *answer.model == plain_part_name(first),
                       reported);
        }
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
