#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a program picks its build by: the CPU's maker, the x86-64 psABI level
// and the instruction sets that the kernel enabled on every processor, all
// read off the words of /proc/cpuinfo (the kernel's flags, not CPUID: a
// feature the kernel turned off is not there).

// The flags of each x86-64 psABI level under the kernel's names, each level
// including the ones below it. "pni" is SSE3, "abm" LZCNT.
inline constexpr std::array<std::string_view, 8> x86_v1_flags{"lm",   "cmov", "cx8", "fpu",
                                                              "fxsr", "mmx",  "sse", "sse2"};
inline constexpr std::array<std::string_view, 7> x86_v2_flags{"cx16",   "lahf_lm", "popcnt", "pni",
                                                              "sse4_1", "sse4_2",  "ssse3"};
inline constexpr std::array<std::string_view, 9> x86_v3_flags{"avx", "avx2", "bmi1",  "bmi2", "f16c",
                                                              "fma", "abm",  "movbe", "xsave"};
inline constexpr std::array<std::string_view, 5> x86_v4_flags{"avx512f", "avx512bw", "avx512cd", "avx512dq",
                                                              "avx512vl"};

// The instruction sets reported as features, in the order they are reported:
// x86's from the "flags" lines, Arm's from the "Features" lines.
inline constexpr std::array<std::string_view, 14> x86_feature_words{
    "avx",         "avx2",        "fma",         "f16c",     "avx512f",  "avx512bw", "avx512vl",
    "avx512_vnni", "avx512_bf16", "avx512_fp16", "avx_vnni", "amx_tile", "amx_int8", "amx_bf16"};

// The words of an x86 "flags" line and of an Arm "Features" line that the
// cpuinfo parser records for a report (CpuReport), in the order it lists them.
inline constexpr std::array<std::string_view, 36> x86_flag_words = {
    "lm",       "cmov",     "cx8",      "fpu",      "fxsr",     "mmx",         "sse",         "sse2",
    "cx16",     "lahf_lm",  "popcnt",   "pni",      "sse4_1",   "sse4_2",      "ssse3",       "avx",
    "avx2",     "bmi1",     "bmi2",     "f16c",     "fma",      "abm",         "movbe",       "xsave",
    "avx512f",  "avx512bw", "avx512cd", "avx512dq", "avx512vl", "avx512_vnni", "avx512_bf16", "avx512_fp16",
    "avx_vnni", "amx_tile", "amx_int8", "amx_bf16"};
inline constexpr std::array<std::string_view, 8> arm_feature_words = {"asimd", "asimddp", "asimdhp", "i8mm",
                                                                      "bf16",  "sve",     "sve2",    "sme"};

// An Arm "CPU implementer" or "CPU part" code as a number: the kernel writes
// it in hex with its prefix ("0x41", "0xd0c"); none for text that is no code.
std::optional<std::uint32_t> arm_code(std::string_view text);

// The name of an Arm "CPU implementer" code ("0x41" is "ARM"); null for a
// code without one, or text that is no code.
const char* arm_implementer_name(std::string_view code);

// The maker: x86's vendor_id as written ("GenuineIntel"); else the Arm
// implementer's name, or its text as written for a code without one; none
// when the text names neither.
std::optional<std::string> cpu_vendor(std::optional<std::string_view> vendor_id,
                                      std::optional<std::string_view> implementer);

// Bit i is set where list[i] is among the words. Words in the list's order,
// as a CpuReport keeps them, take one walk along the list; others one look
// at the list each.
template <std::size_t N>
std::uint64_t words_present(const std::array<std::string_view, N>& list,
                            const std::vector<std::string>& words) {
    static_assert(N <= 64, "a bit for each word");
    std::uint64_t bits = 0;
    std::size_t at = 0;
    bool in_order = true;
    for (const std::string& word : words) {
        while (at < N && list[at] != word) ++at;
        if (at == N) {
            in_order = false;  // out of the list's order, or not in it
            break;
        }
        bits |= std::uint64_t{1} << at++;
    }
    if (in_order) return bits;
    bits = 0;
    for (const std::string& word : words) {
        for (std::size_t i = 0; i < N; ++i) {
            if (list[i] == word) bits |= std::uint64_t{1} << i;
        }
    }
    return bits;
}

// "x86-64-v1" to "x86-64-v4": the highest level whose flags, and those of
// every level below, are all among the words every processor shows, given as
// the bits of words_present(x86_flag_words, ...); none when v1 is not met.
std::optional<std::string> x86_isa_level_of(std::uint64_t x86_flags);

// The x86_feature_words whose bit words_present(x86_flag_words, ...) sets, in their order.
std::vector<std::string> x86_features_of(std::uint64_t x86_flags);
