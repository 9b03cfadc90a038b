#pragma once

#include <filesystem>
#include <system_error>

#include "probe/machine_root.hpp"

// A machine root in dir for the driver, made anew: proc/cpuinfo links to
// cpuinfo (which need not exist), sys links to sys, or, with cpu_dir, sys is a
// tree of its own whose devices/system/cpu links to cpu_dir; an empty path
// leaves its part out, as a machine without it.
inline MachineRoot machine_tree(const std::filesystem::path& dir, const std::filesystem::path& cpuinfo,
                                const std::filesystem::path& sys = {},
                                const std::filesystem::path& cpu_dir = {},
                                const char* library = "libkelvo-absent.so") {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir / "proc");
    if (!cpuinfo.empty()) fs::create_symlink(fs::absolute(cpuinfo), dir / "proc" / "cpuinfo");
    if (!sys.empty()) fs::create_directory_symlink(fs::absolute(sys), dir / "sys");
    if (!cpu_dir.empty()) {
        fs::create_directories(dir / "sys" / "devices" / "system");
        fs::create_directory_symlink(fs::absolute(cpu_dir), dir / "sys" / "devices" / "system" / "cpu");
    }
    return {dir.native(), library};
}
