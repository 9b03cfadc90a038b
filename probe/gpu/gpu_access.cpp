#include "probe/gpu/gpu_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/gpu/drm_scan.hpp"

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// The number of "renderD<digits>"; none for any other name or past nine digits.
std::optional<std::uint32_t> render_node_number(std::string_view name) {
    constexpr std::string_view prefix = "renderD";
    if (!starts_with(name, prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.size() > 9) return std::nullopt;
    const std::optional<std::uint64_t> number = parse_digits_u64(digits);
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// GNU strerror_r returns the message, the XSI one fills the buffer; either
// is thread-safe, unlike strerror.
[[maybe_unused]] std::string strerror_text(const char* message, const char*) { return message; }
[[maybe_unused]] std::string strerror_text(int result, const char* buffer) {
    return result == 0 ? std::string(buffer) : std::string("unknown error");
}

std::string system_message(int error) {
    char buffer[256] = {};
    return strerror_text(::strerror_r(error, buffer, sizeof buffer), buffer);
}

// The node's group as a name, else as a number; empty when the node cannot be stat'ed.
std::string group_of(const std::string& on_disk) {
    struct stat st{};
    if (::stat(on_disk.c_str(), &st) != 0) return {};
    const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        struct group entry{};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == 0 && found != nullptr && found->gr_name != nullptr) return found->gr_name;
        // A group database entry larger than 1 MiB is not a group worth naming.
        if (error != ERANGE || buffer.size() >= (1U << 20)) break;
        buffer.resize(buffer.size() * 2);
    }
    return std::to_string(st.st_gid);
}

// Why a node cannot be used: the reason in words, its code and, where its
// permission bits refused it, the node's group.
struct NodeProblem {
    std::string why;
    UnusableWhy code = UnusableWhy::Other;
    std::string group;
};

NodeProblem failure(const std::string& node, int error, std::string group) {
    NodeProblem problem;
    problem.why = open_failure_reason(node, error, group);
    problem.code = open_failure_why(error);
    problem.group = std::move(group);
    return problem;
}

NodeProblem not_a_device(const std::string& node) {
    return {node + " is not a device node", UnusableWhy::NotDeviceNode, {}};
}

