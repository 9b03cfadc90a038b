// classify_kelvo over every bit pattern of the eight HwFacts fields.
//
// Input layout (missing bytes read as 0):
//   0..7   ram_bytes          20..27 vram_bytes
//   8..11  physical_cores     28     has_discrete_gpu (any non-zero byte is true)
//   12..15 logical_threads    29     is_apple_silicon
//   16..19 gpu_kind           30     is_intel_arc
//   31..38 a second ram_bytes, for the check that more memory never lowers the tier
//
// Checks: the tier is one of the five and has a name; the reason has one of
// the allowed shapes; Mini exactly below 7.5 GiB; the result is the same on
// a second call and equal to the table of rules written out below.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "classify/kelvo.hpp"
#include "fuzz/check.hpp"
#include "probe/hw_facts.hpp"

namespace {

constexpr std::size_t record_size = 31;
constexpr std::size_t input_size = record_size + 8;

// Thresholds as byte counts.
constexpr std::uint64_t ram_gate = 8'053'063'680;  // 7.5 GiB
constexpr std::uint64_t gib_2 = 2'147'483'648;
constexpr std::uint64_t gib_6 = 6'442'450'944;
constexpr std::uint64_t gib_16 = 17'179'869'184;
constexpr std::uint64_t gib_24 = 25'769'803'776;
constexpr std::uint64_t gib_32 = 34'359'738'368;
constexpr std::uint64_t gib_64 = 68'719'476'736;

constexpr std::string_view gate_text = "RAM < ~7.5GB";
constexpr std::string_view base_texts[] = {
    "discrete GPU VRAM kelvo",
    "unified memory (Apple Silicon) kelvo by RAM",
    "integrated GPU kelvo",
    "no discrete GPU detected",
};
constexpr std::string_view arc_floor_text = "; Arc-class iGPU with >=16GB RAM => Developer floor";
constexpr std::string_view arc_no_bump_text = "; Arc-class iGPU but <16GB RAM => no bump";
constexpr std::string_view ram_cap_text = "; RAM cap applied";
constexpr std::string_view cpu_cap_text = "; CPU cap applied";

HwFacts facts_from(const std::uint8_t* bytes) {
    HwFacts facts;
    std::memcpy(&facts.ram_bytes, bytes + 0, 8);
    std::memcpy(&facts.physical_cores, bytes + 8, 4);
    std::memcpy(&facts.logical_threads, bytes + 12, 4);
    std::memcpy(&facts.gpu_kind, bytes + 16, 4);
    std::memcpy(&facts.vram_bytes, bytes + 20, 8);
    facts.has_discrete_gpu = bytes[28] != 0;
    facts.is_apple_silicon = bytes[29] != 0;
    facts.is_intel_arc = bytes[30] != 0;
    return facts;
}

std::string shown(const HwFacts& f) {
    return "{ram " + std::to_string(f.ram_bytes) + ", cores " + std::to_string(f.physical_cores) +
           ", threads " + std::to_string(f.logical_threads) + ", gpu_kind " + std::to_string(f.gpu_kind) +
           ", vram " + std::to_string(f.vram_bytes) + ", discrete " + std::to_string(f.has_discrete_gpu) +
           ", apple " + std::to_string(f.is_apple_silicon) + ", arc " + std::to_string(f.is_intel_arc) + "}";
}

std::string shown(const Classification& c) {
    return "{tier " + std::to_string(static_cast<int>(c.tier)) + ", \"" + c.reason + "\"}";
}

bool take_prefix(std::string_view& rest, std::string_view prefix) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
}

// The gate text alone, or a base text, at most one Arc text, then the RAM
// cap text and the CPU cap text, each at most once and in that order.
bool has_allowed_shape(std::string_view reason) {
    if (reason == gate_text) return true;
    std::string_view rest = reason;
    bool base = false;
    for (const std::string_view text : base_texts) {
        if (take_prefix(rest, text)) {
            base = true;
            break;
        }
    }
    if (!base) return false;
    if (!take_prefix(rest, arc_floor_text)) take_prefix(rest, arc_no_bump_text);
    take_prefix(rest, ram_cap_text);
    take_prefix(rest, cpu_cap_text);
    return rest.empty();
}

int vram_rung(std::uint64_t vram) {
    if (vram >= gib_24) return 4;
    if (vram >= gib_16) return 3;
    if (vram >= gib_6) return 2;
    if (vram >= gib_2) return 1;
    return 0;
}

int ram_rung(std::uint64_t ram) {
    if (ram >= gib_64) return 4;
    if (ram >= gib_32) return 3;
    if (ram >= gib_24) return 2;
    return 1;
}

