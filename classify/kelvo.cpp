#include "classify/kelvo.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t ram_gate_bytes = 15 * gib / 2;  // 7.5 GiB
constexpr std::uint64_t arc_floor_ram_bytes = 16 * gib;
constexpr std::int32_t cpu_cap_cores = 6;
constexpr std::int32_t cpu_cap_threads = 12;

// A ladder's rungs, highest first: at least `bytes` gives `tier`; below the
// last rung, `bottom`.
struct Rung {
    std::uint64_t bytes;
    Kelvo tier;
};
constexpr std::array<Rung, 4> vram_rungs{{{24 * gib, Kelvo::Rig},
                                          {16 * gib, Kelvo::Workstation},
                                          {6 * gib, Kelvo::Developer},
                                          {2 * gib, Kelvo::User}}};
// Only consulted past the RAM gate, so its lowest rung is User.
constexpr std::array<Rung, 3> ram_rungs{
    {{64 * gib, Kelvo::Rig}, {32 * gib, Kelvo::Workstation}, {24 * gib, Kelvo::Developer}}};
static_assert(vram_rungs.front().tier == Kelvo::Rig && ram_rungs.front().tier == Kelvo::Rig,
              "each ladder reaches the top tier");

// The tier a ladder gives and the rung that decided: the one reached, or
// for the bottom the lowest rung, which it is short of.
template <std::size_t N>
std::pair<Kelvo, std::uint64_t> climb(const std::array<Rung, N>& rungs, std::uint64_t bytes, Kelvo bottom) {
    for (const Rung& rung : rungs) {
        if (bytes >= rung.bytes) return {rung.tier, rung.bytes};
    }
    return {bottom, rungs.back().bytes};
}

std::pair<Kelvo, std::uint64_t> vram_ladder(std::uint64_t vram_bytes) {
    return climb(vram_rungs, vram_bytes, Kelvo::Mini);
}

std::pair<Kelvo, std::uint64_t> ram_ladder(std::uint64_t ram_bytes) {
    return climb(ram_rungs, ram_bytes, Kelvo::User);
}

// The lowest rung above a size; the top rung for a size that reaches it.
template <std::size_t N>
std::uint64_t rung_above(const std::array<Rung, N>& rungs, std::uint64_t bytes) {
    for (auto it = rungs.rbegin(); it != rungs.rend(); ++it) {
        if (it->bytes > bytes) return it->bytes;
    }
    return rungs.front().bytes;
}

// The lowest size a ladder asks for the tier. Every ladder tops out at Rig,
// so some rung gives each tier; the top rung stands for any value past Rig.
template <std::size_t N>
std::uint64_t rung_for(const std::array<Rung, N>& rungs, Kelvo tier) {
    for (auto it = rungs.rbegin(); it != rungs.rend(); ++it) {
        if (it->tier >= tier) return it->bytes;
    }
    return rungs.front().bytes;
}

bool is_discrete(const HwFacts& facts) {
    return facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Discrete) || facts.has_discrete_gpu;
}

bool is_unified(const HwFacts& facts) {
    return facts.is_apple_silicon || facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Unified);
}

// The value of the field a step compares; 0 for a name of no count.
std::uint64_t fact_value(const HwFacts& facts, const char* fact) {
    const std::string_view name = fact != nullptr ? fact : "";
    if (name == "ram_bytes") return facts.ram_bytes;
    if (name == "vram_bytes") return facts.vram_bytes;
    if (name == "physical_cores") return static_cast<std::uint64_t>(std::max(facts.physical_cores, 0));
    if (name == "logical_threads") return static_cast<std::uint64_t>(std::max(facts.logical_threads, 0));
    return 0;
}

// A core count of 0 or less means the probe found none; the thread count
// then stands in for it.
bool cpu_capped(const HwFacts& facts) {
    if (facts.physical_cores > 0) return facts.physical_cores < cpu_cap_cores;
    return facts.logical_threads > 0 && facts.logical_threads < cpu_cap_threads;
}

}  // namespace

