#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/gpu_candidate.hpp"
#include "probe/gpu/gpu_record.hpp"

inline constexpr const char* drm_class_dir = "/sys/class/drm";

inline constexpr std::uint64_t pci_vendor_nvidia = 0x10DE;
inline constexpr std::uint64_t pci_vendor_amd = 0x1002;
inline constexpr std::uint64_t pci_vendor_intel = 0x8086;

// A sysfs id file's number: parse_leading_hex_u64 of the file's text (read_text_file);
// nothing when the file cannot be read or holds no number.
std::optional<std::uint64_t> read_hex_u64(const std::string& path);

// "card" followed by one or more ASCII digits: the adapters, not their connectors.
bool is_card_name(std::string_view name);

// "0000:0a:00.0": a PCI domain (4 to 8 lower-case hex digits), bus, device and
// function, as sysfs names a PCI function.
bool is_pci_address(std::string_view name);

// Intel device ids 0x56xx and 0x57xx are Arc-class parts.
bool is_intel_arc_device(std::uint64_t device_id);

// card<N> entries by their number (card2 before card10); equal numbers, such as
// card1 and card01, are neither less.
bool card_number_less(const AdapterReport& a, const AdapterReport& b);

// Lists the adapters under drm_dir in listing order. A missing directory gives
// none; other filesystem errors of the listing propagate. With a report, every
// card entry is also recorded there, with why it was skipped, by card number
// (card_number_less; equal numbers in listing order).
std::vector<GpuCandidate> scan_drm_gpus_in(const std::filesystem::path& drm_dir,
                                           std::vector<AdapterReport>* report = nullptr);

// Lists /sys/class/drm.
std::vector<GpuCandidate> scan_drm_gpus();

// Ranking score: discrete first, then memory (capped), vendor, Arc.
std::uint64_t gpu_score(const GpuCandidate& candidate);

// Where the first candidate with the highest score stands; 0 for an empty list.
std::size_t choose_best_gpu_index(const std::vector<GpuCandidate>& candidates);

// The first candidate with the highest score; the list must not be empty.
GpuCandidate choose_best_gpu(const std::vector<GpuCandidate>& candidates);
