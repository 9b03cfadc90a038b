#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "probe/hw_facts.hpp"

inline constexpr const char* self_mountinfo_path = "/proc/self/mountinfo";
inline constexpr const char* self_cgroup_path = "/proc/self/cgroup";

// Where the limits are read from; probe_process_limits() passes the real ones.
struct LimitSources {
    std::filesystem::path mountinfo;  // /proc/self/mountinfo
    std::filesystem::path cgroup;     // /proc/self/cgroup
    // Prefixed to every mount point read from mountinfo: "/" on the machine, a fixture tree in tests.
    std::filesystem::path root;
};

struct ProcessLimits {
    // Smallest memory limit on the process's group path; none when no level sets one.
    std::optional<std::uint64_t> memory_bytes;
    // The file it came from, as a path on the machine (without LimitSources::root), such as
    // "/sys/fs/cgroup/memory.max"; empty without a limit.
    std::string memory_source;
    // Smallest CPU quota as a number of CPUs (quota / period, may be fractional); none without a quota.
    std::optional<double> cpus;
    // The file it came from (cpu.max, or v1's cpu.cfs_quota_us); empty without a quota.
    std::string cpus_source;
    // CPUs in the affinity mask; 0 when it cannot be read.
    std::int32_t affinity_cpus = 0;
    // affinity_cpus, or with a quota the lesser of it and the quota rounded up (without affinity the
    // rounded quota alone; 0 when neither).
    std::int32_t usable_cpus = 0;
};

// One line of /proc/self/mountinfo, the fields a cgroup lookup needs:
// "36 25 0:31 /docker/1f2e /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory".
struct MountinfoLine {
    std::string root;           // the mount's root within its filesystem, unescaped
    std::string mount_point;    // unescaped
    std::string fstype;         // "cgroup2", "cgroup", ...
    std::string super_options;  // for a v1 cgroup mount the options name its controllers: "rw,cpu,cpuacct"
};

// One line of /proc/self/cgroup: "0::/user.slice" (v2) or "4:cpu,cpuacct:/docker/1f2e" (v1).
struct CgroupLine {
    std::string controllers;  // empty on the v2 line
    std::string path;         // the group, relative to the hierarchy's root as this process sees it
};

// Undoes the kernel's octal escapes of a mountinfo field (\040 space, \011 tab,
// \012 line feed, \134 backslash); any other backslash stays as it is.
std::string unescape_mountinfo_field(std::string_view field);

// Parses one mountinfo line (without its line feed); nothing when the line
// lacks the fields up to the super options or the " - " separator.
std::optional<MountinfoLine> parse_mountinfo_line(std::string_view line);

// Parses one /proc/self/cgroup line; nothing without the two colons or a
// numeric hierarchy id.
std::optional<CgroupLine> parse_cgroup_line(std::string_view line);

// The group directory of a hierarchy as a path on the machine: the mount point
// joined with the group path made relative to the mount's root. Nothing when
// the result would leave the mount point (".." or "." components, a path that
// is not absolute).
std::optional<std::string> cgroup_directory(const MountinfoLine& mount, std::string_view group_path);

// The file contents as the kernel writes them; each gives nothing for "no
// limit" and for anything that is not a well-formed value.
std::optional<std::uint64_t> parse_v2_memory_max(std::string_view text);    // memory.max
std::optional<std::uint64_t> parse_v1_memory_limit(std::string_view text);  // memory.limit_in_bytes
std::optional<double> parse_v2_cpu_max(std::string_view text);              // cpu.max, in CPUs
// cpu.cfs_quota_us over cpu.cfs_period_us, in CPUs.
std::optional<double> parse_v1_cpu_quota(std::string_view quota, std::string_view period);

// Reads the limits from the given sources; affinity_cpus is what the affinity mask holds.
ProcessLimits probe_process_limits_from(const LimitSources& sources, std::int32_t affinity_cpus);

// CPUs in this process's affinity mask (sched_getaffinity, with a mask sized for
// machines of more than 1024 CPUs, grown until the kernel accepts it); 0 when it fails.
std::int32_t affinity_cpu_count();

// The real sources and the real affinity.
ProcessLimits probe_process_limits();

// The machine's facts as this process can use them: ram_bytes lowered to the
// memory limit, logical_threads lowered to usable_cpus, physical_cores (when
// above 0) lowered to usable_cpus. A count only ever goes down; a limit of 0
// or an absent one changes nothing.
HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits);
