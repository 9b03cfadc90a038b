#include "probe/limits/process_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_answer.hpp"
#include "probe/cpu/process_cpus.hpp"
#include "probe/limits/cgroup_text.hpp"
#include "probe/limits/group_memory.hpp"

namespace {

// cpu.cfs_quota_us: -1 without a quota; the kernel refuses 0 and other negatives.
std::optional<std::uint64_t> parse_v1_quota_us(std::string_view text) {
    const std::optional<std::uint64_t> quota = parse_trimmed_digits_u64(text);
    if (!quota || *quota == 0) return std::nullopt;
    return quota;
}

struct Hierarchy {
    std::optional<std::string> group_path;  // from /proc/self/cgroup
    std::optional<MountinfoLine> mount;     // the first mount whose root holds the group
    std::optional<MountinfoLine> fallback;  // the first mount of the hierarchy at all

    // Keeps the mount unless both choices are already made; the strings are
    // only built for a mount that is kept.
    void offer(const MountinfoFields& fields) {
        if (mount && fallback) return;
        const bool holds =
            group_path && !mount && root_holds(unescape_mountinfo_field(fields.root), *group_path);
        if (fallback && !holds) return;
        const MountinfoLine line = fields.unescaped();
        if (!fallback) fallback = line;
        if (holds) mount = line;
    }

    // The group directories from the process's own up to the mount point, as
    // paths on the machine; none when the hierarchy is not there.
    std::vector<std::string> levels() const {
        std::vector<std::string> dirs;
        const std::optional<MountinfoLine>& chosen = mount ? mount : fallback;
        if (!group_path || !chosen) return dirs;
        // The directory is the mount point's, cleaned, and what lies below it.
        const std::optional<std::string> mount_point = clean_mount_point(chosen->mount_point);
        std::optional<std::string> dir = cgroup_directory(*chosen, *group_path);
        if (!mount_point || !dir) return dirs;
        const std::size_t top = mount_point->size();
        for (;;) {
            dirs.push_back(*dir);
            if (dir->size() <= top) break;
            dir->resize(std::max(dir->rfind('/'), top));
        }
        return dirs;
    }
};

struct Smallest {
    std::optional<std::uint64_t> memory;
    std::string memory_source;
    std::optional<std::uint64_t> high;
    std::string high_source;
    std::optional<double> cpus;
    std::string cpus_source;

    std::optional<std::uint64_t> available;
    std::string available_source;

    // Ties go to the first offered: the deepest level, v2 before v1, a
    // group's headroom before the machine's MemAvailable.
    void offer_memory(std::optional<std::uint64_t> value, std::string source) {
        if (value && (!memory || *value < *memory)) {
            memory = value;
            memory_source = std::move(source);
        }
    }
    void offer_high(std::optional<std::uint64_t> value, std::string source) {
        if (value && (!high || *value < *high)) {
            high = value;
            high_source = std::move(source);
        }
    }
    void offer_available(std::optional<std::uint64_t> value, std::string source) {
        if (value && (!available || *value < *available)) {
            available = value;
            available_source = std::move(source);
        }
    }
    void offer_cpus(std::optional<double> value, std::string source) {
        if (value && (!cpus || *value < *cpus)) {
            cpus = value;
            cpus_source = std::move(source);
        }
    }
};

void set_usable_cpus(ProcessLimits& limits) {
    const UsableCpus usable = usable_cpus_of(limits.cpus, limits.affinity_cpus);
    limits.usable_cpus = usable.count;
    limits.usable_cpus_from = usable.from;
}

// What a level can still take under limit, the lower of its limits, read from limit_file.
void offer_headroom(const MachineRoot& root, const std::string& dir, CgroupVersion version,
                    std::optional<std::uint64_t> limit, const std::string& limit_file, Smallest& smallest) {
    if (!limit) return;
    bool counted_inactive = false;
    const std::optional<std::uint64_t> room =
        read_group_headroom(path_under(root.tree, dir), version, *limit, &counted_inactive);
    // Without its usage a level can still take at most its limit.
    if (!room) {
        smallest.offer_available(limit, limit_file);
        return;
    }
    if (smallest.available && *room >= *smallest.available) return;
    std::string source = limit_file;
    source +=
        ", " + join_path(dir, version == CgroupVersion::V2 ? "memory.current" : "memory.usage_in_bytes");
    if (counted_inactive) source += ", " + join_path(dir, "memory.stat");
    smallest.offer_available(room, std::move(source));
}

template <typename Parse>
auto read_limit(const MachineRoot& root, const std::string& file, Parse parse)
    -> decltype(parse(std::string_view())) {
    const std::optional<std::string> text = read_small_file(path_under(root.tree, file));
    if (!text) return std::nullopt;
    return parse(*text);
}

}  // namespace

