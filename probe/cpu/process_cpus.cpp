/*
 * Finds which CPUs this process may use and what they hold of the machine's cores.
 * process_affinity reads the kernel's mask and mask_cpu_ranges turns its bits into sorted ranges.
 * holds_cpu is a binary search over such ranges, which the core counters use. count_cores_within
 * walks sysfs core lists and count_cores_of_processors uses cpuinfo blocks; both give none rather
 * than a count of only part of the CPUs. strongest_kind_cpus and set_usable_cpus_of_kinds relate
 * core kinds to a CPU set.
 */
#include "probe/cpu/process_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "probe/base/file_reading.hpp"

std::vector<CpuRange> mask_cpu_ranges(const std::vector<std::uint64_t>& words) {
    std::vector<CpuRange> ranges;
    // The bit count is capped at INT32_MAX + 1 so that every CPU number fits the int32 cast below.
    const std::size_t bits = std::min<std::size_t>(
        words.size() * 64, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1);
    for (std::size_t bit = 0; bit < bits; ++bit) {
        const std::uint64_t word = words[bit / 64];
        if (word == 0) {
            // With ++bit this jumps to the next word's first bit: bit 64 of an empty word becomes
            // 127, then 128.
            bit |= 63;  // the rest of an empty word
            continue;
        }
        if (((word >> (bit % 64)) & 1) == 0) continue;
        const auto cpu = static_cast<std::int32_t>(bit);
        // Bits come in rising order, so a set bit next to the last range extends it: bits 2, 3, 4
        // give {2, 4}.
        if (!ranges.empty() && ranges.back().last + 1 == cpu) {
            ranges.back().last = cpu;
        } else {
            ranges.push_back({cpu, cpu});
        }
    }
    return ranges;
}

std::optional<std::vector<CpuRange>> process_affinity() {
    // The kernel refuses a mask smaller than its CPU count with EINVAL: start
    // at 1024 CPUs and double, up to a bound far past any machine.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
        // 1024 CPUs need 16 words, so 128 bytes are passed.
        std::vector<std::uint64_t> mask(cpus / 64);
        const std::size_t bytes = mask.size() * sizeof(std::uint64_t);
        if (::sched_getaffinity(0, bytes, reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
            return mask_cpu_ranges(mask);
        }
        // Any error other than EINVAL is not about the mask size, so a larger mask would not help.
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

bool holds_cpu(const std::vector<CpuRange>& ranges, std::int64_t cpu) {
    // upper_bound finds the first range starting after cpu; only the range before it can hold cpu.
    // With {0-3, 8-11}, cpu 9 checks 8-11 and is held, while cpu 5 checks 0-3 and is not. The
    // ranges must be sorted and must not overlap.
    const auto after =
        std::upper_bound(ranges.begin(), ranges.end(), cpu,
                         [](std::int64_t value, const CpuRange& r) { return value < r.first; });
    return after != ranges.begin() && cpu <= std::prev(after)->last;
}

namespace {

bool within(const std::vector<CpuRange>& inner, const std::vector<CpuRange>& outer) {
    // inner lies within outer exactly when intersecting it with outer leaves it unchanged.
    return intersect_cpu_lists(inner, outer) == inner;
}

}  // namespace

std::optional<std::vector<CpuRange>> parse_core_cpus(std::string_view text, std::int32_t cpu,
                                                     const std::optional<std::vector<CpuRange>>& online) {
    std::optional<std::vector<CpuRange>> core = parse_cpu_list(text);
    // A core list must name the CPU it was read for.
    if (!core || core->empty() || !holds_cpu(*core, cpu)) return std::nullopt;
    if (online && !within(*core, *online)) return std::nullopt;
    return core;
}

std::optional<std::int32_t> count_cores_within(const std::string& cpu_dir,
                                               const std::vector<CpuRange>& cpus) {
    if (cpus.empty()) return std::nullopt;
    // Without an online list, parse_core_cpus skips its online check.
    const std::optional<std::vector<CpuRange>> online = read_cpu_list(cpu_dir + "/online");
    std::vector<CpuRange> seen;  // the CPUs of the cores found so far
    std::int32_t cores = 0;
    for (const CpuRange& range : cpus) {
        for (std::int64_t cpu = range.first; cpu <= range.last; ++cpu) {
            // With cpus 0-3 and cores "0,2" and "1,3", CPUs 0 and 1 are read, 2 and 3 are skipped,
            // and the count is 2.
            if (holds_cpu(seen, cpu)) continue;
            const std::optional<std::string> text = read_core_cpus_text(cpu_dir, cpu);
            if (!text) return std::nullopt;
            const std::optional<std::vector<CpuRange>> core =
                parse_core_cpus(*text, static_cast<std::int32_t>(cpu), online);
            // The core holds cpu, which is not yet in seen, so any overlap means two different
            // lists share CPUs.
            if (!core || !intersect_cpu_lists(*core, seen).empty()) return std::nullopt;
            std::vector<CpuRange> both = seen;
            both.insert(both.end(), core->begin(), core->end());
            seen = merge_cpu_ranges(std::move(both));
            if (cores < std::numeric_limits<std::int32_t>::max()) ++cores;
        }
    }
    return cores;
}

std::optional<std::int32_t> count_cores_of_processors(const std::vector<CpuProcessorReport>& processors,
                                                      const std::vector<CpuRange>& cpus) {
    if (cpus.empty()) return std::nullopt;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    std::vector<CpuRange> named;  // the processors among cpus that name their core
    for (const CpuProcessorReport& processor : processors) {
        if (!processor.processor || !holds_cpu(cpus, *processor.processor)) continue;
        // One processor in cpus that lacks either id makes the whole count none.
        if (!processor.physical_id || !processor.core_id) return std::nullopt;
        pairs.emplace_back(*processor.physical_id, *processor.core_id);
        named.push_back({*processor.processor, *processor.processor});
    }
    // The named CPUs must cover cpus exactly: for cpus {0-3} with blocks for 0, 1 and 3, {0-1, 3}
    // differs and gives none.
    if (merge_cpu_ranges(std::move(named)) != cpus) return std::nullopt;  // a CPU without a block
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return static_cast<std::int32_t>(std::min<std::size_t>(
        pairs.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

std::int32_t strongest_kind_cpus(const std::vector<CoreKind>& kinds, const std::vector<CpuRange>& cpus) {
    // Kinds run strongest first: with P {0-7}, E {8-15} and cpus {8-11}, P holds none and E gives
    // 4.
    for (const CoreKind& kind : kinds) {
        const std::int32_t held = cpu_count(intersect_cpu_lists(kind.ranges, cpus));
        if (held > 0) return held;
    }
    return cpu_count(cpus);
}

void set_usable_cpus_of_kinds(std::vector<CoreKind>& kinds,
                              const std::optional<std::vector<CpuRange>>& affinity) {
    for (CoreKind& kind : kinds) {
        // Without an affinity each kind gets 0 and an empty list text.
        const std::vector<CpuRange> usable =
            affinity ? intersect_cpu_lists(kind.ranges, *affinity) : std::vector<CpuRange>{};
        kind.usable_cpus = cpu_count(usable);
        kind.usable_cpu_list = format_cpu_list(usable);
    }
}
