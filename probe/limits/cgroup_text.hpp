#pragma once

#include <optional>
#include <string>
#include <string_view>

// The texts of /proc/self/mountinfo and /proc/self/cgroup, one line at a time,
// and the group directories they name. Nothing here reads a file.

// One line of /proc/self/mountinfo, the fields a cgroup lookup needs:
// "36 25 0:31 /docker/1f2e /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory".
struct MountinfoLine {
    std::string root;           // the mount's root within its filesystem, unescaped
    std::string mount_point;    // unescaped
    std::string fstype;         // "cgroup2", "cgroup", ...
    std::string super_options;  // for a v1 cgroup mount the options name its controllers: "rw,cpu,cpuacct"
};

// The same fields as they stand in the line, still escaped: views into the
// line, so a mount that is passed over costs no copy.
struct MountinfoFields {
    std::string_view root, mount_point, fstype, super_options;

    // The fields as parse_mountinfo_line gives them.
    MountinfoLine unescaped() const;
};

// One line of /proc/self/cgroup: "0::/user.slice" (v2) or "4:cpu,cpuacct:/docker/1f2e" (v1).
struct CgroupLine {
    std::string controllers;  // empty on the v2 line
    std::string path;         // the group, relative to the hierarchy's root as this process sees it
};

// Undoes the kernel's octal escapes of a mountinfo field (\040 space, \011 tab,
// \012 line feed, \134 backslash); any other backslash stays as it is.
std::string unescape_mountinfo_field(std::string_view field);

// Splits one mountinfo line (without its line feed) into its escaped fields;
// nothing when the line lacks the fields up to the super options or the " - "
// separator, or has more after them.
std::optional<MountinfoFields> split_mountinfo_line(std::string_view line);

// split_mountinfo_line, unescaped.
std::optional<MountinfoLine> parse_mountinfo_line(std::string_view line);

// Parses one /proc/self/cgroup line; nothing without the two colons or a
// numeric hierarchy id.
std::optional<CgroupLine> parse_cgroup_line(std::string_view line);

// Whether a group path lies at or below a mount's root: "/" holds every path,
// "/a" holds "/a" and "/a/b" but not "/ab".
bool root_holds(std::string_view root, std::string_view group_path);

// A mount point as one clean absolute path ("/sys/fs/cgroup", no trailing or
// doubled slashes); nothing when it is not absolute or has "." or ".." parts.
std::optional<std::string> clean_mount_point(std::string_view mount_point);

// The group directory of a hierarchy as a path on the machine: the mount point
// joined with the group path made relative to the mount's root. Nothing when
// the result would leave the mount point (".." or "." components, a path that
// is not absolute).
std::optional<std::string> cgroup_directory(const MountinfoLine& mount, std::string_view group_path);

// dir and name joined by one slash ("/" and "a" give "/a").
std::string join_path(std::string_view dir, std::string_view name);
