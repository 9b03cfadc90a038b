#pragma once

#include <string>

#include "probe/gpu/nvml_probe.hpp"

// Where a look at the machine reads it from: one prefix for every path it
// reads (the kernel's /proc and /sys, /dev, udev's /run/udev, the mount
// points that /proc/self/mountinfo names), so that a recorded tree is read
// exactly as the live one, and the GPU library to load.
struct MachineRoot {
    std::string tree;  // "" on the machine; a fixture tree holding proc/, sys/, dev/, run/ in tests
    const char* gpu_library = nvml_library_name;  // a path or a soname for dlopen

    // A path of the machine ("/proc/cpuinfo") as this root has it.
    std::string path(const char* machine_path) const { return tree + machine_path; }
};
