#include "probe/process_limits.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "probe/file_reading.hpp"
#include "probe/text.hpp"

namespace fs = std::filesystem;

namespace {

// cpu.cfs_quota_us: -1 without a quota; the kernel refuses 0 and other negatives.
std::optional<std::uint64_t> parse_v1_quota_us(std::string_view text) {
    const std::optional<std::uint64_t> quota = parse_trimmed_digits_u64(text);
    if (!quota || *quota == 0) return std::nullopt;
    return quota;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

// Each "/"-separated part of a path, empty parts left out.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool is_dot_component(std::string_view part) { return part == "." || part == ".."; }

// A mount point as one clean absolute path ("/sys/fs/cgroup", no trailing or
// doubled slashes); nothing when it is not absolute or has "." or ".." parts.
std::optional<std::string> clean_mount_point(std::string_view mount_point) {
    if (mount_point.empty() || mount_point.front() != '/') return std::nullopt;
    const std::vector<std::string_view> parts = path_components(mount_point);
    if (std::any_of(parts.begin(), parts.end(), is_dot_component)) return std::nullopt;
    std::string dir;
    for (const std::string_view part : parts) (dir += '/') += part;
    if (dir.empty()) dir = "/";
    return dir;
}

// Whether the group path lies at or below a mount's root.
bool root_holds(std::string_view root, std::string_view path) {
    if (root == "/") return true;
    if (path.substr(0, root.size()) != root) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

// The fields of a mountinfo line as they stand in the text, still escaped.
struct MountFields {
    std::string_view root, mount_point, fstype, super_options;

    MountinfoLine line() const {
        return {unescape_mountinfo_field(root), unescape_mountinfo_field(mount_point), std::string(fstype),
                std::string(super_options)};
    }
};

std::string_view next_field(std::string_view& rest, bool& last) {
    const std::size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    last = space == std::string_view::npos;
    rest.remove_prefix(last ? rest.size() : space + 1);
    return field;
}

// Fields are separated by single spaces (the kernel escapes any in a field),
// so an empty field, such as an empty source, keeps its place: mount id,
// parent id, major:minor, root, mount point, mount options, any number of
// optional fields ("shared:1", "master:2"), then "-", fstype, source and
// super options.
std::optional<MountFields> split_mountinfo_line(std::string_view rest) {
    MountFields fields;
    bool last = false;
    for (int index = 0; index < 6; ++index) {
        if (last) return std::nullopt;
        const std::string_view field = next_field(rest, last);
        if (index == 3) fields.root = field;
        if (index == 4) fields.mount_point = field;
    }
    for (;;) {
        if (last) return std::nullopt;
        if (next_field(rest, last) == "-") break;
    }
    std::string_view after[3];
    for (std::string_view& field : after) {
        if (last) return std::nullopt;
        field = next_field(rest, last);
    }
    if (!last) return std::nullopt;  // more than the super options
    fields.fstype = after[0];
    fields.super_options = after[2];
    return fields;
}

std::string unescape_if_needed(std::string_view field) {
    return field.find('\\') == std::string_view::npos ? std::string(field) : unescape_mountinfo_field(field);
}

struct Hierarchy {
    std::optional<std::string> group_path;  // from /proc/self/cgroup
    std::optional<MountinfoLine> mount;     // the first mount whose root holds the group
    std::optional<MountinfoLine> fallback;  // the first mount of the hierarchy at all

    // Keeps the mount unless both choices are already made; the strings are
    // only built for a mount that is kept.
    void offer(const MountFields& fields) {
        if (mount && fallback) return;
        const bool holds = group_path && !mount && root_holds(unescape_if_needed(fields.root), *group_path);
        if (fallback && !holds) return;
        const MountinfoLine line = fields.line();
        if (!fallback) fallback = line;
        if (holds) mount = line;
    }

    // The group directories from the process's own up to the mount point, as
    // paths on the machine; none when the hierarchy is not there.
    std::vector<std::string> levels() const {
        std::vector<std::string> dirs;
        const std::optional<MountinfoLine>& chosen = mount ? mount : fallback;
        if (!group_path || !chosen) return dirs;
        std::optional<std::string> dir = cgroup_directory(*chosen, *group_path);
        if (!dir) return dirs;
        const std::size_t top = clean_mount_point(chosen->mount_point)->size();
        for (;;) {
            dirs.push_back(*dir);
            if (dir->size() <= top) break;
            dir->resize(std::max(dir->rfind('/'), top));
        }
        return dirs;
    }
};

// Where a file of the machine lies under the sources' root ("/" on the machine).
std::string on_disk(const LimitSources& sources, const std::string& machine_path) {
    std::string path = sources.root.native();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + machine_path;
}

struct Smallest {
    std::optional<std::uint64_t> memory;
    std::string memory_source;
    std::optional<double> cpus;
    std::string cpus_source;

    // Ties go to the first offered: the deepest level, v2 before v1.
    void offer_memory(std::optional<std::uint64_t> value, std::string source) {
        if (value && (!memory || *value < *memory)) {
            memory = value;
            memory_source = std::move(source);
        }
    }
    void offer_cpus(std::optional<double> value, std::string source) {
        if (value && (!cpus || *value < *cpus)) {
            cpus = value;
            cpus_source = std::move(source);
        }
    }
};

template <typename Parse>
auto read_limit(const LimitSources& sources, const std::string& file, Parse parse)
    -> decltype(parse(std::string_view())) {
    const std::optional<std::string> text = read_small_file(on_disk(sources, file));
    if (!text) return std::nullopt;
    return parse(*text);
}

}  // namespace

std::string unescape_mountinfo_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<MountinfoLine> parse_mountinfo_line(std::string_view line) {
    const std::optional<MountFields> fields = split_mountinfo_line(line);
    if (!fields) return std::nullopt;
    return fields->line();
}

std::optional<CgroupLine> parse_cgroup_line(std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(first), is_ascii_digit)) {
        return std::nullopt;
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    CgroupLine parsed;
    parsed.controllers = std::string(line.substr(first + 1, second - first - 1));
    parsed.path = std::string(line.substr(second + 1));  // a group name may hold colons
    return parsed;
}

std::optional<std::string> cgroup_directory(const MountinfoLine& mount, std::string_view group_path) {
    std::optional<std::string> dir = clean_mount_point(mount.mount_point);
    if (!dir || group_path.empty() || group_path.front() != '/') return std::nullopt;

    // A group path with "." or ".." parts (a process outside its cgroup
    // namespace's root is shown as "/../..") names no directory under the
    // mount point, and nothing above the mount point is ever read.
    const std::vector<std::string_view> group_parts = path_components(group_path);
    if (std::any_of(group_parts.begin(), group_parts.end(), is_dot_component)) return std::nullopt;

    // Like the JVM: a mount whose root is "/" (a host's hierarchy, or a
    // container's own under a cgroup namespace) holds the group at its full
    // path. Otherwise the path is taken relative to the root; a group outside
    // the root (a bind mount of a container's group seen by a process that has
    // moved elsewhere) is read at the mount point itself, the only group of
    // that hierarchy the process can see.
    std::string_view relative = group_path;
    if (mount.root != "/") {
        relative = root_holds(mount.root, group_path) ? group_path.substr(mount.root.size()) : "";
    }
    const std::vector<std::string_view> parts = path_components(relative);
    for (const std::string_view part : parts) *dir = join_path(*dir, part);
    return dir;
}

std::optional<std::uint64_t> parse_v2_memory_max(std::string_view text) {
    text = trim_whitespace(text);
    if (text == "max") return std::nullopt;
    const std::optional<std::uint64_t> value = parse_digits_u64(text);
    // 0 is no size a running process can live in: taken as no limit, as an
    // absent limit and a limit of 0 change nothing for the facts.
    if (!value || *value == 0) return std::nullopt;
    return value;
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

ProcessLimits probe_process_limits_from(const LimitSources& sources, std::int32_t affinity_cpus) {
    ProcessLimits limits;
    limits.affinity_cpus = std::max<std::int32_t>(affinity_cpus, 0);
    limits.usable_cpus = limits.affinity_cpus;

    Hierarchy v2, v1_memory, v1_cpu;
    // A hierarchy named twice is read at its first line.
    const bool cgroup_read = for_each_line(sources.cgroup, [&](std::string_view text) {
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

    const bool mounts_read = for_each_line(sources.mountinfo, [&](std::string_view text) {
        // The separator and the fstype stand together only on cgroup lines;
        // the other mounts of a busy host are passed over without a split.
        constexpr std::string_view cgroup_mark = " - cgroup";
        if (::memmem(text.data(), text.size(), cgroup_mark.data(), cgroup_mark.size()) == nullptr) return;
        const std::optional<MountFields> line = split_mountinfo_line(text);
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
        smallest.offer_memory(read_limit(sources, memory, parse_v2_memory_max), memory);
        const std::string cpu = join_path(dir, "cpu.max");
        smallest.offer_cpus(read_limit(sources, cpu, parse_v2_cpu_max), cpu);
    }
    for (const std::string& dir : v1_memory.levels()) {
        const std::string memory = join_path(dir, "memory.limit_in_bytes");
        smallest.offer_memory(read_limit(sources, memory, parse_v1_memory_limit), memory);
    }
    for (const std::string& dir : v1_cpu.levels()) {
        const std::string quota_file = join_path(dir, "cpu.cfs_quota_us");
        const std::optional<std::string> quota = read_small_file(on_disk(sources, quota_file));
        if (!quota || !parse_v1_quota_us(*quota)) continue;  // the period matters only under a quota
        const std::optional<std::string> period =
            read_small_file(on_disk(sources, join_path(dir, "cpu.cfs_period_us")));
        if (!period) continue;
        smallest.offer_cpus(parse_v1_cpu_quota(*quota, *period), quota_file);
    }

    limits.memory_bytes = smallest.memory;
    limits.memory_source = smallest.memory_source;
    limits.cpus = smallest.cpus;
    limits.cpus_source = smallest.cpus_source;
    if (limits.cpus) {
        // A fractional quota still runs threads on that many CPUs at once:
        // 1.5 CPUs is 2 usable, as the JVM and the Go runtime count it.
        const double rounded = std::ceil(*limits.cpus);
        const std::int32_t quota_cpus =
            rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
                ? std::numeric_limits<std::int32_t>::max()
                : static_cast<std::int32_t>(rounded);
        limits.usable_cpus =
            limits.affinity_cpus > 0 ? std::min(limits.affinity_cpus, quota_cpus) : quota_cpus;
    }
    return limits;
}

std::int32_t affinity_cpu_count() {
    // The kernel refuses a mask smaller than its CPU count with EINVAL: start
    // at 1024 CPUs and double, up to a bound far past any machine.
    constexpr std::size_t word_bits = 8 * sizeof(unsigned long);
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
        std::vector<unsigned long> mask(cpus / word_bits);
        const std::size_t bytes = mask.size() * sizeof(unsigned long);
        if (::sched_getaffinity(0, bytes, reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
            std::int32_t count = 0;
            for (const unsigned long word : mask) count += __builtin_popcountl(word);
            return count;
        }
        if (errno != EINVAL) return 0;
    }
    return 0;
}

ProcessLimits probe_process_limits() {
    return probe_process_limits_from({self_mountinfo_path, self_cgroup_path, "/"}, affinity_cpu_count());
}

HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits) {
    HwFacts facts = machine;
    if (limits.memory_bytes && *limits.memory_bytes > 0)
        facts.ram_bytes = std::min(facts.ram_bytes, *limits.memory_bytes);
    if (limits.usable_cpus > 0) {
        facts.logical_threads = std::min(facts.logical_threads, limits.usable_cpus);
        if (facts.physical_cores > 0)
            facts.physical_cores = std::min(facts.physical_cores, limits.usable_cpus);
    }
    return facts;
}
