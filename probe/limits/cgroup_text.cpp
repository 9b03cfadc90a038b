#include "probe/limits/cgroup_text.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "probe/base/text.hpp"

namespace {

// Each "/"-separated part of a path, empty parts left out.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool is_dot_component(std::string_view part) { return part == "." || part == ".."; }

std::string_view next_field(std::string_view& rest, bool& last) {
    const std::size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    last = space == std::string_view::npos;
    rest.remove_prefix(last ? rest.size() : space + 1);
    return field;
}

}  // namespace

std::string unescape_mountinfo_field(std::string_view field) {
    if (field.find('\\') == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

MountinfoLine MountinfoFields::unescaped() const {
    return {unescape_mountinfo_field(root), unescape_mountinfo_field(mount_point), std::string(fstype),
            std::string(super_options)};
}

// Fields are separated by single spaces (the kernel escapes any in a field),
// so an empty field, such as an empty source, keeps its place: mount id,
// parent id, major:minor, root, mount point, mount options, any number of
// optional fields ("shared:1", "master:2"), then "-", fstype, source and
// super options.
std::optional<MountinfoFields> split_mountinfo_line(std::string_view line) {
    std::string_view rest = line;
    MountinfoFields fields;
    bool last = false;
    for (int index = 0; index < 6; ++index) {
        if (last) return std::nullopt;
        const std::string_view field = next_field(rest, last);
        if (index == 3) fields.root = field;
        if (index == 4) fields.mount_point = field;
    }
    for (;;) {
        if (last) return std::nullopt;
        if (next_field(rest, last) == "-") break;
    }
    std::string_view after[3];
    for (std::string_view& field : after) {
        if (last) return std::nullopt;
        field = next_field(rest, last);
    }
    if (!last) return std::nullopt;  // more than the super options
    fields.fstype = after[0];
    fields.super_options = after[2];
    return fields;
}

std::optional<MountinfoLine> parse_mountinfo_line(std::string_view line) {
    const std::optional<MountinfoFields> fields = split_mountinfo_line(line);
    if (!fields) return std::nullopt;
    return fields->unescaped();
}

std::optional<CgroupLine> parse_cgroup_line(std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(first), is_ascii_digit)) {
        return std::nullopt;
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    CgroupLine parsed;
    parsed.controllers = std::string(line.substr(first + 1, second - first - 1));
    parsed.path = std::string(line.substr(second + 1));  // a group name may hold colons
    return parsed;
}

std::optional<std::string> cgroup_directory(const MountinfoLine& mount, std::string_view group_path) {
    std::optional<std::string> dir = clean_mount_point(mount.mount_point);
    if (!dir || group_path.empty() || group_path.front() != '/') return std::nullopt;

    // A group path with "." or ".." parts (a process outside its cgroup
    // namespace's root is shown as "/../..") names no directory under the
    // mount point, and nothing above the mount point is ever read.
    const std::vector<std::string_view> group_parts = path_components(group_path);
    if (std::any_of(group_parts.begin(), group_parts.end(), is_dot_component)) return std::nullopt;

    // Like the JVM: a mount whose root is "/" (a host's hierarchy, or a
    // container's own under a cgroup namespace) holds the group at its full
    // path. Otherwise the path is taken relative to the root; a group outside
    // the root (a bind mount of a container's group seen by a process that has
    // moved elsewhere) is read at the mount point itself, the only group of
    // that hierarchy the process can see.
    std::string_view relative = group_path;
    if (mount.root != "/") {
        relative = root_holds(mount.root, group_path) ? group_path.substr(mount.root.size()) : "";
    }
    const std::vector<std::string_view> parts = path_components(relative);
    for (const std::string_view part : parts) *dir = join_path(*dir, part);
    return dir;
}

bool root_holds(std::string_view root, std::string_view group_path) {
    if (root == "/") return true;
    if (group_path.substr(0, root.size()) != root) return false;
    return group_path.size() == root.size() || group_path[root.size()] == '/';
}

std::optional<std::string> clean_mount_point(std::string_view mount_point) {
    if (mount_point.empty() || mount_point.front() != '/') return std::nullopt;
    const std::vector<std::string_view> parts = path_components(mount_point);
    if (std::any_of(parts.begin(), parts.end(), is_dot_component)) return std::nullopt;
    std::string dir;
    for (const std::string_view part : parts) (dir += '/') += part;
    if (dir.empty()) dir = "/";
    return dir;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}
