#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "probe/base/file_reading.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Files of every kind a probe may meet in a file's place, in a temporary directory.
class Files : public TempDir {
protected:
    Files() : TempDir("files") {}

    // A FIFO that no process writes: a plain open(2) for reading would wait for a writer.
    fs::path fifo() const {
        const fs::path path = dir / "fifo";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    std::optional<std::vector<std::string>> lines(const fs::path& path) const {
        std::vector<std::string> taken;
        if (!for_each_line(path, [&](std::string_view line) { taken.emplace_back(line); }))
            return std::nullopt;
        return taken;
    }
};

TEST_F(Files, ARegularFileIsReadWhole) {
    const fs::path path = put("attribute", "0x10de\n");
    EXPECT_EQ(read_text_file(path), "0x10de\n");
    EXPECT_EQ(read_small_file(path), "0x10de\n");
    EXPECT_EQ(lines(path), std::vector<std::string>{"0x10de"});
    fs::create_symlink(path, dir / "link");  // sysfs is links: the target decides
    EXPECT_EQ(read_text_file(dir / "link"), "0x10de\n");
    EXPECT_EQ(read_small_file((dir / "link").native()), "0x10de\n");
}

TEST_F(Files, AnEmptyFileIsAnEmptyText) {
    const fs::path path = put("empty", "");
    EXPECT_EQ(read_text_file(path), "");
    EXPECT_EQ(read_small_file(path), "");
    EXPECT_EQ(lines(path), std::vector<std::string>{});
}

TEST_F(Files, WhatIsNoRegularFileIsNeverRead) {
    fs::create_symlink("/dev/zero", dir / "zero");  // endless data
    fs::create_symlink(dir / "gone", dir / "dangling");
    const std::vector<fs::path> unreadable = {
        "/nonexistent/vendor",
        dir / "absent",
        dir,
        "/dev/zero",
        "/dev/null",
        dir / "zero",
        dir / "dangling",
        fifo(),                      // the open does not wait for a writer
        put("file", "x") / "below",  // below a regular file: ENOTDIR
    };
    for (const fs::path& path : unreadable) {
        SCOPED_TRACE(path.native());
        EXPECT_FALSE(RegularFile(path).is_open());
        EXPECT_FALSE(read_text_file(path));
        EXPECT_FALSE(read_small_file(path.native()));
        EXPECT_FALSE(lines(path));
    }
}

TEST_F(Files, ASmallFileHasALimit) {
    const std::string whole(small_file_limit, '7');
    EXPECT_EQ(read_small_file(put("at-limit", whole).native()), whole);
    EXPECT_FALSE(read_small_file(put("past-limit", whole + "7").native()));
    EXPECT_FALSE(read_small_file(put("far-past-limit", std::string(10 * small_file_limit, '7')).native()));
    // The text reader takes any length, over as many reads as it needs.
    const std::string big(10 * small_file_limit + 3, 'x');
    EXPECT_EQ(read_text_file(put("big", big)), big);
}

TEST_F(Files, ABoundedFileHasItsOwnLimit) {
    // Past one read, with the limit landing inside the second and at its end.
    const std::string text(small_file_limit + 100, 'm');
    EXPECT_EQ(read_bounded_file(put("meminfo", text).native(), text.size()), text);
    EXPECT_EQ(read_bounded_file(put("meminfo", text).native(), std::size_t{64} * 1024), text);
    EXPECT_FALSE(read_bounded_file(put("meminfo", text).native(), text.size() - 1));
    const std::string reads(2 * (small_file_limit + 1), 'r');  // two full reads, then the end
    EXPECT_EQ(read_bounded_file(put("reads", reads).native(), reads.size()), reads);
    EXPECT_EQ(read_bounded_file(put("empty", "").native(), 0), "");
    EXPECT_FALSE(read_bounded_file(put("one", "1").native(), 0));
    EXPECT_FALSE(read_bounded_file("/dev/zero", 1 << 20));
}

TEST(PathUnder, ARootPrefixesMachinePaths) {
    EXPECT_EQ(path_under("/", "/proc/meminfo"), "/proc/meminfo");
    EXPECT_EQ(path_under("/tmp/m", "/proc/meminfo"), "/tmp/m/proc/meminfo");
    EXPECT_EQ(path_under("/tmp/m//", "/proc/meminfo"), "/tmp/m/proc/meminfo");
    EXPECT_EQ(path_under("", "/proc/meminfo"), "/proc/meminfo");
}

TEST_F(Files, BytesComeBackUnchanged) {
    const std::string bytes = "a\0b\r\n\xff\n"s;
    EXPECT_EQ(read_text_file(put("bytes", bytes)), bytes);
    EXPECT_EQ(read_small_file(put("bytes", bytes).native()), bytes);
}

// A text, and the lines for_each_line takes from it.
struct LineCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

const std::string longest(max_line_length, 'l');
// A line that begins in one read and ends in the next.
const std::string across_reads = std::string(line_read_size - 3, 'a') + "\nsplit-line\nlast\n";

const std::vector<LineCase> line_cases = {
    {"one_line", "0::/\n", {"0::/"}},
    {"last_line_without_line_feed", "a\nb", {"a", "b"}},
    {"inner_empty_lines_kept", "a\n\n\nb\n", {"a", "", "", "b"}},
    {"only_a_line_feed", "\n", {""}},
    {"carriage_return_and_nul_kept", "a\r\nb\0c\n"s, {"a\r", "b\0c"s}},
    {"line_split_across_reads", across_reads, {std::string(line_read_size - 3, 'a'), "split-line", "last"}},
    {"line_feed_at_the_end_of_a_read",
     std::string(line_read_size - 1, 'a') + "\nb\n",
     {std::string(line_read_size - 1, 'a'), "b"}},
    {"longest_line_kept", "a\n" + longest + "\nb\n", {"a", longest, "b"}},
    {"longer_line_skipped_whole", "a\n" + longest + "l\nb\n", {"a", "b"}},
    {"line_over_many_reads_skipped", std::string(5 * max_line_length, 'o') + "\nb", {"b"}},
    {"long_last_line_without_line_feed_skipped", "a\n" + longest + "l", {"a"}},
};

class Lines : public Files, public testing::WithParamInterface<LineCase> {};

TEST_P(Lines, EachWithoutItsLineFeed) {
    const LineCase& c = GetParam();
    EXPECT_EQ(lines(put("lines", c.text)), c.lines);
}

INSTANTIATE_TEST_SUITE_P(FileReading, Lines, testing::ValuesIn(line_cases), CaseName());

}  // namespace
