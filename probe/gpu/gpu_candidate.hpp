#pragma once

#include <cstdint>

// One graphics adapter found under the DRM class directory.
struct GpuCandidate {
    std::uint64_t vendor_id = 0;  // never 0 in a scan's result
    std::uint64_t device_id = 0;  // 0 when unreadable
    bool is_discrete = false;
    bool is_arc = false;           // Intel Arc part
    std::uint64_t vram_bytes = 0;  // dedicated video memory, 0 when unknown
};
