#pragma once

#include <cstdint>
#include <string>

#include "probe/export.hpp"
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

// Static display name of a tier; "Unknown" for any value outside the five.
KELVO_EXPORT const char* kelvo_name(Kelvo tier);

// The tier of a facts record and the reason for it; accepts any field values.
KELVO_EXPORT Classification classify_kelvo(const HwFacts& facts);

// Probes the machine once and classifies it.
KELVO_EXPORT Classification detect_kelvo();

// The display name of detect_kelvo()'s tier.
KELVO_EXPORT std::string detect_kelvo_word();
