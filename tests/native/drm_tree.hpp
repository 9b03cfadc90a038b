#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "probe/gpu/drm_scan.hpp"
#include "tests/native/temp_dir.hpp"

// A DRM class directory in the kernel's shape, in a temporary directory:
// class/drm/<card> links to devices/pci0000:00/<address>/drm/<card>, whose
// "device" link leads back to the PCI function directory with the id files.
class DrmTree : public TempDir {
protected:
    DrmTree() : TempDir("drm") {}

    std::filesystem::path drm = dir / "class" / "drm";

    void SetUp() override {
        TempDir::SetUp();
        std::filesystem::create_directories(drm);
    }

    // The PCI function's directory is named address, or "0000:0<n>:00.0" for the n-th card.
    std::filesystem::path add_card(const std::string& name, const std::map<std::string, std::string>& files,
                                   std::string address = "") {
        namespace fs = std::filesystem;
        if (address.empty()) address = "0000:0" + std::to_string(serial_++) + ":00.0";
        const fs::path function = dir / "devices" / "pci0000:00" / address;
        const fs::path card = function / "drm" / name;
        fs::create_directories(card);
        fs::create_directory_symlink("../..", card / "device");
        for (const auto& [file, text] : files) write_file(function / file, text);
        fs::create_directory_symlink(fs::relative(card, drm), drm / name);
        return function;
    }

    std::vector<GpuCandidate> scan() const { return scan_drm_gpus_in(drm); }

    // The card names in the directory's listing order, which the scan follows.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(drm)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

private:
    int serial_ = 1;
};
