/*
 * Sorts a machine's CPUs into performance and efficiency kinds by one of two routes.
 * probe_core_kinds_in first looks for the Intel hybrid PMU lists, and where the core list exists
 * it passes both lists, trimmed to the online CPUs, to hybrid_core_kinds. Otherwise it takes the
 * Arm route: it reads each CPU's cpu_capacity only when of_several_parts finds more than one
 * (implementer, part) pair, then groups and ranks the parts in arm_core_kinds. Both routes end in
 * kind_of, which leaves the usable-CPU fields at 0 and "" for a later affinity pass.
 * intersect_cpu_lists needs both inputs sorted and merged.
 */
#include "probe/cpu/core_kinds.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/cpu/cpu_part_names.hpp"

namespace {

CoreKind kind_of(const char* kind, const std::vector<CpuRange>& ranges,
                 std::optional<std::string> model = std::nullopt) {
    // The usable count and list start as 0 and ""; set_usable_cpus_of_kinds fills them once the
    // affinity is known.
    return CoreKind{kind, cpu_count(ranges), format_cpu_list(ranges), std::move(model), ranges, 0, ""};
}

// The names of parts, joined in their order; none where one has no name known.
std::optional<std::string> part_names(const std::vector<const CpuPart*>& parts) {
    std::string names;
    for (const CpuPart* part : parts) {
        const char* name = arm_part_name(part->implementer, part->part);
        // A single part with no known name makes the whole joined name none, so a partial list
        // such as "Cortex-A715" alone for a two-part kind is never shown.
        if (name == nullptr) return std::nullopt;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

std::vector<CpuRange> ranges_of(const std::vector<std::int32_t>& cpus) {
    std::vector<CpuRange> ranges;
    ranges.reserve(cpus.size());
    // This makes one single-CPU range per CPU; merge_cpu_ranges joins them before the list is
    // counted and formatted.
    for (const std::int32_t cpu : cpus) ranges.push_back({cpu, cpu});
    return merge_cpu_ranges(std::move(ranges));
}

std::optional<std::uint32_t> read_capacity(const std::string& path) {
    const std::optional<std::uint64_t> value = read_decimal_u64(path);
    // A capacity too large for 32 bits reads as none rather than being truncated, so a group whose
    // only capacities are such values stops arm_core_kinds from giving kinds.
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Whether the blocks name their cores' codes and more than one pair of them:
// else there is one kind, or none known, whatever the capacities say, and an
// x86 machine's blocks (which name none) read no capacity.
bool of_several_parts(const std::vector<CpuPart>& parts) {
    for (const CpuPart& part : parts) {
        // Any block without a number or codes returns false, so no capacity is read.
        // arm_core_kinds then rejects the same block and yields nothing. An empty parts list also
        // returns false.
        if (part.cpu < 0 || part.implementer.empty() || part.part.empty()) return false;
    }
    return std::any_of(parts.begin(), parts.end(), [&](const CpuPart& part) {
        return part.implementer != parts.front().implementer || part.part != parts.front().part;
    });
}

}  // namespace

std::int32_t cpu_count(const std::vector<CpuRange>& ranges) {
    std::int64_t count = 0;
    // The sum is done in 64 bits, so {0, INT32_MAX} counts 2^31 without overflow; the result is
    // then clamped to INT32_MAX.
    for (const CpuRange& range : ranges) count += std::int64_t{range.last} - range.first + 1;
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

std::string format_cpu_list(const std::vector<CpuRange>& ranges) {
    std::string text;
    for (const CpuRange& range : ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(range.first);
        // A lone CPU gets no dash: {8,8} writes "8" and {0,3} writes "0-3".
        if (range.last != range.first) text += '-' + std::to_string(range.last);
    }
    return text;
}

std::vector<CpuRange> intersect_cpu_lists(const std::vector<CpuRange>& a, const std::vector<CpuRange>& b) {
    std::vector<CpuRange> both;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::int32_t first = std::max(a[i].first, b[j].first);
        const std::int32_t last = std::min(a[i].last, b[j].last);
        if (first <= last) both.push_back({first, last});
        // The range that ends first cannot overlap any later range of the other list, so it is the
        // one dropped. For a = {0-7} and b = {2-3, 6-9}, this yields 2-3 (then j advances) and 6-7
        // (then i advances).
        if (a[i].last < b[j].last) {
            ++i;
        } else {
            ++j;
        }
    }
    return both;
}

std::vector<CoreKind> hybrid_core_kinds(const std::vector<CpuRange>& core_cpus,
                                        const std::vector<CpuRange>& atom_cpus,
                                        const std::optional<std::vector<CpuRange>>& online) {
    const std::vector<CpuRange> performance = online ? intersect_cpu_lists(core_cpus, *online) : core_cpus;
    const std::vector<CpuRange> efficiency = online ? intersect_cpu_lists(atom_cpus, *online) : atom_cpus;
    // A hybrid with every CPU of one kind offline gives no kinds, just as a machine of one kind
    // does.
    if (performance.empty() || efficiency.empty()) return {};
    return {kind_of("performance", performance), kind_of("efficiency", efficiency)};
}

CoreKinds arm_core_kinds(const std::vector<CpuPart>& parts,
                         const std::vector<std::optional<std::uint32_t>>& capacities) {
    struct Group {
        // This points into parts, which outlives groups; part_names copies the names out before
        // returning.
        const CpuPart* codes;
        std::vector<std::int32_t> cpus;
        std::optional<std::uint32_t> top;  // its fastest core's capacity
    };
    std::vector<Group> groups;  // in the order of their first CPU in the text
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].cpu < 0 || parts[i].implementer.empty() || parts[i].part.empty()) return {};
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.codes->implementer == parts[i].implementer && g.codes->part == parts[i].part;
        });
        // Groups are found by a linear search and kept in the order of their first block.
        if (group == groups.end()) group = groups.insert(groups.end(), Group{&parts[i], {}, std::nullopt});
        group->cpus.push_back(parts[i].cpu);
        // A capacities list shorter than parts, such as the empty one passed when no capacity was
        // read, gives none for the blocks beyond its end.
        const std::optional<std::uint32_t> capacity = i < capacities.size() ? capacities[i] : std::nullopt;
        if (capacity && (!group->top || *capacity > *group->top)) group->top = capacity;
    }
    if (groups.empty()) return {};
    // With a single pair of codes there are no kinds, but the part is still named whatever the
    // capacities.
    if (groups.size() == 1) return {{}, part_names({groups.front().codes})};
    std::uint32_t top = 0;
    for (const Group& group : groups) {
        if (!group.top) return {};  // a group the kernel ranks not at all
        top = std::max(top, *group.top);
    }
    // The strongest parts first within a kind; equals in the text's order.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return *a.top > *b.top; });
    std::vector<std::int32_t> performance;
    std::vector<std::int32_t> efficiency;
    std::vector<const CpuPart*> performance_parts;
    std::vector<const CpuPart*> efficiency_parts;
    for (const Group& group : groups) {
        // Every group whose top equals the machine's top is performance. With groups topping at
        // 1024, 1024 and 512, the first two are performance and the last is efficiency.
        const bool strongest = group.top == top;
        std::vector<std::int32_t>& kind = strongest ? performance : efficiency;
        kind.insert(kind.end(), group.cpus.begin(), group.cpus.end());
        (strongest ? performance_parts : efficiency_parts).push_back(group.codes);
    }
    CoreKinds found{{}, part_names(performance_parts)};
    // If all groups tie at the top, there is no efficiency kind: the strongest cores are named and
    // kinds stays empty.
    if (efficiency.empty()) return found;
    found.kinds = {kind_of("performance", ranges_of(performance), found.strongest_model),
                   kind_of("efficiency", ranges_of(efficiency), part_names(efficiency_parts))};
    return found;
}

CoreKinds probe_core_kinds_in(const std::string& sys, const std::vector<CpuPart>& parts) {
    std::string root = sys;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::optional<std::vector<CpuRange>> core = read_cpu_list(root + "/devices/cpu_core/cpus");
    if (core) {
        const std::optional<std::vector<CpuRange>> atom = read_cpu_list(root + "/devices/cpu_atom/cpus");
        // A core list without an atom list gives nothing, and the Arm route is not tried.
        if (!atom) return {};
        return {hybrid_core_kinds(*core, *atom, read_cpu_list(root + "/devices/system/cpu/online")),
                std::nullopt};
    }
    if (!of_several_parts(parts)) return arm_core_kinds(parts, {});  // one part: named, no capacity read
    std::vector<std::optional<std::uint32_t>> capacities;
    capacities.reserve(parts.size());
    for (const CpuPart& part : parts) {
        capacities.push_back(
            read_capacity(root + "/devices/system/cpu/cpu" + std::to_string(part.cpu) + "/cpu_capacity"));
    }
    return arm_core_kinds(parts, capacities);
}
