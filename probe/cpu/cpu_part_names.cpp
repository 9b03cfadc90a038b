/*
 * Looks up the name of an Arm core from the implementer and part codes that cpuinfo prints. Both
 * texts go through arm_code, so they must be "0x"-prefixed hex, and the resulting numbers are
 * matched as a pair against a fixed table, because the same part number stands for different cores
 * under different implementers. The first entry whose two codes both match gives the name, and the
 * names are string literals, so the returned pointer stays valid for the program's life.
 */
#include "probe/cpu/cpu_part_names.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "probe/cpu/cpu_features.hpp"

namespace {

// One core as the kernel's cpuinfo names it: its implementer's code, its part
// number within that implementer, and the maker's name for it.
struct ArmPart {
    // The implementer code as a number, compared with the parsed "CPU implementer" value rather
    // than its text.
    std::uint32_t implementer;
    // The part number within that implementer. The same number recurs under other implementers, so
    // it picks out a core only together with implementer.
    std::uint32_t part;
    // A string literal, so the pointer that arm_part_name returns never dangles; two parts may
    // share one name.
    const char* name;
};

// The parts the makers publish (Arm's technical reference manuals give each
// core's MIDR part number; the others' are those the kernel's arm64 cputype.h
// defines). Derived cores that report their base design's codes (Qualcomm's
// later Kryo, Ampere Altra's Neoverse-N1) read as that design.
constexpr ArmPart arm_parts[] = {
    {0x41, 0x926, "ARM926"},
    {0x41, 0xb02, "ARM11-MPCore"},
    {0x41, 0xb36, "ARM1136"},
    {0x41, 0xb56, "ARM1156"},
    {0x41, 0xb76, "ARM1176"},
    {0x41, 0xc05, "Cortex-A5"},
    {0x41, 0xc07, "Cortex-A7"},
    {0x41, 0xc08, "Cortex-A8"},
    {0x41, 0xc09, "Cortex-A9"},
    {0x41, 0xc0d, "Cortex-A12"},
    {0x41, 0xc0e, "Cortex-A17"},
    {0x41, 0xc0f, "Cortex-A15"},
    {0x41, 0xc14, "Cortex-R4"},
    {0x41, 0xc15, "Cortex-R5"},
    {0x41, 0xc17, "Cortex-R7"},
    {0x41, 0xc18, "Cortex-R8"},
    {0x41, 0xd01, "Cortex-A32"},
    {0x41, 0xd02, "Cortex-A34"},
    {0x41, 0xd03, "Cortex-A53"},
    {0x41, 0xd04, "Cortex-A35"},
    {0x41, 0xd05, "Cortex-A55"},
    {0x41, 0xd06, "Cortex-A65"},
    {0x41, 0xd07, "Cortex-A57"},
    {0x41, 0xd08, "Cortex-A72"},
    {0x41, 0xd09, "Cortex-A73"},
    {0x41, 0xd0a, "Cortex-A75"},
    {0x41, 0xd0b, "Cortex-A76"},
    {0x41, 0xd0c, "Neoverse-N1"},
    {0x41, 0xd0d, "Cortex-A77"},
    {0x41, 0xd0e, "Cortex-A76AE"},
    {0x41, 0xd13, "Cortex-R52"},
    {0x41, 0xd40, "Neoverse-V1"},
    {0x41, 0xd41, "Cortex-A78"},
    {0x41, 0xd42, "Cortex-A78AE"},
    {0x41, 0xd43, "Cortex-A65AE"},
    {0x41, 0xd44, "Cortex-X1"},
    {0x41, 0xd46, "Cortex-A510"},
    {0x41, 0xd47, "Cortex-A710"},
    {0x41, 0xd48, "Cortex-X2"},
    {0x41, 0xd49, "Neoverse-N2"},
    {0x41, 0xd4a, "Neoverse-E1"},
    {0x41, 0xd4b, "Cortex-A78C"},
    {0x41, 0xd4c, "Cortex-X1C"},
    {0x41, 0xd4d, "Cortex-A715"},
    {0x41, 0xd4e, "Cortex-X3"},
    {0x41, 0xd4f, "Neoverse-V2"},
    {0x41, 0xd80, "Cortex-A520"},
    {0x41, 0xd81, "Cortex-A720"},
    {0x41, 0xd82, "Cortex-X4"},
    {0x41, 0xd84, "Neoverse-V3"},
    {0x41, 0xd85, "Cortex-X925"},
    {0x41, 0xd87, "Cortex-A725"},
    {0x41, 0xd8e, "Neoverse-N3"},
    {0x42, 0x00f, "Brahma-B15"},
    {0x42, 0x100, "Brahma-B53"},
    {0x42, 0x516, "ThunderX2"},
    {0x43, 0x0a0, "ThunderX"},
    {0x43, 0x0a1, "ThunderX-88XX"},
    {0x43, 0x0a2, "ThunderX-81XX"},
    {0x43, 0x0a3, "ThunderX-83XX"},
    {0x43, 0x0af, "ThunderX2-99xx"},
    {0x43, 0x0b1, "OcteonTX2-98XX"},
    {0x43, 0x0b2, "OcteonTX2-96XX"},
    {0x43, 0x0b3, "OcteonTX2-95XX"},
    {0x43, 0x0b4, "OcteonTX2-95XXN"},
    {0x43, 0x0b5, "OcteonTX2-95XXMM"},
    {0x43, 0x0b6, "OcteonTX2-95XXO"},
    {0x46, 0x001, "A64FX"},
    {0x48, 0xd01, "Kunpeng-920"},
    {0x48, 0xd02, "HIP09"},
    {0x4e, 0x000, "Denver"},
    {0x4e, 0x003, "Denver-2"},
    {0x4e, 0x004, "Carmel"},
    {0x50, 0x000, "X-Gene"},
    {0x51, 0x001, "Oryon-X1"},
    {0x51, 0x00f, "Scorpion"},
    {0x51, 0x02d, "Scorpion"},
    {0x51, 0x04d, "Krait"},
    {0x51, 0x06f, "Krait"},
    {0x51, 0x200, "Kryo"},
    {0x51, 0x800, "Falkor-V1/Kryo-2XX-Gold"},  // the kernel knows both by this part
    {0x51, 0x801, "Kryo-2XX-Silver"},
    {0x51, 0x802, "Kryo-3XX-Gold"},
    {0x51, 0x803, "Kryo-3XX-Silver"},
    {0x51, 0x804, "Kryo-4XX-Gold"},
    {0x51, 0x805, "Kryo-4XX-Silver"},
    {0x51, 0xc00, "Falkor"},
    {0x51, 0xc01, "Saphira"},
    {0x53, 0x001, "Exynos-M1"},
    {0x53, 0x002, "Exynos-M3"},
    {0x53, 0x003, "Exynos-M4"},
    {0x53, 0x004, "Exynos-M5"},
    {0x56, 0x131, "Feroceon-88FR131"},
    {0x56, 0x581, "PJ4/PJ4b"},
    {0x56, 0x584, "PJ4B-MP"},
    {0x61, 0x022, "M1-Icestorm"},
    {0x61, 0x023, "M1-Firestorm"},
    {0x61, 0x024, "M1-Icestorm-Pro"},
    {0x61, 0x025, "M1-Firestorm-Pro"},
    {0x61, 0x028, "M1-Icestorm-Max"},
    {0x61, 0x029, "M1-Firestorm-Max"},
    {0x61, 0x032, "M2-Blizzard"},
    {0x61, 0x033, "M2-Avalanche"},
    {0x61, 0x034, "M2-Blizzard-Pro"},
    {0x61, 0x035, "M2-Avalanche-Pro"},
    {0x61, 0x038, "M2-Blizzard-Max"},
    {0x61, 0x039, "M2-Avalanche-Max"},
    {0x6d, 0xd49, "Azure-Cobalt-100"},
    {0x70, 0x303, "FTC310"},
    {0x70, 0x660, "FTC660"},
    {0x70, 0x661, "FTC661"},
    {0x70, 0x662, "FTC662"},
    {0x70, 0x663, "FTC663"},
    {0x70, 0x664, "FTC664"},
    {0x70, 0x862, "FTC862"},
    {0xc0, 0xac3, "Ampere-1"},
    {0xc0, 0xac4, "Ampere-1a"},
};

}  // namespace

// Both codes are parsed to numbers before the search, so the prefix's case and leading zeros do
// not matter: "0X041" and "0x41" both give 65.
const char* arm_part_name(std::string_view implementer, std::string_view part) {
    const std::optional<std::uint32_t> maker = arm_code(implementer);
    const std::optional<std::uint32_t> number = arm_code(part);
    // If either text fails to parse, no lookup is done. "41" without its prefix, or an empty part,
    // returns null just as an unknown pair does, so callers cannot tell these cases apart.
    if (!maker || !number) return nullptr;
    // A linear walk in which the first entry matching both codes wins. The search relies on no
    // ordering, but a second entry with the same pair would never be returned.
    for (const ArmPart& known : arm_parts) {
        if (known.implementer == *maker && known.part == *number) return known.name;
    }
    // A well-formed pair that the table lacks, such as one whose implementer has no entries at
    // all, ends here.
    return nullptr;
}
