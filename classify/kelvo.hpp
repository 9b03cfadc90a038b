#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/base/visibility.hpp"
#include "probe/hw_facts.hpp"

// Hardware tiers, weakest first; the rules compare them by value.
enum class Kelvo : std::int32_t {
    Mini = 0,
    User = 1,
    Developer = 2,
    Workstation = 3,
    Rig = 4,
};

struct Classification {
    Kelvo tier = Kelvo::Mini;
    std::string reason;  // the rules that decided, in the order they ran
};

// One step of the rules as it ran: what it compared, the piece of the reason
// it contributed ("" for none) and the tier as it stood afterwards (none
// while nothing is decided yet, as after a RAM gate that passes).
struct RuleStep {
    const char* rule = "";  // "ram gate", "graphics", "arc", "ram cap", "cpu cap", "floor"
    const char* text = "";
    std::optional<Kelvo> tier;
    const char* fact = nullptr;              // the HwFacts field compared, if any
    std::optional<std::uint64_t> threshold;  // the rung it was compared with, if any
    std::optional<bool> passed;              // whether the fact reached the threshold; none without one
};

// The steps in the order they ran; the last one's tier is the answer. The
// reason is the non-empty texts joined with "; ".
struct RuleSteps {
    std::array<RuleStep, 6> steps;
    std::size_t count = 0;
    const RuleStep* begin() const { return steps.data(); }
    const RuleStep* end() const { return steps.data() + count; }
};

// What would lift a record one tier: each fact that stands in the way, with
// how far it is. No target at the top tier.
struct NextTier {
    std::optional<Kelvo> tier;
    std::vector<std::string> needs;
};

// Static display name of a tier; "Unknown" for any value outside the five.
KELVO_EXPORT const char* kelvo_name(Kelvo tier);

// The tier of a facts record and the reason for it; accepts any field values.
KELVO_EXPORT Classification classify_kelvo(const HwFacts& facts);

// The rules step by step; classify_kelvo() is their result.
RuleSteps classify_kelvo_steps(const HwFacts& facts);

// The reason text of a run of the rules.
std::string join_reason(const RuleSteps& steps);

// The tier and reason a run of the rules ends in: what classify_kelvo() returns.
Classification classification_of(const RuleSteps& steps);

// What the record lacks for the tier above the one the rules gave it; steps
// are classify_kelvo_steps(facts), already run by the caller.
NextTier next_kelvo_tier(const HwFacts& facts, const RuleSteps& steps);

// Probes the machine once and classifies it.
KELVO_EXPORT Classification detect_kelvo();

// The display name of detect_kelvo()'s tier.
KELVO_EXPORT std::string detect_kelvo_word();