namespace {

// memory.max and memory.high: "max" without a limit, else the bytes. A limit
// at or above 2^62 bytes (4 EiB, the bound v1's no-limit value lies above)
// holds no machine back, and 2^64 - 1 is a writer's "unlimited": none.
std::optional<std::uint64_t> parse_v2_memory_bytes(std::string_view text) {
    constexpr std::uint64_t no_limit_from = 1ULL << 62;
    text = trim_whitespace(text);
    if (text == "max") return std::nullopt;
    const std::optional<std::uint64_t> value = parse_digits_u64(text);
    // 0 is no size a running process can live in: taken as no limit, as an
    // absent limit and a limit of 0 change nothing for the facts.
    if (!value || *value == 0 || *value >= no_limit_from) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_v2_memory_max(std::string_view text) {
    return parse_v2_memory_bytes(text);
}

std::optional<std::uint64_t> parse_v2_memory_high(std::string_view text) {
    return parse_v2_memory_bytes(text);
}

std::optional<std::uint64_t> parse_v1_memory_limit(std::string_view text) {
    // Without a limit v1 shows PAGE_COUNTER_MAX in bytes (9223372036854771712
    // with 4 KiB pages, other values with other page sizes): anything at or
    // above 2^62 is no limit.
    constexpr std::uint64_t no_limit_from = 1ULL << 62;
    const std::optional<std::uint64_t> value = parse_trimmed_digits_u64(text);
    if (!value || *value == 0 || *value >= no_limit_from) return std::nullopt;
    return value;
}

std::optional<double> parse_v2_cpu_max(std::string_view text) {
    // "$MAX $PERIOD", "max 100000" without a quota. Only the quota may be
    // written alone, and the kernel's period is 100000 us unless changed.
    text = trim_whitespace(text);
    const std::size_t space = text.find(' ');
    const std::string_view quota_text = text.substr(0, space);
    if (quota_text == "max") return std::nullopt;
    const std::optional<std::uint64_t> quota = parse_digits_u64(quota_text);
    const std::optional<std::uint64_t> period = space == std::string_view::npos
                                                    ? std::optional<std::uint64_t>(100000)
                                                    : parse_digits_u64(text.substr(space + 1));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> parse_v1_cpu_quota(std::string_view quota_text, std::string_view period_text) {
    const std::optional<std::uint64_t> quota = parse_v1_quota_us(quota_text);
    const std::optional<std::uint64_t> period = parse_trimmed_digits_u64(period_text);
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

namespace {

// The cores and kinds the affinity's CPUs hold, and the threads for compute-bound work.
void set_process_cpus(ProcessLimits& limits, const MachineRoot& root, const std::vector<CpuRange>& cpus,
                      const KnownCpus* known) {
    limits.affinity_cpu_list = format_cpu_list(cpus);
    const std::string sys = path_under(root.tree, "/sys");
    const std::string cpu_dir = path_under(root.tree, cpu_topology_dir);
    // /proc/cpuinfo is read only where the sysfs files leave it a question.
    std::optional<CpuReport> report;
    const auto cpuinfo = [&]() -> const CpuReport& {
        if (known != nullptr) return known->cpuinfo;
        if (!report) {
            report.emplace();
            probe_cpu_topology_at(path_under(root.tree, cpuinfo_path), &*report);
        }
        return *report;
    };
    std::optional<std::int32_t> cores = count_cores_within(cpu_dir, cpus);
    if (!cores) cores = count_cores_of_processors(cpuinfo().processors, cpus);
    if (cores) {
        const UsableCpus usable = usable_cpus_of(limits.cpus, *cores);
        limits.usable_cores = usable.count;
        limits.usable_cores_from = usable.from;
    }
    // An Intel hybrid's kinds come from its PMUs' lists alone; an Arm machine's
    // need the blocks' CPU parts, and the cpu_capacity that the kernel writes
    // for every CPU of such a machine (never on x86).
    if (known != nullptr) {
        limits.compute_threads = compute_threads_of(strongest_kind_cpus(known->kinds, cpus), limits.cpus);
        return;
    }
    CoreKinds kinds = probe_core_kinds_in(sys, {});
    if (kinds.kinds.empty() &&
        RegularFile(cpu_dir + "/cpu" + std::to_string(cpus.front().first) + "/cpu_capacity").is_open()) {
        kinds = probe_core_kinds_in(sys, cpu_parts_of(cpuinfo()));
    }
    limits.compute_threads = compute_threads_of(strongest_kind_cpus(kinds.kinds, cpus), limits.cpus);
}

}  // namespace

std::optional<std::int32_t> compute_threads_of(std::int32_t strongest_cpus,
                                               std::optional<double> quota_cpus) {
    std::optional<std::int32_t> threads;
    if (strongest_cpus > 0) threads = strongest_cpus;
    if (quota_cpus) {
        // A compute-bound thread past the quota only waits for its share: 1.5
        // CPUs run one thread at full speed, not two throttled.
        const double floored = std::floor(*quota_cpus);
        const std::int32_t quota_count =
            floored >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
                ? std::numeric_limits<std::int32_t>::max()
                : static_cast<std::int32_t>(floored);
        threads = std::min(threads.value_or(quota_count), quota_count);
    }
    if (threads) threads = std::max<std::int32_t>(*threads, 1);
    return threads;
}

ProcessLimits probe_process_limits_within(const MachineRoot& root,
                                          const std::optional<std::vector<CpuRange>>& affinity,
                                          const KnownCpus* known) {
    const bool listed = affinity && !affinity->empty();
    ProcessLimits limits = probe_process_limits_from(root, listed ? cpu_count(*affinity) : 0);
    if (listed) set_process_cpus(limits, root, *affinity, known);
    return limits;
}

namespace {

// Whether a mountinfo line holds " - cgroup" (the separator, then an fstype
// that begins so): a search from each dash, of which a line has one or two.
bool has_cgroup_mark(std::string_view line) {
    constexpr std::string_view mark = " - cgroup";
    for (std::size_t dash = line.find('-', 1); dash != std::string_view::npos;
         dash = line.find('-', dash + 1)) {
        if (line.substr(dash - 1, mark.size()) == mark) return true;
    }
    return false;
}

}  // namespace

ProcessLimits probe_process_limits_from(const MachineRoot& root, std::int32_t affinity_cpus) {
    ProcessLimits limits;
    limits.affinity_cpus = std::max<std::int32_t>(affinity_cpus, 0);
    set_usable_cpus(limits);  // the affinity alone, unless a quota is found
    // The machine's figure alone, unless a group leaves less.
    limits.machine_memory_available = probe_memory_available(root);
    limits.memory_available_bytes = limits.machine_memory_available.bytes;
    limits.memory_available_source = limits.machine_memory_available.source;

    Hierarchy v2, v1_memory, v1_cpu;
    // A hierarchy named twice is read at its first line.
    const bool cgroup_read = for_each_line(root.path(self_cgroup_path), [&](std::string_view text) {
        const std::optional<CgroupLine> line = parse_cgroup_line(text);
        if (!line) return;
        if (line->controllers.empty()) {
            if (text.substr(0, 2) == "0:" && !v2.group_path) v2.group_path = line->path;
            return;
        }
        if (has_list_entry(line->controllers, "memory") && !v1_memory.group_path)
            v1_memory.group_path = line->path;
        if (has_list_entry(line->controllers, "cpu") && !v1_cpu.group_path) v1_cpu.group_path = line->path;
    });
    if (!cgroup_read) return limits;

    const bool mounts_read = for_each_line(root.path(self_mountinfo_path), [&](std::string_view text) {
        // The separator and the fstype stand together only on cgroup lines;
        // the other mounts of a busy host are passed over without a split,
        // found from the line's few dashes.
        if (!has_cgroup_mark(text)) return;
        const std::optional<MountinfoFields> line = split_mountinfo_line(text);
        if (!line) return;
        if (line->fstype == "cgroup2") {
            v2.offer(*line);
        } else if (line->fstype == "cgroup") {
            if (has_list_entry(line->super_options, "memory")) v1_memory.offer(*line);
            if (has_list_entry(line->super_options, "cpu")) v1_cpu.offer(*line);
        }
    });
    if (!mounts_read) return limits;

    Smallest smallest;
    for (const std::string& dir : v2.levels()) {
        const std::string memory = join_path(dir, "memory.max");
        const std::string high_file = join_path(dir, "memory.high");
        const std::optional<std::uint64_t> max = read_limit(root, memory, parse_v2_memory_max);
        const std::optional<std::uint64_t> high = read_limit(root, high_file, parse_v2_memory_high);
        smallest.offer_memory(max, memory);
        smallest.offer_high(high, high_file);
        // The group's room ends at the lower of the two; memory.max on a tie.
        if (high && (!max || *high < *max)) {
            offer_headroom(root, dir, CgroupVersion::V2, high, high_file, smallest);
        } else {
            offer_headroom(root, dir, CgroupVersion::V2, max, memory, smallest);
        }
        const std::string cpu = join_path(dir, "cpu.max");
        smallest.offer_cpus(read_limit(root, cpu, parse_v2_cpu_max), cpu);
    }
    for (const std::string& dir : v1_memory.levels()) {
        const std::string memory = join_path(dir, "memory.limit_in_bytes");
        const std::optional<std::uint64_t> limit = read_limit(root, memory, parse_v1_memory_limit);
        smallest.offer_memory(limit, memory);
        offer_headroom(root, dir, CgroupVersion::V1, limit, memory, smallest);
    }
    for (const std::string& dir : v1_cpu.levels()) {
        const std::string quota_file = join_path(dir, "cpu.cfs_quota_us");
        const std::optional<std::string> quota = read_small_file(path_under(root.tree, quota_file));
        if (!quota || !parse_v1_quota_us(*quota)) continue;  // the period matters only under a quota
        const std::optional<std::string> period =
            read_small_file(path_under(root.tree, join_path(dir, "cpu.cfs_period_us")));
        if (!period) continue;
        smallest.offer_cpus(parse_v1_cpu_quota(*quota, *period), quota_file);
    }

    limits.memory_bytes = smallest.memory;
    limits.memory_source = smallest.memory_source;
    limits.memory_high_bytes = smallest.high;
    limits.memory_high_source = smallest.high_source;
    smallest.offer_available(limits.machine_memory_available.bytes, limits.machine_memory_available.source);
    limits.memory_available_bytes = smallest.available;
    limits.memory_available_source = smallest.available_source;
    limits.cpus = smallest.cpus;
    limits.cpus_source = smallest.cpus_source;
    set_usable_cpus(limits);
    limits.compute_threads = compute_threads_of(limits.affinity_cpus, limits.cpus);
    return limits;
}

UsableCpus usable_cpus_of(std::optional<double> quota_cpus, std::int32_t affinity_cpus) {
    if (quota_cpus) {
        // A fractional quota still runs threads on that many CPUs at once:
        // 1.5 CPUs is 2 usable, as the JVM and the Go runtime count it.
        const double rounded = std::ceil(*quota_cpus);
        const std::int32_t quota_count =
            rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
                ? std::numeric_limits<std::int32_t>::max()
                : static_cast<std::int32_t>(rounded);
        if (affinity_cpus <= 0 || quota_count <= affinity_cpus) return {quota_count, UsableCpusFrom::Quota};
    }
    if (affinity_cpus > 0) return {affinity_cpus, UsableCpusFrom::Affinity};
    return {};
}
