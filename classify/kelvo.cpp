#include "classify/kelvo.hpp"

#include <algorithm>

namespace {

constexpr std::uint64_t gib = 1ULL << 30;
constexpr std::uint64_t ram_gate_bytes = 15 * gib / 2;  // 7.5 GiB

Kelvo vram_ladder(std::uint64_t vram_bytes) {
    if (vram_bytes >= 24 * gib) return Kelvo::Rig;
    if (vram_bytes >= 16 * gib) return Kelvo::Workstation;
    if (vram_bytes >= 6 * gib) return Kelvo::Developer;
    if (vram_bytes >= 2 * gib) return Kelvo::User;
    return Kelvo::Mini;
}

// Only consulted past the RAM gate, so its lowest rung is User.
Kelvo ram_ladder(std::uint64_t ram_bytes) {
    if (ram_bytes >= 64 * gib) return Kelvo::Rig;
    if (ram_bytes >= 32 * gib) return Kelvo::Workstation;
    if (ram_bytes >= 24 * gib) return Kelvo::Developer;
    return Kelvo::User;
}

// A core count of 0 or less means the probe found none; the thread count
// then stands in for it.
bool cpu_capped(const HwFacts& facts) {
    if (facts.physical_cores > 0) return facts.physical_cores < 6;
    return facts.logical_threads > 0 && facts.logical_threads < 12;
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

Classification classify_kelvo(const HwFacts& facts) {
    Classification result;
    if (facts.ram_bytes < ram_gate_bytes) {
        result.tier = Kelvo::Mini;
        result.reason = "RAM < ~7.5GB";
        return result;
    }

    const bool discrete =
        facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Discrete) || facts.has_discrete_gpu;
    const bool unified =
        facts.is_apple_silicon || facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Unified);
    Kelvo base = Kelvo::User;
    if (discrete) {
        base = vram_ladder(facts.vram_bytes);
        result.reason = "discrete GPU VRAM kelvo";
    } else if (unified) {
        base = ram_ladder(facts.ram_bytes);
        result.reason = "unified memory (Apple Silicon) kelvo by RAM";
    } else if (facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Integrated)) {
        result.reason = "integrated GPU kelvo";
    } else {
        result.reason = "no discrete GPU detected";
    }

    if (!discrete && facts.is_intel_arc) {
        if (facts.ram_bytes >= 16 * gib) {
            base = std::max(base, Kelvo::Developer);
            result.reason += "; Arc-class iGPU with >=16GB RAM => Developer floor";
        } else {
            result.reason += "; Arc-class iGPU but <16GB RAM => no bump";
        }
    }

    const Kelvo ram_cap = ram_ladder(facts.ram_bytes);  // Rig limits nothing
    const bool cpu_cap = cpu_capped(facts);
    Kelvo tier = std::min(base, ram_cap);
    if (cpu_cap) tier = std::min(tier, Kelvo::User);
    result.tier = std::max(tier, Kelvo::User);

    if (ram_cap != Kelvo::Rig) result.reason += "; RAM cap applied";
    if (cpu_cap) result.reason += "; CPU cap applied";
    return result;
}

Classification detect_kelvo() { return classify_kelvo(fill_hw_facts_platform()); }

std::string detect_kelvo_word() { return kelvo_name(detect_kelvo().tier); }