// Opens a device node read-write and closes it at once; none when it opened
// as a character device, else why not. on_disk is where it lies under the
// root, node the same as a path on the machine.
std::optional<NodeProblem> open_problem(const std::string& on_disk, const std::string& node) {
    int fd = -1;
    do {
        fd = ::open(on_disk.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        return failure(node, error, error == EACCES ? group_of(on_disk) : std::string());
    }
    struct stat st{};
    const bool device = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    ::close(fd);
    if (!device) return not_a_device(node);
    return std::nullopt;
}

// Checks a device node without opening it, so that nothing of its driver
// runs: access(2) with the effective ids makes the kernel's own permission
// check of an open (the device cgroup, then the permission bits), and stat
// tells a character device from anything else in its place. A node with
// no driver behind it (ENXIO, ENODEV) passes unseen.
std::optional<NodeProblem> access_problem(const std::string& on_disk, const std::string& node) {
    if (::faccessat(AT_FDCWD, on_disk.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return failure(node, error, error == EACCES ? group_of(on_disk) : std::string());
    }
    struct stat st{};
    if (::stat(on_disk.c_str(), &st) != 0) return failure(node, errno, {});
    if (!S_ISCHR(st.st_mode)) return not_a_device(node);
    return std::nullopt;
}

// Marks the card unusable by a node's problem, if there is one.
void record_problem(GpuAccess& access, std::optional<NodeProblem> problem) {
    access.usable = !problem;
    if (!problem) return;
    access.why = std::move(problem->why);
    access.why_code = problem->code;
    access.group = std::move(problem->group);
}

// Whether the kernel has runtime-suspended the card's GPU: an open of its
// render node would resume it (amdgpu, nouveau and radeon take a runtime-PM
// reference in their open) and keep it awake for the autosuspend delay.
bool runtime_suspended(const std::string& card_dir) {
    const std::optional<std::string> status = read_small_file(card_dir + "/device/power/runtime_status");
    if (!status) return false;
    const std::string_view word = trim_whitespace(*status);
    return word == "suspended" || word == "suspending";
}

// A value as it is shown in a reason: in double quotes, backslash and quote
// escaped, bytes outside printable ASCII as \xNN, cut after 64 bytes.
std::string shown_value(std::string_view value) {
    constexpr std::size_t shown = 64;
    return '"' + escaped_bytes(value.substr(0, shown)) + (value.size() > shown ? "...\"" : "\"");
}

std::optional<HidingVariable> hides(const char* name, const std::optional<std::string>& value,
                                    bool allow_uuid) {
    if (!value || !names_no_device(*value, allow_uuid)) return std::nullopt;
    return HidingVariable{name, *value};
}

// A PCI address as one directory name: "0000:01:00.0", never a path.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> optional_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string hides_every_reason(std::uint64_t vendor_id, const HidingVariable& hiding) {
    const char* vendor = vendor_id == pci_vendor_nvidia ? "NVIDIA" : "AMD";
    return std::string(hiding.name) + "=" + shown_value(hiding.value) + " hides every " + vendor + " GPU";
}

std::string leaves_out_reason(const HidingVariable& hiding) {
    return std::string(hiding.name) + "=" + shown_value(hiding.value) + " leaves this GPU out";
}

GpuVisibilityVariables read_gpu_visibility_variables() {
    GpuVisibilityVariables variables;
    variables.cuda_visible_devices = optional_env(cuda_visible_devices_variable);
    variables.rocr_visible_devices = optional_env(rocr_visible_devices_variable);
    variables.hip_visible_devices = optional_env(hip_visible_devices_variable);
    variables.gpu_device_ordinal = optional_env(gpu_device_ordinal_variable);
    variables.cuda_device_order = optional_env(cuda_device_order_variable);
    return variables;
}

std::optional<std::string> find_render_node(const std::string& card_dir) {
    if (card_dir.empty()) return std::nullopt;  // never the working directory's device/drm
    DIR* dir = ::opendir((card_dir + "/device/drm").c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::uint32_t> lowest;
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<std::uint32_t> number = render_node_number(entry->d_name);
        if (number && (!lowest || *number < *lowest)) lowest = number;
    }
    ::closedir(dir);
    if (!lowest) return std::nullopt;
    return "renderD" + std::to_string(*lowest);
}

std::optional<std::uint32_t> parse_nvidia_device_minor(std::string_view information) {
    // "Device Minor: \t 0", one "Key: value" per line; the first such line counts.
    const std::optional<std::string_view> line = first_line_value(information, "Device Minor:");
    if (!line) return std::nullopt;
    const std::string_view value = trim_whitespace(*line);
    // The driver's GPU minors run from 0 to 254; 255 is nvidiactl.
    const std::optional<std::uint64_t> number = value.size() <= 3 ? parse_digits_u64(value) : std::nullopt;
    if (!number || *number > 254) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::string open_failure_reason(std::string_view node, int error, std::string_view group) {
    const std::string name(node);
    switch (error) {
        case ENOENT:
            return name + " is missing (no such device node in this process's /dev)";
        case EPERM:
            return name + " is denied by the device cgroup";
        case EACCES:
            if (group.empty()) return name + " is refused by its permission bits";
            return name + " is refused by its permission bits (group " + std::string(group) + ")";
        case ENXIO:
        case ENODEV:
            return name + " has no driver behind it";
        default:
            return name + ": " + system_message(error);
    }
}

UnusableWhy open_failure_why(int error) {
    switch (error) {
        case ENOENT:
            return UnusableWhy::Missing;
        case EPERM:
            return UnusableWhy::DeviceCgroup;
        case EACCES:
            return UnusableWhy::Permission;
        case ENXIO:
        case ENODEV:
            return UnusableWhy::NoDriver;
        default:
            return UnusableWhy::Other;
    }
}

const char* unusable_why_name(UnusableWhy why) {
    switch (why) {
        case UnusableWhy::Missing:
            return "missing";
        case UnusableWhy::DeviceCgroup:
            return "device-cgroup";
        case UnusableWhy::Permission:
            return "permission";
        case UnusableWhy::NoDriver:
            return "no-driver";
        case UnusableWhy::NotDeviceNode:
            return "not-device-node";
        case UnusableWhy::HiddenByVariable:
            return "hidden-by-variable";
        case UnusableWhy::Other:
            break;
    }
    return "other";
}

bool names_no_device(std::string_view value, bool allow_uuid) {
    const std::string_view first = trim_whitespace(value.substr(0, value.find(',')));
    if (all_digits(first)) return false;
    if (allow_uuid && (starts_with(first, "GPU-") || starts_with(first, "MIG-"))) return false;
    return true;
}

std::optional<HidingVariable> hiding_variable(std::uint64_t vendor_id,
                                              const GpuVisibilityVariables& variables) {
    if (vendor_id == pci_vendor_nvidia)
        return hides(cuda_visible_devices_variable, variables.cuda_visible_devices, true);
    if (vendor_id == pci_vendor_amd) {
        // The ROCm runtime applies its variable first, then HIP; the first
        // that hides every device is the one named. A "GPU-" entry in HIP's
        // variable is not taken as naming none: nothing is lowered without
        // evidence.
        if (auto hiding = hides(rocr_visible_devices_variable, variables.rocr_visible_devices, true))
            return hiding;
        if (auto hiding = hides(hip_visible_devices_variable, variables.hip_visible_devices, true))
            return hiding;
        return hides(gpu_device_ordinal_variable, variables.gpu_device_ordinal, false);
    }
    return std::nullopt;
}

std::optional<std::string> hidden_by_variables(std::uint64_t vendor_id,
                                               const GpuVisibilityVariables& variables) {
    const std::optional<HidingVariable> hiding = hiding_variable(vendor_id, variables);
    if (!hiding) return std::nullopt;
    return hides_every_reason(vendor_id, *hiding);
}

void hide_by_variables(GpuAccess& access, std::uint64_t vendor_id, const GpuVisibilityVariables& variables) {
    if (!access.usable) return;
    if (std::optional<HidingVariable> hiding = hiding_variable(vendor_id, variables)) {
        access.usable = false;
        access.why = hides_every_reason(vendor_id, *hiding);
        access.why_code = UnusableWhy::HiddenByVariable;
        access.hidden_by = std::move(hiding);
    }
}

GpuAccess probe_gpu_access_from(const std::string& card_dir, std::uint64_t vendor_id,
                                std::string_view pci_address, const MachineRoot& root,
                                const GpuVisibilityVariables& variables) {
    GpuAccess access;
    bool checked = false;
    if (vendor_id == pci_vendor_nvidia && is_plain_name(pci_address)) {
        // CUDA opens the vendor driver's nodes, not the render node; its
        // container runtime mounts them without /dev/dri.
        const std::string information =
            root.path("/proc/driver/nvidia/gpus").append("/").append(pci_address).append("/information");
        const std::optional<std::string> text = read_small_file(information);
        const std::optional<std::uint32_t> minor = text ? parse_nvidia_device_minor(*text) : std::nullopt;
        if (minor) {
            const std::string name = "nvidia" + std::to_string(*minor);
            access.device_node = "/dev/" + name;
            // The control node first: opening it wakes no GPU, and without it
            // the GPU's node is no use. The GPU's node is not opened: without
            // persistence mode, its first open initialises the GPU, a cost of
            // up to seconds, which the GPU library has just paid and given back.
            std::optional<NodeProblem> problem = open_problem(root.path("/dev/nvidiactl"), "/dev/nvidiactl");
            if (!problem)
                problem = access_problem(root.path(access.device_node->c_str()), *access.device_node);
            record_problem(access, std::move(problem));
            checked = true;
        }
    }
    if (!checked) {
        if (const std::optional<std::string> render = find_render_node(card_dir)) {
            access.device_node = "/dev/dri/" + *render;
            const std::string on_disk = root.path(access.device_node->c_str());
            record_problem(access, runtime_suspended(card_dir) ? access_problem(on_disk, *access.device_node)
                                                               : open_problem(on_disk, *access.device_node));
        }
    }
    hide_by_variables(access, vendor_id, variables);
    return access;
}

GpuAccess probe_dxg_access_from(std::uint64_t vendor_id, const MachineRoot& root,
                                const GpuVisibilityVariables& variables) {
    GpuAccess access;
    access.device_node = "/dev/dxg";
    record_problem(access, access_problem(root.path("/dev/dxg"), *access.device_node));
    hide_by_variables(access, vendor_id, variables);
    return access;
}

void probe_adapters_access_from(std::vector<AdapterReport>& adapters, const MachineRoot& root,
                                const GpuVisibilityVariables& variables) {
    const std::string drm_dir = root.path(drm_class_dir) + "/";
    for (AdapterReport& card : adapters) {
        if (!card.candidate || !card.vendor_id) continue;  // skipped by the scan
        card.access = probe_gpu_access_from(drm_dir + card.name, *card.vendor_id,
                                            card.pci_address.value_or(std::string()), root, variables);
    }
}
