#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "probe/limits/process_limits.hpp"
#include "tests/native/temp_dir.hpp"

// A machine's view in a temporary directory: the two /proc/self files and a
// tree under which the mount points of the mountinfo text are looked up.
class CgroupTree : public TempDir {
protected:
    CgroupTree() : TempDir("limits") {}

    std::filesystem::path root = dir / "root";

    void SetUp() override {
        TempDir::SetUp();
        std::filesystem::create_directories(root);
    }

    std::filesystem::path mountinfo_file = root / "proc" / "self" / "mountinfo";
    std::filesystem::path cgroup_file = root / "proc" / "self" / "cgroup";
    void mountinfo(const std::string& text) { write_file(mountinfo_file, text); }
    void cgroup(const std::string& text) { write_file(cgroup_file, text); }
    MachineRoot machine() const { return {root.native()}; }

    // Writes a file at a path on the simulated machine, with its directories.
    void put(const std::string& machine_path, const std::string& text) {
        write_file(root / std::filesystem::path(machine_path).relative_path(), text);
    }

    ProcessLimits probe(std::int32_t affinity = 64) const {
        return probe_process_limits_from(machine(), affinity);
    }
};

// A host's cgroup2 mount, as systemd makes it.
inline constexpr const char* v2_mount =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
