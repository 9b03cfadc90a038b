#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/machine_root.hpp"
#include "probe/memory/memory_info.hpp"

inline constexpr const char* self_mountinfo_path = "/proc/self/mountinfo";
inline constexpr const char* self_cgroup_path = "/proc/self/cgroup";

// Which limit set a process's usable CPU count.
enum class UsableCpusFrom : std::uint8_t {
    None,      // neither is known: the count is 0
    Quota,     // the CPU quota rounded up
    Affinity,  // the CPU affinity mask
};

struct ProcessLimits {
    // Smallest memory limit on the process's group path; none when no level sets one.
    std::optional<std::uint64_t> memory_bytes;
    // The file it came from, as a path on the machine (without the root's tree), such as
    // "/sys/fs/cgroup/memory.max"; empty without a limit.
    std::string memory_source;
    // Smallest v2 memory.high on the group path: above it the kernel throttles
    // the group and reclaims hard. None when every level says "max", and on v1.
    std::optional<std::uint64_t> memory_high_bytes;
    std::string memory_high_source;  // its file, as memory_source; empty without one
    // What the process can still take: the least of the machine's MemAvailable
    // and, for every level with a memory limit, its headroom under the lower
    // of its memory.max and memory.high (that limit less the level's usage,
    // plus its inactive file pages; the limit alone when the usage cannot be
    // read); none when neither is known.
    std::optional<std::uint64_t> memory_available_bytes;
    // The files read for it, joined by ", " ("/proc/meminfo", or a level's limit,
    // usage and memory.stat); empty when unknown.
    std::string memory_available_source;
    // The machine's MemAvailable, read once for both.
    MemoryFigure machine_memory_available;
    // Smallest CPU quota as a number of CPUs (quota / period, may be fractional); none without a quota.
    std::optional<double> cpus;
    // The file it came from (cpu.max, or v1's cpu.cfs_quota_us); empty without a quota.
    std::string cpus_source;
    // CPUs in the affinity mask; 0 when it cannot be read.
    std::int32_t affinity_cpus = 0;
    // affinity_cpus, or with a quota the lesser of it and the quota rounded up (without affinity the
    // rounded quota alone; 0 when neither).
    std::int32_t usable_cpus = 0;
    // The limit usable_cpus came from; a quota that ties with the affinity counts as the quota.
    UsableCpusFrom usable_cpus_from = UsableCpusFrom::None;
    // The affinity's CPUs as the kernel writes a cpu list ("0-3,8-11"); none
    // when the mask cannot be read.
    std::optional<std::string> affinity_cpu_list;
    // The physical cores among the affinity's CPUs, SMT siblings counted once
    // (from the topology tree, else /proc/cpuinfo's ids), at most the quota
    // rounded up; none when nothing tells.
    std::optional<std::int32_t> usable_cores;
    UsableCpusFrom usable_cores_from = UsableCpusFrom::None;  // as usable_cpus_from, for usable_cores
    // Threads for compute-bound work: the affinity's CPUs of the strongest kind
    // of core among those it holds (all of them on a machine of one kind), at
    // most the quota rounded down, at least 1; none when neither is known.
    std::optional<std::int32_t> compute_threads;
};

// The CPUs a process can run on at once, and the limit that decides it.
struct UsableCpus {
    std::int32_t count = 0;
    UsableCpusFrom from = UsableCpusFrom::None;
};

// The quota rounded up when there is one and it is at most the affinity (or the affinity is
// unknown: 0 or less), else the affinity when known, else none (count 0).
UsableCpus usable_cpus_of(std::optional<double> quota_cpus, std::int32_t affinity_cpus);

// Threads for compute-bound work: strongest_cpus (the affinity's CPUs of its
// strongest kind; 0 or less: unknown), lowered to the quota rounded down, at
// least 1; the rounded quota alone without the CPUs; none without either.
std::optional<std::int32_t> compute_threads_of(std::int32_t strongest_cpus, std::optional<double> quota_cpus);

// The file contents as the kernel writes them; each gives nothing for "no
// limit" and for anything that is not a well-formed value.
std::optional<std::uint64_t> parse_v2_memory_max(std::string_view text);    // memory.max
std::optional<std::uint64_t> parse_v2_memory_high(std::string_view text);   // memory.high
std::optional<std::uint64_t> parse_v1_memory_limit(std::string_view text);  // memory.limit_in_bytes
std::optional<double> parse_v2_cpu_max(std::string_view text);              // cpu.max, in CPUs
// cpu.cfs_quota_us over cpu.cfs_period_us, in CPUs.
std::optional<double> parse_v1_cpu_quota(std::string_view quota, std::string_view period);

// Reads the limits and the memory available under root;
// affinity_cpus is what the affinity mask holds. Without the mask's CPUs the
// facts that need them (affinity_cpu_list, usable_cores) stay none, and
// compute_threads counts the affinity as of one kind.
ProcessLimits probe_process_limits_from(const MachineRoot& root, std::int32_t affinity_cpus);

// What a look at the machine read of its CPUs already: the cpuinfo report
// and the kinds of cores (strongest first), for the limits to read neither again.
struct KnownCpus {
    const CpuReport& cpuinfo;
    const std::vector<CoreKind>& kinds;
};

// The same with the CPUs of the affinity mask (none: it cannot be read), and
// what they hold of the machine's cores and kinds of cores: the topology tree
// under root's /sys/devices/system/cpu, then the cpuinfo blocks' ids; the
// kinds of known, else those under root's /sys (with root's /proc/cpuinfo
// where an Arm machine's kinds need it).
ProcessLimits probe_process_limits_within(const MachineRoot& root,
                                          const std::optional<std::vector<CpuRange>>& affinity,
                                          const KnownCpus* known = nullptr);