// The rules as their tables state them.
Classification by_rules(const HwFacts& f) {
    Classification out;
    if (f.ram_bytes < ram_gate) {
        out.tier = Kelvo::Mini;
        out.reason = gate_text;
        return out;
    }
    const bool row_a = f.gpu_kind == 3 || f.has_discrete_gpu;
    int base = 1;
    if (row_a) {
        base = vram_rung(f.vram_bytes);
        out.reason = base_texts[0];
    } else if (f.is_apple_silicon || f.gpu_kind == 2) {
        base = ram_rung(f.ram_bytes);
        out.reason = base_texts[1];
    } else if (f.gpu_kind == 1) {
        out.reason = base_texts[2];
    } else {
        out.reason = base_texts[3];
    }
    if (!row_a && f.is_intel_arc) {
        if (f.ram_bytes >= gib_16) {
            if (base < 2) base = 2;
            out.reason += arc_floor_text;
        } else {
            out.reason += arc_no_bump_text;
        }
    }
    const int ram_cap = ram_rung(f.ram_bytes);
    bool cpu_cap = false;
    if (f.physical_cores >= 1) {
        cpu_cap = f.physical_cores <= 5;
    } else {
        cpu_cap = f.logical_threads >= 1 && f.logical_threads <= 11;
    }
    int tier = base < ram_cap ? base : ram_cap;
    if (cpu_cap && tier > 1) tier = 1;
    if (tier < 1) tier = 1;
    if (f.ram_bytes < gib_64) out.reason += ram_cap_text;
    if (cpu_cap) out.reason += cpu_cap_text;
    out.tier = static_cast<Kelvo>(tier);
    return out;
}

bool same(const Classification& a, const Classification& b) {
    return a.tier == b.tier && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[input_size] = {};
    std::memcpy(bytes, data, size < input_size ? size : input_size);
    const HwFacts facts = facts_from(bytes);

    const Classification got = classify_kelvo(facts);
    const auto tier = static_cast<std::int32_t>(got.tier);
    FUZZ_CHECK(tier >= 0 && tier <= 4, shown(got) + " for " + shown(facts));
    const char* const name = kelvo_name(got.tier);
    FUZZ_CHECK(name != nullptr && std::string_view(name) != "Unknown", shown(got) + " for " + shown(facts));
    FUZZ_CHECK(has_allowed_shape(got.reason), shown(got) + " for " + shown(facts));
    if (facts.ram_bytes < ram_gate) {
        FUZZ_CHECK(got.tier == Kelvo::Mini && got.reason == gate_text, shown(got) + " for " + shown(facts));
    } else {
        FUZZ_CHECK(got.tier >= Kelvo::User && got.reason != gate_text, shown(got) + " for " + shown(facts));
    }

    const Classification again = classify_kelvo(facts);
    FUZZ_CHECK(same(got, again), "first " + shown(got) + ", then " + shown(again) + " for " + shown(facts));

    const Classification expected = by_rules(facts);
    FUZZ_CHECK(same(got, expected),
               shown(got) + ", the rules give " + shown(expected) + " for " + shown(facts));

    HwFacts other = facts;
    std::memcpy(&other.ram_bytes, bytes + record_size, 8);
    const Classification other_result = classify_kelvo(other);
    if (other.ram_bytes >= facts.ram_bytes) {
        FUZZ_CHECK(other_result.tier >= got.tier, "more memory lowers " + shown(got) + " to " +
                                                      shown(other_result) + " for " + shown(facts) +
                                                      " and ram " + std::to_string(other.ram_bytes));
    }

    // Below the top, the next tier is the one above, and something stands in its way.
    const NextTier next = next_kelvo_tier(facts, classify_kelvo_steps(facts));
    if (got.tier == Kelvo::Rig) {
        FUZZ_CHECK(!next.tier && next.needs.empty(), "a next tier above Rig for " + shown(facts));
    } else {
        FUZZ_CHECK(next.tier && static_cast<std::int32_t>(*next.tier) == tier + 1 && !next.needs.empty(),
                   "no next tier, or nothing needed, above " + shown(got) + " for " + shown(facts));
    }

    // Names of arbitrary tier values: the five, else "Unknown", never null.
    static constexpr const char* names[] = {"Mini", "User", "Developer", "Workstation", "Rig"};
    for (const std::int32_t value : {facts.physical_cores, facts.logical_threads, facts.gpu_kind}) {
        const char* const text = kelvo_name(static_cast<Kelvo>(value));
        const char* const wanted = value >= 0 && value <= 4 ? names[value] : "Unknown";
        FUZZ_CHECK(text != nullptr && std::string_view(text) == wanted,
                   "kelvo_name(" + std::to_string(value) + ")");
    }
    return 0;
}
