#pragma once

#include <string_view>

// The name of the core an Arm "CPU implementer" and "CPU part" pair stands
// for, as its maker names it ("0x41" and "0xd08": "Cortex-A72"); null for a
// pair the table lacks, or texts that are no codes.
const char* arm_part_name(std::string_view implementer, std::string_view part);
