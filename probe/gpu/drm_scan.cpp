#include "probe/gpu/drm_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"

namespace fs = std::filesystem;

std::optional<std::uint64_t> read_hex_u64(const std::string& path) {
    const std::optional<std::string> text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_leading_hex_u64(*text);
}

bool is_card_name(std::string_view name) {
    constexpr std::string_view prefix = "card";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return is_ascii_digit(c); });
}

bool is_intel_arc_device(std::uint64_t device_id) {
    const std::uint64_t family = (device_id >> 8) & 0xFF;
    return family == 0x56 || family == 0x57;
}

namespace {

GpuCandidate make_candidate(const std::string& adapter, std::uint64_t vendor_id, std::uint64_t device_id) {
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
        const std::optional<std::string> text = read_text_file(adapter + "/mem_info_vram_total");
        const std::optional<std::uint64_t> vram = text ? parse_leading_decimal_u64(*text) : std::nullopt;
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

bool is_pci_address(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon < 4 || colon > 8 || name.size() != colon + 8) return false;
    const auto hex = [](char c) { return lower_hex_digit_value(c) >= 0; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::size_t at = i - colon;  // offset within ":bb:dd.f"
        if (i < colon) {
            if (!hex(name[i])) return false;
        } else if (at == 0 || at == 3) {
            if (name[i] != ':') return false;
        } else if (at == 6) {
            if (name[i] != '.') return false;
        } else if (at == 7) {
            if (name[i] < '0' || name[i] > '7') return false;
        } else if (!hex(name[i])) {
            return false;
        }
    }
    return true;
}

namespace {

// The PCI function a card's device link leads to, if it is one. The link is
// resolved whole: its text may be "../../../0000:01:00.0" or "../..".
std::optional<std::string> pci_address_of(const std::string& device_link) {
    const std::unique_ptr<char, decltype(&std::free)> target(::realpath(device_link.c_str(), nullptr),
                                                             &std::free);
    if (target == nullptr) return std::nullopt;
    const std::string_view name = last_path_part(target.get());
    if (!is_pci_address(name)) return std::nullopt;
    return std::string(name);
}

// A card entry the scan looked at, recorded with what it read.
AdapterReport describe_card(const fs::directory_entry& entry) {
    AdapterReport card;
    card.name = std::string(last_path_part(entry.path().native()));
    card.pci_address = pci_address_of(entry.path().native() + "/device");
    return card;
}

}  // namespace

bool card_number_less(const AdapterReport& a, const AdapterReport& b) {
    std::string_view x = std::string_view(a.name).substr(4);
    std::string_view y = std::string_view(b.name).substr(4);
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
}

std::vector<GpuCandidate> scan_drm_gpus_in(const fs::path& drm_dir, std::vector<AdapterReport>* report) {
    std::vector<GpuCandidate> candidates;
    if (!fs::exists(drm_dir)) return candidates;
    const std::size_t first_card = report != nullptr ? report->size() : 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(drm_dir)) {
        // The card entries are links into the device tree: their targets decide.
        // A dangling link is no directory; a target that cannot be examined throws.
        const bool directory = entry.is_directory();
        if (!is_card_name(last_path_part(entry.path().native()))) continue;
        if (!directory) {
            if (report != nullptr) {
                AdapterReport& card = report->emplace_back(describe_card(entry));
                card.skipped = entry.is_symlink() ? "the link leads nowhere" : "not a directory";
            }
            continue;
        }
        const std::string adapter = entry.path().native() + "/device";
        const std::optional<std::string> vendor_text = read_text_file(adapter + "/vendor");
        const std::optional<std::uint64_t> vendor_id =
            vendor_text ? parse_leading_hex_u64(*vendor_text) : std::nullopt;
        const std::optional<std::uint64_t> device_id = read_hex_u64(adapter + "/device");
        AdapterReport* card = nullptr;
        if (report != nullptr) {
            card = &report->emplace_back(describe_card(entry));
            card->vendor_id = vendor_id;
            card->device_id = device_id;
            if (!vendor_text) {
                card->skipped = "the vendor file is missing or unreadable";
            } else if (!vendor_id) {
                card->skipped = "the vendor file holds no number";
            } else if (*vendor_id == 0) {
                card->skipped = "vendor id 0";
            }
        }
        if (!vendor_id || *vendor_id == 0) continue;
        if (card != nullptr) {
            card->candidate = candidates.size();
            if (*vendor_id == pci_vendor_amd) {
                const std::optional<std::string> gtt = read_text_file(adapter + "/mem_info_gtt_total");
                card->shared_memory_bytes = gtt ? parse_leading_decimal_u64(*gtt) : std::nullopt;
            }
        }
        candidates.push_back(make_candidate(adapter, *vendor_id, device_id.value_or(0)));
    }
    // The report lists the cards by number; the candidates keep the listing
    // order, which the choice's ties follow, and each card its candidate's index.
    if (report != nullptr) {
        std::stable_sort(report->begin() + static_cast<std::ptrdiff_t>(first_card), report->end(),
                         card_number_less);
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

std::size_t choose_best_gpu_index(const std::vector<GpuCandidate>& candidates) {
    std::size_t best = 0;
    std::uint64_t best_score = candidates.empty() ? 0 : gpu_score(candidates[0]);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::uint64_t score = gpu_score(candidates[i]);
        // Strictly greater: a tie goes to the first in listing order.
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

GpuCandidate choose_best_gpu(const std::vector<GpuCandidate>& candidates) {
    if (candidates.empty()) return GpuCandidate{};
    return candidates[choose_best_gpu_index(candidates)];
}