const char* kelvo_name(Kelvo tier) {
    switch (tier) {
        case Kelvo::Mini:
            return "Mini";
        case Kelvo::User:
            return "User";
        case Kelvo::Developer:
            return "Developer";
        case Kelvo::Workstation:
            return "Workstation";
        case Kelvo::Rig:
            return "Rig";
    }
    return "Unknown";
}

namespace {

// The tier a run of the rules ends in: the last step's.
Kelvo final_tier(const RuleSteps& steps) {
    const std::optional<Kelvo>& tier = steps.steps[steps.count - 1].tier;
    // Every run ends in a step that sets one: the RAM gate that stops it, the CPU cap or the floor.
    if (!tier) __builtin_unreachable();
    return *tier;
}

}  // namespace

RuleSteps classify_kelvo_steps(const HwFacts& facts) {
    RuleSteps run;
    const auto add = [&run, &facts](const char* rule, const char* text, std::optional<Kelvo> tier,
                                    const char* fact, std::optional<std::uint64_t> threshold) {
        std::optional<bool> passed;
        if (threshold) passed = fact_value(facts, fact) >= *threshold;
        run.steps[run.count++] = RuleStep{rule, text, tier, fact, threshold, passed};
    };

    if (facts.ram_bytes < ram_gate_bytes) {
        add("ram gate", "RAM < ~7.5GB", Kelvo::Mini, "ram_bytes", ram_gate_bytes);
        return run;
    }
    add("ram gate", "", std::nullopt, "ram_bytes", ram_gate_bytes);

    const bool discrete = is_discrete(facts);
    Kelvo base = Kelvo::User;
    if (discrete) {
        const auto [tier, rung] = vram_ladder(facts.vram_bytes);
        base = tier;
        add("graphics", "discrete GPU VRAM kelvo", base, "vram_bytes", rung);
    } else if (is_unified(facts)) {
        const auto [tier, rung] = ram_ladder(facts.ram_bytes);
        base = tier;
        add("graphics", "unified memory (Apple Silicon) kelvo by RAM", base, "ram_bytes", rung);
    } else if (facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Integrated)) {
        add("graphics", "integrated GPU kelvo", base, "gpu_kind", std::nullopt);
    } else {
        add("graphics", "no discrete GPU detected", base, "gpu_kind", std::nullopt);
    }

    if (!discrete && facts.is_intel_arc) {
        if (facts.ram_bytes >= arc_floor_ram_bytes) {
            base = std::max(base, Kelvo::Developer);
            add("arc", "Arc-class iGPU with >=16GB RAM => Developer floor", base, "ram_bytes",
                arc_floor_ram_bytes);
        } else {
            add("arc", "Arc-class iGPU but <16GB RAM => no bump", base, "ram_bytes", arc_floor_ram_bytes);
        }
    }

    const Kelvo ram_cap = ram_ladder(facts.ram_bytes).first;  // Rig limits nothing
    Kelvo tier = std::min(base, ram_cap);
    // A cap is explained by the rung the memory falls short of.
    add("ram cap", ram_cap != Kelvo::Rig ? "RAM cap applied" : "", tier, "ram_bytes",
        rung_above(ram_rungs, facts.ram_bytes));

    const bool by_cores = facts.physical_cores > 0;
    const bool counted = by_cores || facts.logical_threads > 0;
    const bool cpu_cap = cpu_capped(facts);
    if (cpu_cap) tier = std::min(tier, Kelvo::User);
    add("cpu cap", cpu_cap ? "CPU cap applied" : "", tier,
        by_cores || !counted ? "physical_cores" : "logical_threads",
        counted ? std::optional<std::uint64_t>(by_cores ? cpu_cap_cores : cpu_cap_threads) : std::nullopt);

    // Both caps are at least User: only a discrete GPU's Mini base is lifted.
    if (tier < Kelvo::User) add("floor", "", Kelvo::User, nullptr, std::nullopt);
    return run;
}

