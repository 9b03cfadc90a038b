// The mountinfo and /proc/self/cgroup line parsers over arbitrary bytes: a
// parsed cgroup line rebuilds the input exactly; any two byte strings, escaped
// as the kernel escapes a mount point and a root, come back unchanged from a
// mountinfo line; and a group directory never leaves its mount point.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "probe/limits/cgroup_text.hpp"

namespace {

// The kernel's escaping of mountinfo paths: space, tab, line feed and
// backslash as three octal digits.
std::string escaped_like_the_kernel(std::string_view text) {
    // Each escaped byte becomes a backslash and three octal digits: space (32) becomes "\040", tab
    // "\011", line feed "\012" and backslash "\134"; the 8-byte buffer holds those four characters
    // and the terminator.
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

bool has_dot_part(std::string_view path) {
    std::size_t at = 0;
    // The bound includes path.size(), so the part after a trailing slash (possibly empty) is also
    // examined; "a/.." yields "a", then ".." and true.
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (part == "." || part == "..") return true;
        at = slash + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);

    // The text before the first colon is copied verbatim, so controllers and path must account for
    // every remaining byte; because controllers may hold no colon, any later colons belong to the
    // path.
    const std::optional<CgroupLine> cgroup = parse_cgroup_line(whole);
    if (cgroup) {
        const std::size_t colon = whole.find(':');
        const std::string rebuilt =
            std::string(whole.substr(0, colon)) + ":" + cgroup->controllers + ":" + cgroup->path;
        FUZZ_CHECK(rebuilt == whole, fuzz::escaped(whole) + " rebuilt as " + fuzz::escaped(rebuilt));
        FUZZ_CHECK(cgroup->controllers.find(':') == std::string::npos, fuzz::escaped(whole));
    }

    const std::optional<MountinfoLine> raw = parse_mountinfo_line(whole);
    if (raw) {
        FUZZ_CHECK(
            raw->fstype.find(' ') == std::string::npos && raw->super_options.find(' ') == std::string::npos,
            fuzz::escaped(whole));
        FUZZ_CHECK(raw->root.size() <= size && raw->mount_point.size() <= size, fuzz::escaped(whole));
    }

    // The same bytes are split again into a root, a mount point and a group, and wrapped in fixed
    // cgroup2 mountinfo fields.
    FuzzedDataProvider provider(data, size);
    const std::string root = provider.ConsumeRandomLengthString(256);
    const std::string mount_point = provider.ConsumeRandomLengthString(256);
    const std::string group = provider.ConsumeRemainingBytesAsString();
    // Escaping removes every space, tab and line feed from the two fields, so the line stays
    // separable and must parse and unescape back to the exact bytes.
    const std::string line = "36 25 0:31 " + escaped_like_the_kernel(root) + " " +
                             escaped_like_the_kernel(mount_point) +
                             " rw,nosuid shared:7 - cgroup2 cgroup2 rw";
    const std::optional<MountinfoLine> parsed = parse_mountinfo_line(line);
    FUZZ_CHECK(parsed, "refused " + fuzz::escaped(line));
    // FUZZ_CHECK aborts on failure, so parsed is known to hold a value here.
    FUZZ_CHECK(parsed->root == root, fuzz::escaped(root) + " came back as " + fuzz::escaped(parsed->root));
    FUZZ_CHECK(parsed->mount_point == mount_point,
               fuzz::escaped(mount_point) + " came back as " + fuzz::escaped(parsed->mount_point));

    const std::optional<std::string> dir = cgroup_directory(*parsed, group);
    if (dir) {
        FUZZ_CHECK(!has_dot_part(*dir), fuzz::escaped(*dir) + " from " + fuzz::escaped(group));
        FUZZ_CHECK(!mount_point.empty() && mount_point[0] == '/' && (*dir)[0] == '/', fuzz::escaped(*dir));
        // Every part of the clean mount point leads the directory, in order.
        std::size_t at = 0;
        for (std::size_t from = 0; from < mount_point.size();) {
            const std::size_t slash = std::min(mount_point.find('/', from), mount_point.size());
            const std::string_view part = std::string_view(mount_point).substr(from, slash - from);
            if (!part.empty()) {
                FUZZ_CHECK(dir->compare(at, part.size() + 1, "/" + std::string(part)) == 0,
                           fuzz::escaped(*dir) + " does not start at " + fuzz::escaped(mount_point));
                at += part.size() + 1;
            }
            from = slash + 1;
        }
        // After the parts, the directory must end or continue with a slash, so "/sys/fs/cgroupX"
        // fails; a mount point of "/" leaves at at 0 and only needs the leading slash.
        FUZZ_CHECK(at == 0 ? (*dir)[0] == '/' : (dir->size() == at || (*dir)[at] == '/'),
                   fuzz::escaped(*dir) + " leaves " + fuzz::escaped(mount_point));
    }
    return 0;
}
