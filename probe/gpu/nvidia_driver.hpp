#pragma once

#include <cstddef>
#include <string>
#include <vector>

// NVIDIA's driver lists every GPU it drives under /proc/driver/nvidia/gpus/,
// one folder a PCI address, whether or not nvidia-drm made DRM nodes for it.

// The most entries of a listing taken (the NVIDIA driver's GPUs, the KFD
// topology's nodes): far beyond any machine, a bound on a broken tree.
inline constexpr std::size_t gpu_listing_limit = 1024;

// The names of a directory's entries but "." and "..", in the listing's
// order, at most gpu_listing_limit of them; none when it cannot be opened.
std::vector<std::string> directory_entry_names(const std::string& dir);

// The PCI addresses listed under <proc_dir>/driver/nvidia/gpus, sorted;
// entries that are no PCI address are left out. None when the folder is missing.
std::vector<std::string> list_nvidia_driver_gpus(const std::string& proc_dir);
