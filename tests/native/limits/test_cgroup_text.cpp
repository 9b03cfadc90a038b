/*
 * Tests the text handling that turns kernel mount and cgroup listings into group directories.
 * Mountinfo lines are checked two ways, through split_mountinfo_line plus unescape_mountinfo_field
 * and through parse_mountinfo_line, and both must agree on every field. /proc/self/cgroup style
 * lines are split into controllers and a group path. cgroup_directory joins a mount's root and
 * mount point with a group path. The last tests pin down root_holds, clean_mount_point and
 * join_path, which the join is made of. Each table feeds a parameterised test whose instances are
 * named by the case's name field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "probe/limits/cgroup_text.hpp"
#include "tests/native/case_name.hpp"

namespace {

// One mountinfo line and what it should give; a case whose parses is false leaves the four field
// pointers null, and the test returns before reading them.
struct MountCase {
    const char* name;
    std::string line;
    bool parses;
    // The fields of a line that parses; none for one that does not.
    const char* root = nullptr;
    const char* mount_point = nullptr;
    const char* fstype = nullptr;
    const char* super_options = nullptr;
};

// The separator is the lone "-" after six fixed fields and any optional fields, so
// "dash_as_mount_point" keeps "-" as the mount point, and "separator_too_early" fails with only
// four fields before it. Exactly three fields must follow the separator, but two spaces still make
// an empty source field, as "empty_source_keeps_its_place" shows. Escapes like \040 and \011
// decode, while \x41, a lone \7 and \777 stay as written.
const std::vector<MountCase> mount_cases = {
    {"v2_host_with_optional_field",
     "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate",
     true, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"},
    {"v1_without_optional_fields",
     "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct", true, "/",
     "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct"},
    {"v1_container_root_and_three_optional_fields",
     "1005 1000 0:31 /docker/1f2e /sys/fs/cgroup/memory ro,nosuid shared:7 master:1 propagate_from:2 - "
     "cgroup cgroup "
     "rw,memory",
     true, "/docker/1f2e", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"},
    {"space_in_mount_point", "40 23 0:40 / /mnt/cgroup\\040root rw - cgroup2 none rw", true, "/",
     "/mnt/cgroup root", "cgroup2", "rw"},
    {"tab_line_feed_backslash_in_root", "40 23 0:40 /a\\011b\\012c\\134d /mnt rw - cgroup2 none rw", true,
     "/a\tb\nc\\d", "/mnt", "cgroup2", "rw"},
    {"backslash_without_octal_digits_kept", "40 23 0:40 /a\\x41\\7 /m\\777 rw - cgroup2 none rw", true,
     "/a\\x41\\7", "/m\\777", "cgroup2", "rw"},
    {"empty_source_keeps_its_place", "40 23 0:40 / /sys/fs/cgroup rw - cgroup2  rw,nsdelegate", true, "/",
     "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"},
    {"dash_as_mount_point_is_not_the_separator", "40 23 0:40 / - rw - cgroup2 cgroup2 rw", true, "/", "-",
     "cgroup2", "rw"},
    {"no_separator", "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 cgroup2 cgroup2 rw", false},
    {"separator_too_early", "29 23 / /sys/fs/cgroup - cgroup2 cgroup2 rw", false},
    {"field_missing_after_separator", "29 23 0:26 / /sys/fs/cgroup rw - cgroup2 rw", false},
    {"field_extra_after_separator", "29 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw extra", false},
    {"empty_line", "", false},
};

class MountinfoLines : public testing::TestWithParam<MountCase> {};

TEST_P(MountinfoLines, Parse) {
    const MountCase& c = GetParam();
    // Both entry points must agree on whether a line parses, so the cases cover both at once.
    const std::optional<MountinfoLine> line = parse_mountinfo_line(c.line);
    ASSERT_EQ(line.has_value(), c.parses);
    const std::optional<MountinfoFields> fields = split_mountinfo_line(c.line);
    ASSERT_EQ(fields.has_value(), c.parses);
    if (!line || !fields) return;  // neither parses, as the case says
    EXPECT_EQ(fields->fstype, c.fstype);
    EXPECT_EQ(fields->super_options, c.super_options);
    // split_mountinfo_line leaves root and mount point escaped; unescaping them must give the same
    // text parse_mountinfo_line returns.
    EXPECT_EQ(unescape_mountinfo_field(fields->root), c.root);
    EXPECT_EQ(unescape_mountinfo_field(fields->mount_point), c.mount_point);
    EXPECT_EQ(line->root, c.root);
    EXPECT_EQ(line->mount_point, c.mount_point);
    EXPECT_EQ(line->fstype, c.fstype);
    EXPECT_EQ(line->super_options, c.super_options);
}

INSTANTIATE_TEST_SUITE_P(CgroupText, MountinfoLines, testing::ValuesIn(mount_cases), CaseName());

struct CgroupCase {
    const char* name;
    const char* line;
    bool parses;
    // The fields of a line that parses; none for one that does not.
    const char* controllers = nullptr;
    const char* path = nullptr;
};

// The path is everything after the second colon, so "vm:1" keeps its colon, and a path with ".."
// still parses here: leaving the mount is rejected only later, by cgroup_directory. The hierarchy
// id must be a number and present.
const std::vector<CgroupCase> cgroup_cases = {
    {"v2_line", "0::/user.slice/user-1000.slice/session-2.scope", true, "",
     "/user.slice/user-1000.slice/session-2.scope"},
    {"v1_memory", "4:memory:/docker/1f2e", true, "memory", "/docker/1f2e"},
    {"v1_joint_cpu_controllers", "3:cpu,cpuacct:/batch/job1", true, "cpu,cpuacct", "/batch/job1"},
    {"v1_named_hierarchy", "1:name=systemd:/init.scope", true, "name=systemd", "/init.scope"},
    {"colon_inside_group_path", "0::/machine.slice/vm:1", true, "", "/machine.slice/vm:1"},
    {"outside_the_namespace_root", "0::/../../user.slice", true, "", "/../../user.slice"},
    {"hierarchy_id_not_a_number", "x::/", false},
    {"hierarchy_id_missing", ":memory:/", false},
    {"one_colon_only", "4:memory", false},
    {"empty_line", "", false},
};

class CgroupLines : public testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLines, Parse) {
    const CgroupCase& c = GetParam();
    const std::optional<CgroupLine> line = parse_cgroup_line(c.line);
    ASSERT_EQ(line.has_value(), c.parses);
    if (!line) return;
    EXPECT_EQ(line->controllers, c.controllers);
    EXPECT_EQ(line->path, c.path);
}

INSTANTIATE_TEST_SUITE_P(CgroupText, CgroupLines, testing::ValuesIn(cgroup_cases), CaseName());

struct DirectoryCase {
    const char* name;
    const char* root;
    const char* mount_point;
    const char* group;
    std::optional<std::string> directory;
};

// The part of the group path below the mount's root is appended to the mount point: root "/",
// group "/user.slice/a.scope" gives "/sys/fs/cgroup/user.slice/a.scope", and the "worker" case
// drops its two-component root to leave "/worker". A group that the root does not hold by whole
// components gives the mount point itself. Any "." or ".." component, a relative or empty group,
// or a mount point that fails cleaning gives no directory.
const std::vector<DirectoryCase> directory_cases = {
    {"host_root_takes_full_path", "/", "/sys/fs/cgroup", "/user.slice/a.scope",
     "/sys/fs/cgroup/user.slice/a.scope"},
    {"namespace_group_at_mount_root", "/", "/sys/fs/cgroup", "/", "/sys/fs/cgroup"},
    {"container_root_equals_group", "/docker/1f2e", "/sys/fs/cgroup/memory", "/docker/1f2e",
     "/sys/fs/cgroup/memory"},
    {"container_root_prefix_of_group", "/docker/1f2e", "/sys/fs/cgroup/memory", "/docker/1f2e/worker",
     "/sys/fs/cgroup/memory/worker"},
    {"root_prefix_only_by_characters", "/docker/1f2e", "/sys/fs/cgroup/memory", "/docker/1f2e9/worker",
     "/sys/fs/cgroup/memory"},
    {"group_outside_root_reads_mount_point", "/docker/1f2e", "/sys/fs/cgroup/memory", "/system.slice",
     "/sys/fs/cgroup/memory"},
    {"mount_point_slashes_cleaned", "/", "/sys//fs/cgroup/", "//a//b/", "/sys/fs/cgroup/a/b"},
    {"mount_point_at_slash", "/", "/", "/a", "/a"},
    {"dot_dot_leaves_the_mount", "/", "/sys/fs/cgroup", "/../../user.slice", std::nullopt},
    {"dot_dot_inside_path", "/", "/sys/fs/cgroup", "/a/../../b", std::nullopt},
    {"dot_dot_outside_a_container_root", "/docker/1f2e", "/sys/fs/cgroup/memory", "/../x", std::nullopt},
    {"dot_component", "/", "/sys/fs/cgroup", "/a/./b", std::nullopt},
    {"relative_group_path", "/", "/sys/fs/cgroup", "user.slice", std::nullopt},
    {"empty_group_path", "/", "/sys/fs/cgroup", "", std::nullopt},
    {"relative_mount_point", "/", "sys/fs/cgroup", "/", std::nullopt},
    {"dot_dot_in_mount_point", "/", "/sys/fs/cgroup/..", "/", std::nullopt},
};

class GroupDirectories : public testing::TestWithParam<DirectoryCase> {};

TEST_P(GroupDirectories, Join) {
    const DirectoryCase& c = GetParam();
    // The case sets only root and mount point; the other MountinfoLine fields keep their defaults.
    MountinfoLine mount;
    mount.root = c.root;
    mount.mount_point = c.mount_point;
    EXPECT_EQ(cgroup_directory(mount, c.group), c.directory);
}

INSTANTIATE_TEST_SUITE_P(CgroupText, GroupDirectories, testing::ValuesIn(directory_cases), CaseName());

// The pieces cgroup_directory is made of, which the limits probe also uses on its own.
TEST(MountRoots, HoldWholeComponentsOnly) {
    // A root holds a group only when the group equals it or continues it after a "/", so
    // "/docker/1f2e9" and the shorter "/docker" are both rejected; "/" holds every absolute path.
    EXPECT_TRUE(root_holds("/", "/"));
    EXPECT_TRUE(root_holds("/", "/user.slice"));
    EXPECT_TRUE(root_holds("/docker/1f2e", "/docker/1f2e"));
    EXPECT_TRUE(root_holds("/docker/1f2e", "/docker/1f2e/worker"));
    EXPECT_FALSE(root_holds("/docker/1f2e", "/docker/1f2e9"));
    EXPECT_FALSE(root_holds("/docker/1f2e", "/docker"));
    EXPECT_FALSE(root_holds("/docker/1f2e", "/"));
}

TEST(MountPoints, OneCleanAbsolutePath) {
    // Cleaning collapses repeated slashes and drops a trailing one but keeps "/" alone, keeps
    // spaces, and refuses empty, relative, "." or ".." paths.
    EXPECT_EQ(clean_mount_point("/sys/fs/cgroup"), "/sys/fs/cgroup");
    EXPECT_EQ(clean_mount_point("/sys//fs/cgroup/"), "/sys/fs/cgroup");
    EXPECT_EQ(clean_mount_point("/"), "/");
    EXPECT_EQ(clean_mount_point("//"), "/");
    EXPECT_EQ(clean_mount_point("/mnt/cgroup root"), "/mnt/cgroup root");
    EXPECT_FALSE(clean_mount_point(""));
    EXPECT_FALSE(clean_mount_point("sys/fs/cgroup"));
    EXPECT_FALSE(clean_mount_point("/sys/fs/cgroup/.."));
    EXPECT_FALSE(clean_mount_point("/sys/./fs"));
}

TEST(JoinPath, OneSlashBetween) {
    EXPECT_EQ(join_path("/sys/fs/cgroup", "memory.max"), "/sys/fs/cgroup/memory.max");
    EXPECT_EQ(join_path("/", "memory.max"), "/memory.max");
    // An empty base still yields a leading slash, the same as "/".
    EXPECT_EQ(join_path("", "memory.max"), "/memory.max");
}

}  // namespace
