#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu/cpu_features.hpp"

// One "processor" line of /proc/cpuinfo and what its block says of the core.
struct CpuProcessorReport {
    std::optional<std::int32_t> processor;  // its number; none where the line holds no number
    // The Arm "CPU implementer" and "CPU part" of its block, e.g. "0x41" and
    // "0xd0c", by which cores of one kind group; empty where none is named.
    // Older 32-bit Arm kernels name them once, in a block without a processor
    // after the processors' own: theirs then, for each processor without any.
    std::string implementer;
    std::string part;
    // The "physical id" and "core id" of its block, as the counts read them; none
    // where the block lacks either or holds a negative one.
    std::optional<std::int32_t> physical_id = std::nullopt;
    std::optional<std::int32_t> core_id = std::nullopt;
};

// What /proc/cpuinfo says of the processors beyond their count.
struct CpuReport {
    std::string vendor;      // the first "vendor_id", e.g. "GenuineIntel"; empty without one
    std::string model_name;  // the first "model name"
    // The x86_flag_words on every "flags" line and the arm_feature_words on
    // every "Features" line, in the lists' order: what every core can do.
    std::vector<std::string> flags;
    std::vector<std::string> features;
    bool hypervisor = false;  // "hypervisor" among the first flags line's words
    bool flags_seen = false;  // any "flags" line: the x86 layout
    // Any "fdiv_bug" line: only a 32-bit x86 kernel writes one (with its
    // other bug lines), whatever the processor's "lm" says.
    bool fdiv_bug = false;
    std::vector<CpuProcessorReport> processors;  // in the text's order
};

struct CpuReport;  // probe/probe_report.hpp

inline constexpr const char* cpuinfo_path = "/proc/cpuinfo";
inline constexpr const char* cpu_topology_dir = "/sys/devices/system/cpu";

// Whether the driver counts the cores from the kernel's topology tree when
// /proc/cpuinfo names none. The arm64 kernel writes no "physical id" or
// "core id" lines there; on x86-64 the cpuinfo pairs are the whole count.
inline constexpr bool cores_from_topology =
#if defined(__aarch64__)
    true;
#else
    false;
#endif

struct CpuTopology {
    std::int32_t physical_cores = 0;   // distinct (physical id, core id) pairs
    std::int32_t logical_threads = 0;  // "processor" lines, or the hardware concurrency
};

// The longest line a CpuReport reads, about twelve times the longest flags
// line a kernel writes today; a longer line says nothing to it. The counts
// read every line, whatever its length.
inline constexpr std::size_t cpu_report_line_limit = std::size_t{16} * 1024;

// Counts cores and threads in /proc/cpuinfo text fed in chunks of any size.
// Memory stays bounded by the number of distinct cores, whatever the line
// lengths: only the key and the leading number of a value are ever looked at.
// Given a report, it also records there what the text says of the processors
// beyond their count (CpuReport); that memory grows with the processors and
// the line limit only, and the counts are the same either way.
class CpuinfoParser {
public:
    explicit CpuinfoParser(CpuReport* report = nullptr);  // filled by finish(); null: counts only
    ~CpuinfoParser();
    CpuinfoParser(const CpuinfoParser&) = delete;
    CpuinfoParser& operator=(const CpuinfoParser&) = delete;

    void feed(const char* data, std::size_t size);
    // Ends the last line and block; the result before any fallback.
    CpuTopology finish();

private:
    struct Report;  // what a report needs along the text

    // A line without its line feed: the one reader of every line, whether it
    // lies in a chunk or was carried over from the ones before. whole: these
    // are all the line's bytes, and at most cpu_report_line_limit, so that
    // the report may read its text; the counts read any line.
    void take_line(const char* begin, const char* end, bool whole);
    // Adds the next bytes of a line that a later chunk ends to the carry.
    void carry(const char* begin, const char* end);
    // Reads the line that the carry holds, once its line feed has come.
    void take_carried_line();
    void count_processor();
    void end_block();
    void add_pair();
    void compact_pairs();

    // What take_line reads of a line lies in its first 41 bytes once the carry
    // has shortened its runs of blanks and digits; the rest is not kept.
    static constexpr std::size_t carry_capacity = 64;

    char carry_[carry_capacity];  // the head of a line begun in an earlier chunk
    std::size_t carry_len_ = 0;   // 0: the last chunk ended with its line

    std::int32_t processors_ = 0;
    std::int32_t physical_id_ = -1;
    std::int32_t core_id_ = -1;
    std::vector<std::uint64_t> pairs_;  // packed (physical id, core id), deduplicated lazily
    std::size_t compact_at_ = 1024;

    std::unique_ptr<Report> report_;  // null without a report
};

// Counts the cores and threads of a cpuinfo text; no fallback applied. With a
// report, also fills it.
CpuTopology parse_cpuinfo(std::istream& in, CpuReport* report = nullptr);

// Reads the given cpuinfo file; without it, 0 cores and the hardware
// concurrency (and an empty report, if one is given).
CpuTopology probe_cpu_topology_at(const std::string& cpuinfo, CpuReport* report = nullptr);

// Reads /proc/cpuinfo.
CpuTopology probe_cpu_topology();

// CPUs first to last, both included.
struct CpuRange {
    std::int32_t first = 0;
    std::int32_t last = 0;
    bool operator==(const CpuRange& other) const { return first == other.first && last == other.last; }
    bool operator<(const CpuRange& other) const {
        return first != other.first ? first < other.first : last < other.last;
    }
};

// A kernel cpu list such as "0-3,8-11\n" as sorted ranges, overlapping and
// adjacent ones merged, so one set of CPUs has one form; empty for an empty
// text, nothing for anything that is no such list.
std::optional<std::vector<CpuRange>> parse_cpu_list(std::string_view text);

// A file holding a cpu list (a tree's "online", a node's "cpulist", a PMU's
// "cpus") as parse_cpu_list reads it; none when it cannot be read or is no list.
std::optional<std::vector<CpuRange>> read_cpu_list(const std::string& path);

// The text of one CPU's core list in a tree in the shape of
// /sys/devices/system/cpu: cpu<N>/topology/core_cpus_list, else
// thread_siblings_list (older kernels); none without either.
std::optional<std::string> read_core_cpus_text(const std::string& cpu_dir, std::int64_t cpu);

// Ranges sorted, overlapping and adjacent ones merged: one set of CPUs, one form.
std::vector<CpuRange> merge_cpu_ranges(std::vector<CpuRange> ranges);

// The cores of a tree in the shape of /sys/devices/system/cpu: the distinct
// sets in cpu<N>/topology/core_cpus_list (thread_siblings_list on older
// kernels) among the CPUs of its "online" list. 0 when the online list, or
// the core list of any online CPU, is missing or no cpu list: a count of part
// of the machine is no count.
std::int32_t count_cores_from_topology(const std::filesystem::path& cpu_dir);

// Thread count fallback: std::thread::hardware_concurrency() as a signed count.
std::int32_t hardware_concurrency_threads();
