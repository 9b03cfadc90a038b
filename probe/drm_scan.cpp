#include "probe/drm_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "probe/hw_facts.hpp"
#include "probe/regular_file.hpp"

namespace fs = std::filesystem;

std::optional<std::string> read_text_file(const fs::path& path) {
    RegularFile file(path);
    if (!file.is_open()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        // sysfs attributes can fail on read (a device gone, a driver refusing).
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text, int base) {
    // strtoull needs a terminated string; it stops at a NUL like at any other non-digit.
    const std::string trimmed(trim_whitespace(text));
    const char* const begin = trimmed.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, base);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) { return parse_u64(text, 16); }

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_u64(text, 10); }

std::optional<std::uint64_t> read_hex_u64(const fs::path& path) {
    const std::optional<std::string> text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_hex_u64(*text);
}

bool is_card_name(std::string_view name) {
    constexpr std::string_view prefix = "card";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool is_intel_arc_device(std::uint64_t device_id) {
    const std::uint64_t family = (device_id >> 8) & 0xFF;
    return family == 0x56 || family == 0x57;
}

namespace {

GpuCandidate make_candidate(const fs::path& adapter, std::uint64_t vendor_id,
                            std::uint64_t device_id) {
    GpuCandidate candidate;
    candidate.vendor_id = vendor_id;
    candidate.device_id = device_id;
    if (vendor_id == pci_vendor_nvidia) {
        // The kernel's DRM files give no memory size for these; the management
        // library may supply it later.
        candidate.is_discrete = true;
    } else if (vendor_id == pci_vendor_amd) {
        // amdgpu reports dedicated memory here; APUs report their carve-out,
        // and a card without the file or with 0 counts as integrated.
        const std::optional<std::string> text = read_text_file(adapter / "mem_info_vram_total");
        const std::optional<std::uint64_t> vram = text ? parse_decimal_u64(*text) : std::nullopt;
        if (vram && *vram != 0) {
            candidate.is_discrete = true;
            candidate.vram_bytes = *vram;
        }
    } else if (vendor_id == pci_vendor_intel) {
        candidate.is_arc = is_intel_arc_device(device_id);
    }
    return candidate;
}

}  // namespace

std::vector<GpuCandidate> scan_drm_gpus_in(const fs::path& drm_dir) {
    std::vector<GpuCandidate> candidates;
    if (!fs::exists(drm_dir)) return candidates;
    for (const fs::directory_entry& entry : fs::directory_iterator(drm_dir)) {
        // The card entries are links into the device tree: their targets decide.
        // A dangling link is no directory; a target that cannot be examined throws.
        if (!entry.is_directory()) continue;
        if (!is_card_name(entry.path().filename().native())) continue;
        const fs::path adapter = entry.path() / "device";
        const std::uint64_t vendor_id = read_hex_u64(adapter / "vendor").value_or(0);
        const std::uint64_t device_id = read_hex_u64(adapter / "device").value_or(0);
        if (vendor_id == 0) continue;
        candidates.push_back(make_candidate(adapter, vendor_id, device_id));
    }
    return candidates;
}

std::vector<GpuCandidate> scan_drm_gpus() { return scan_drm_gpus_in(drm_class_dir); }

std::uint64_t gpu_score(const GpuCandidate& candidate) {
    // The memory term stays below the discrete term, so any discrete adapter
    // outranks every integrated one.
    constexpr std::uint64_t discrete_term = 1'000'000'000;
    constexpr std::uint64_t memory_cap = 999'000'000;
    std::uint64_t score = 0;
    if (candidate.is_discrete) score += discrete_term;
    score += std::min(candidate.vram_bytes, memory_cap);
    if (candidate.vendor_id == pci_vendor_nvidia) {
        score += 10'000;
    } else if (candidate.vendor_id == pci_vendor_amd) {
        score += 5'000;
    } else if (candidate.vendor_id == pci_vendor_intel) {
        score += 1'000;
    }
    if (candidate.is_arc) score += 2'000;
    return score;
}

GpuCandidate choose_best_gpu(const std::vector<GpuCandidate>& candidates) {
    if (candidates.empty()) return GpuCandidate{};
    auto best = candidates.begin();
    std::uint64_t best_score = gpu_score(*best);
    for (auto it = std::next(best); it != candidates.end(); ++it) {
        const std::uint64_t score = gpu_score(*it);
        if (score > best_score) {
            best = it;
            best_score = score;
        }
    }
    return *best;
}
