#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"

// The CPUs this process may run on, and what they hold of the machine's cores
// and kinds of cores: a launcher sizes its threads by these, not by the machine.

// The CPUs whose bits are set in an affinity mask of words of 64 bits (bit i
// of word w is CPU 64 * w + i), as sorted, merged ranges.
std::vector<CpuRange> mask_cpu_ranges(const std::vector<std::uint64_t>& words);

// This process's affinity mask (sched_getaffinity, with a mask sized for
// machines of more than 1024 CPUs, grown until the kernel accepts it) as
// ranges; none when it cannot be read.
std::optional<std::vector<CpuRange>> process_affinity();

// Whether a CPU is among the ranges.
bool holds_cpu(const std::vector<CpuRange>& ranges, std::int64_t cpu);

// The CPUs of one CPU's core as its core_cpus_list or thread_siblings_list
// reads ("0,8", "0-1"): none when the text is no cpu list, is empty, leaves
// out the CPU itself, or names a CPU outside online (where the online list is
// known), as no kernel writes it.
std::optional<std::vector<CpuRange>> parse_core_cpus(std::string_view text, std::int32_t cpu,
                                                     const std::optional<std::vector<CpuRange>>& online);

// The physical cores among cpus, SMT siblings counted once, from a tree in
// the shape of /sys/devices/system/cpu: each CPU's topology/core_cpus_list,
// else its thread_siblings_list (older kernels). None when a CPU of cpus has
// neither, or one that parse_core_cpus refuses, or two cores' lists overlap
// without being the same: a count of part of them is no count. A CPU that an
// earlier core's list names is not read again.
std::optional<std::int32_t> count_cores_within(const std::string& cpu_dir, const std::vector<CpuRange>& cpus);

// The same from /proc/cpuinfo's blocks: the distinct (physical id, core id)
// pairs of the processors among cpus. None when a CPU of cpus has no block
// naming both ids (the arm64 kernel writes none).
std::optional<std::int32_t> count_cores_of_processors(const std::vector<CpuProcessorReport>& processors,
                                                      const std::vector<CpuRange>& cpus);

// The CPUs among cpus of the strongest kind that holds any (kinds strongest
// first); all of cpus on a machine of one kind, or where no kind holds one.
std::int32_t strongest_kind_cpus(const std::vector<CoreKind>& kinds, const std::vector<CpuRange>& cpus);

// Sets each kind's usable CPUs to those among the affinity; none without one.
void set_usable_cpus_of_kinds(std::vector<CoreKind>& kinds,
                              const std::optional<std::vector<CpuRange>>& affinity);
