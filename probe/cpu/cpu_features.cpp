/*
 * Maps cpuinfo words to report values: Arm implementer codes to makers' names and a vendor, and a
 * bit set over x86_flag_words to a psABI level and a feature list. The level masks and feature bit
 * positions are computed at compile time from the header's word lists, so callers must pass bits
 * built by words_present(x86_flag_words, ...).
 */
#include "probe/cpu/cpu_features.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "probe/base/text.hpp"

namespace {

// The Arm implementer codes as the kernel prints them, with the makers' names.
struct Implementer {
    std::uint32_t code;
    const char* name;
};
// Searched front to back by arm_implementer_name; the codes are distinct, so at most one entry
// matches.
constexpr std::array<Implementer, 15> implementers{{{0x41, "ARM"},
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
                                                    {0x6d, "Microsoft"},
                                                    {0x70, "Phytium"},
                                                    {0xc0, "Ampere"}}};

// The index of a word in x86_flag_words; the lists below are all in it.
constexpr std::size_t flag_index(std::string_view word) {
    for (std::size_t i = 0; i < x86_flag_words.size(); ++i) {
        if (x86_flag_words[i] == word) return i;
    }
    // Only ever evaluated in constants, where reaching the throw fails the build.
    throw std::logic_error("a word that x86_flag_words lacks");
}

// Every index is below 36, so each shift stays inside 64 bits. The v1 list is words 0 to 7 and
// gives 0xff; the v2 list, words 8 to 14, gives 0x7f00.
template <std::size_t N>
constexpr std::uint64_t flag_mask(const std::array<std::string_view, N>& flags) {
    std::uint64_t mask = 0;
    for (const std::string_view flag : flags) mask |= std::uint64_t{1} << flag_index(flag);
    return mask;
}

// Each mask holds only its own level's flags; x86_isa_level_of makes the levels cumulative by
// testing them in order.
constexpr std::array<std::uint64_t, 4> level_masks{flag_mask(x86_v1_flags), flag_mask(x86_v2_flags),
                                                   flag_mask(x86_v3_flags), flag_mask(x86_v4_flags)};
constexpr std::array<const char*, 4> level_names{"x86-64-v1", "x86-64-v2", "x86-64-v3", "x86-64-v4"};

template <std::size_t... I>
constexpr std::array<std::size_t, sizeof...(I)> feature_indexes(std::index_sequence<I...>) {
    return {flag_index(x86_feature_words[I])...};
}
// The bit of each x86_feature_words entry within x86_flag_words, in feature order: "avx" is word
// 15, "avx2" word 16 and "fma" word 20, so it begins 15, 16, 20.
constexpr auto feature_bits = feature_indexes(std::make_index_sequence<x86_feature_words.size()>());

}  // namespace

std::optional<std::uint32_t> arm_code(std::string_view text) {
    // Only "0x" or "0X" followed by one to eight more bytes gets as far as parse_hex_digits_u64,
    // which must accept them too: "0xd0c" gives 3340, while "41" or an eleven-byte text gives
    // none.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    // One to eight digits: the value fits 32 bits.
    const std::optional<std::uint64_t> value = parse_hex_digits_u64(text.substr(2));
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

const char* arm_implementer_name(std::string_view code) {
    const std::optional<std::uint32_t> value = arm_code(code);
    if (!value) return nullptr;
    for (const Implementer& implementer : implementers) {
        if (implementer.code == *value) return implementer.name;
    }
    return nullptr;
}

// A non-empty vendor_id wins even when an implementer is given, and an empty one counts as absent.
// An implementer with no known name, such as "0x1f", is returned as written.
std::optional<std::string> cpu_vendor(std::optional<std::string_view> vendor_id,
                                      std::optional<std::string_view> implementer) {
    if (vendor_id && !vendor_id->empty()) return std::string(*vendor_id);
    if (implementer && !implementer->empty()) {
        const char* name = arm_implementer_name(*implementer);
        return std::string(name != nullptr ? std::string_view(name) : *implementer);
    }
    return std::nullopt;
}

std::optional<std::string> x86_isa_level_of(std::uint64_t x86_flags) {
    std::optional<std::string> level;
    // Stops at the first level not fully met, so a later level never counts alone: with the v1, v2
    // and v4 bits but not all of v3 the result is "x86-64-v2", and with v1 unmet it stays none.
    for (std::size_t i = 0; i < level_masks.size(); ++i) {
        if ((x86_flags & level_masks[i]) != level_masks[i]) break;
        level = level_names[i];
    }
    return level;
}

std::vector<std::string> x86_features_of(std::uint64_t x86_flags) {
    std::vector<std::string> found;
    // At most one string per feature word, so the reserve is never exceeded.
    found.reserve(feature_bits.size());
    for (std::size_t i = 0; i < feature_bits.size(); ++i) {
        if ((x86_flags >> feature_bits[i]) & 1) found.emplace_back(x86_feature_words[i]);
    }
    return found;
}
