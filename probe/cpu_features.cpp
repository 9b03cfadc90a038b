/*
 * Names a CPU's vendor and grades its x86-64 level. cpu_vendor prefers the x86 vendor id;
 * otherwise it turns an Arm implementer code, written as hex text, into a maker's name through the
 * table. x86_isa_level checks the four flag sets in order against the flags it is given.
 */
#include "probe/cpu_features.hpp"

#include <algorithm>
#include <cstdint>

namespace {

// The Arm implementer codes as the kernel prints them, with the makers' names.
struct Implementer {
    std::uint32_t code;
    const char* name;
};
// Looked up by exact code; a code not listed yields no name.
constexpr std::array<Implementer, 13> implementers{{{0x41, "ARM"},
                                                    {0x42, "Broadcom"},
                                                    {0x43, "Cavium"},
                                                    {0x46, "Fujitsu"},
                                                    {0x48, "HiSilicon"},
                                                    {0x4e, "NVIDIA"},
                                                    {0x50, "APM"},
                                                    {0x51, "Qualcomm"},
                                                    {0x53, "Samsung"},
                                                    {0x56, "Marvell"},
                                                    {0x61, "Apple"},
                                                    {0x69, "Intel"},
                                                    {0xc0, "Ampere"}}};

// "0x41" as a number: the kernel writes the code in hex with its prefix.
std::optional<std::uint32_t> implementer_code(std::string_view text) {
    // Accepts only "0x" or "0X" followed by one to eight characters, so "0x" alone, or eleven
    // characters or more, fail.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text.substr(2)) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Refuses a value whose next shift by four bits would pass 32 bits.
        if (value > 0x0FFFFFFF) return std::nullopt;
        // For "0x41": 4, then 4*16+1 = 65.
        value = value * 16 + digit;
    }
    return value;
}

template <std::size_t N>
bool all_present(const std::array<std::string_view, N>& flags, const std::vector<std::string>& common) {
    // An empty flag set counts as present.
    return std::all_of(flags.begin(), flags.end(), [&](std::string_view flag) {
        return std::find(common.begin(), common.end(), flag) != common.end();
    });
}

}  // namespace

const char* arm_implementer_name(std::string_view code) {
    const std::optional<std::uint32_t> value = implementer_code(code);
    // Text that is not hex with its prefix gets no name, like an unknown code.
    if (!value) return nullptr;
    for (const Implementer& implementer : implementers) {
        if (implementer.code == *value) return implementer.name;
    }
    return nullptr;
}

std::optional<std::string> cpu_vendor(std::optional<std::string_view> vendor_id,
                                      std::optional<std::string_view> implementer) {
    if (vendor_id && !vendor_id->empty()) return std::string(*vendor_id);
    if (implementer && !implementer->empty()) {
        const char* name = arm_implementer_name(*implementer);
        // An unknown code stays as its text, so "0x99" is reported as "0x99".
        return std::string(name != nullptr ? std::string_view(name) : *implementer);
    }
    return std::nullopt;
}

std::optional<std::string> x86_isa_level(const std::vector<std::string>& common_flags) {
    // The levels build on each other and the first missing set decides: lacking only the v3 flags
    // gives "x86-64-v2", and lacking the v1 flags gives nothing.
    if (!all_present(x86_v1_flags, common_flags)) return std::nullopt;
    if (!all_present(x86_v2_flags, common_flags)) return "x86-64-v1";
    if (!all_present(x86_v3_flags, common_flags)) return "x86-64-v2";
    if (!all_present(x86_v4_flags, common_flags)) return "x86-64-v3";
    return "x86-64-v4";
}
