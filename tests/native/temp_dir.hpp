#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Writes text to a file, its directories made first; the file's path.
inline std::filesystem::path write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// "kelvo-<name>-<pid>" in the system's temporary directory.
inline std::filesystem::path temp_path(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("kelvo-" + name + "-" + std::to_string(::getpid()));
}

// A directory of a test's own, made before each test and removed after it.
class TempDir : public testing::Test {
protected:
    explicit TempDir(const std::string& name) : dir(temp_path(name)) {}

    const std::filesystem::path dir;

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes text at a path under dir ("/sys/x" and "sys/x" alike), with its directories; the file's path.
    std::filesystem::path put(const std::filesystem::path& path, const std::string& text) const {
        return write_file(dir / path.relative_path(), text);
    }
};
