/*
 * Lists directory entries with opendir and readdir. From NVIDIA's proc listing it keeps only the
 * names shaped like PCI addresses, sorted so later stages meet them in a fixed order.
 */
#include "probe/gpu/nvidia_driver.hpp"

#include <dirent.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "probe/gpu/drm_scan.hpp"

std::vector<std::string> directory_entry_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The limit is checked before adding, so at most gpu_listing_limit names are kept and the
        // rest of the listing is not read.
        if (names.size() >= gpu_listing_limit) break;
        names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::vector<std::string> list_nvidia_driver_gpus(const std::string& proc_dir) {
    std::vector<std::string> addresses;
    for (std::string& name : directory_entry_names(proc_dir + "/driver/nvidia/gpus")) {
        if (is_pci_address(name)) addresses.push_back(std::move(name));
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}