std::string join_reason(const RuleSteps& steps) {
    std::string reason;
    for (const RuleStep& step : steps) {
        if (*step.text == '\0') continue;
        if (!reason.empty()) reason += "; ";
        reason += step.text;
    }
    return reason;
}

Classification classification_of(const RuleSteps& steps) {
    Classification result;
    result.tier = final_tier(steps);
    result.reason = join_reason(steps);
    return result;
}

Classification classify_kelvo(const HwFacts& facts) { return classification_of(classify_kelvo_steps(facts)); }

namespace {

// "7.5 GiB", "24 GiB": a threshold as the rules state it.
std::string gib_text(std::uint64_t bytes) {
    char text[48];
    const std::uint64_t halves = bytes * 2 / gib;
    if (halves % 2 == 0) {
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(halves / 2));
    } else {
        std::snprintf(text, sizeof text, "%llu.5 GiB", static_cast<unsigned long long>(halves / 2));
    }
    return text;
}

// "memory: 0.46 GiB short of 24 GiB"; the shortfall is rounded up, so it is
// never shown smaller than it is.
std::string shortfall(const char* what, std::uint64_t have, std::uint64_t need) {
    const std::uint64_t missing = need - have;  // have < need, and need is at most 64 GiB
    const std::uint64_t hundredths = (missing * 100 + gib - 1) / gib;
    char text[96];
    std::snprintf(text, sizeof text, "%s: %llu.%02llu GiB short of %s", what,
                  static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100), gib_text(need).c_str());
    return text;
}

}  // namespace

NextTier next_kelvo_tier(const HwFacts& facts, const RuleSteps& steps) {
    NextTier next;
    const Kelvo tier = final_tier(steps);
    if (tier == Kelvo::Rig) return next;
    const Kelvo target = static_cast<Kelvo>(static_cast<std::int32_t>(tier) + 1);
    next.tier = target;
    if (tier == Kelvo::Mini) {
        // Past the gate every machine is at least User.
        next.needs.push_back(shortfall("memory", facts.ram_bytes, ram_gate_bytes));
        return next;
    }
    if (ram_ladder(facts.ram_bytes).first < target) {
        next.needs.push_back(shortfall("memory", facts.ram_bytes, rung_for(ram_rungs, target)));
    }
    if (cpu_capped(facts)) {
        char text[96];
        if (facts.physical_cores > 0) {
            std::snprintf(text, sizeof text, "CPU: %d cores, %d or more needed", facts.physical_cores,
                          cpu_cap_cores);
        } else {
            std::snprintf(text, sizeof text, "CPU: %d threads and no core count, %d or more needed",
                          facts.logical_threads, cpu_cap_threads);
        }
        next.needs.emplace_back(text);
    }
    const std::uint64_t vram_needed = rung_for(vram_rungs, target);
    if (is_discrete(facts)) {
        if (vram_ladder(facts.vram_bytes).first < target) {
            next.needs.push_back(shortfall("video memory", facts.vram_bytes, vram_needed));
        }
    } else if (!is_unified(facts)) {
        // A unified machine's base follows its memory, which the RAM need
        // covers. With the memory the target asks for, an Arc iGPU already
        // lifts the base to Developer.
        if (target == Kelvo::Developer) {
            if (!facts.is_intel_arc) {
                next.needs.push_back("graphics: a discrete adapter with at least " + gib_text(vram_needed) +
                                     " of video memory, or an Arc-class iGPU");
            }
        } else {
            next.needs.push_back("graphics: a discrete adapter with at least " + gib_text(vram_needed) +
                                 " of video memory");
        }
    }
    return next;
}

Classification detect_kelvo() { return classify_kelvo(fill_hw_facts_platform()); }

std::string detect_kelvo_word() { return kelvo_name(detect_kelvo().tier); }
