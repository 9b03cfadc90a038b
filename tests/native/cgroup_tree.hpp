#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "probe/process_limits.hpp"

// A machine's view in a temporary directory: the two /proc/self files and a
// tree under which the mount points of the mountinfo text are looked up.
class CgroupTree : public testing::Test {
protected:
    std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("kelvo-limits-" + std::to_string(::getpid()));
    std::filesystem::path root = base / "root";

    void SetUp() override { std::filesystem::create_directories(root); }
    void TearDown() override { std::filesystem::remove_all(base); }

    void mountinfo(const std::string& text) { std::ofstream(base / "mountinfo", std::ios::binary) << text; }
    void cgroup(const std::string& text) { std::ofstream(base / "cgroup", std::ios::binary) << text; }

    // Writes a file at a path on the simulated machine, with its directories.
    void put(const std::string& machine_path, const std::string& text) {
        const std::filesystem::path file = root / std::filesystem::path(machine_path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    ProcessLimits probe(std::int32_t affinity = 64) const {
        return probe_process_limits_from({base / "mountinfo", base / "cgroup", root}, affinity);
    }
};

// A host's cgroup2 mount, as systemd makes it.
inline constexpr const char* v2_mount =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
