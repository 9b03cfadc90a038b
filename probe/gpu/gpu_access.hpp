#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/gpu_record.hpp"
#include "probe/machine_root.hpp"

// Whether this process can open a graphics adapter's device node, and whether
// the variables the compute frameworks honour leave it any device to use.
//
// Inside a container /sys is the host's but /dev is not: sysfs lists the
// card's render node, and opening it tells whether this process has it.
// The node is opened read-write and closed at once: nothing is mapped, no
// ioctl is made, no DRM master is taken.
//
// An open is not free on every machine: a DRM driver resumes a GPU it had
// runtime-suspended when its node is opened (a hybrid laptop's idle
// discrete GPU), and /dev/nvidia<minor> initialises a GPU that no client
// holds open without persistence mode, as the GPU management library's own
// initialisation does. Those nodes are checked without an open: access(2)
// runs the same permission check as an open (the device cgroup, then the
// permission bits), and stat(2) tells a device node; only a node without a
// driver behind it passes unseen, and a GPU that its driver suspends, or
// that the vendor driver lists, has one.

// The names of the variables that hide GPUs from the frameworks, as they read them.
inline constexpr const char* cuda_visible_devices_variable = "CUDA_VISIBLE_DEVICES";
inline constexpr const char* rocr_visible_devices_variable = "ROCR_VISIBLE_DEVICES";
inline constexpr const char* hip_visible_devices_variable = "HIP_VISIBLE_DEVICES";
inline constexpr const char* gpu_device_ordinal_variable = "GPU_DEVICE_ORDINAL";
// "PCI_BUS_ID" makes CUDA number its devices in PCI bus order, not fastest first.
inline constexpr const char* cuda_device_order_variable = "CUDA_DEVICE_ORDER";
inline constexpr std::array<const char*, 4> gpu_visibility_variable_names = {
    cuda_visible_devices_variable, rocr_visible_devices_variable, hip_visible_devices_variable,
    gpu_device_ordinal_variable};

// The variables that hide GPUs from the frameworks, each absent when unset.
struct GpuVisibilityVariables {
    std::optional<std::string> cuda_visible_devices;  // NVIDIA cards
    std::optional<std::string> rocr_visible_devices;  // AMD cards, the ROCm runtime
    std::optional<std::string> hip_visible_devices;   // AMD cards, HIP
    std::optional<std::string> gpu_device_ordinal;    // AMD cards, HIP and OpenCL
    std::optional<std::string> cuda_device_order;     // how CUDA numbers what CUDA_VISIBLE_DEVICES indexes
};

// This process's environment (getenv).
GpuVisibilityVariables read_gpu_visibility_variables();

// The code's name as the inventory gives it: "missing", "device-cgroup",
// "permission", "no-driver", "not-device-node", "hidden-by-variable", "other".
const char* unusable_why_name(UnusableWhy why);

// The code of an open or access(2) that failed with errno error.
UnusableWhy open_failure_why(int error);

// The render node a card lists under <card_dir>/device/drm ("renderD128"),
// the lowest numbered when there are several; none without one.
std::optional<std::string> find_render_node(const std::string& card_dir);

// The "Device Minor:" of the vendor driver's information file for one GPU; none without a number.
std::optional<std::uint32_t> parse_nvidia_device_minor(std::string_view information);

// Why opening node (a path on the machine) failed with errno error: the node
// missing (ENOENT), the device cgroup (EPERM), its permission bits and group
// (EACCES; group is the node's group name or number, empty when unknown), no
// driver behind it (ENXIO, ENODEV), or the system's message.
std::string open_failure_reason(std::string_view node, int error, std::string_view group);

// Whether a variable's value names no device at all: empty, or its first
// comma-separated entry (blanks around it ignored) is neither a decimal index
// nor, where allow_uuid says, an identifier starting "GPU-" or "MIG-" (both
// taken for either vendor: the lenient side). The runtimes read
// the entries up to the first invalid one, so "-1" and "-1,0" name none and
// "0,-1" names device 0.
bool names_no_device(std::string_view value, bool allow_uuid);

// The variable that hides every GPU of this vendor from its frameworks, as
// a reason ("CUDA_VISIBLE_DEVICES=\"-1\" hides every NVIDIA GPU"); none when
// no variable of the vendor does. NVIDIA cards: CUDA_VISIBLE_DEVICES; AMD
// cards: ROCR_VISIBLE_DEVICES, HIP_VISIBLE_DEVICES (both also taking
// identifiers) and GPU_DEVICE_ORDINAL (indices only). Other vendors have none.
std::optional<std::string> hidden_by_variables(std::uint64_t vendor_id,
                                               const GpuVisibilityVariables& variables);

// A variable that hides every GPU of a vendor, as a reason:
// "CUDA_VISIBLE_DEVICES=\"-1\" hides every NVIDIA GPU".
std::string hides_every_reason(std::uint64_t vendor_id, const HidingVariable& hiding);

// A variable that keeps some GPUs and not this one, as a reason:
// "CUDA_VISIBLE_DEVICES=\"GPU-5f3c\" leaves this GPU out".
std::string leaves_out_reason(const HidingVariable& hiding);

// The same variable as a name and a value; none when no variable of the vendor hides its GPUs.
std::optional<HidingVariable> hiding_variable(std::uint64_t vendor_id,
                                              const GpuVisibilityVariables& variables);

// Marks a usable GPU unusable where a variable of its vendor hides every GPU
// (hiding_variable), with the reason, the code and the variable.
void hide_by_variables(GpuAccess& access, std::uint64_t vendor_id, const GpuVisibilityVariables& variables);

// Whether this process can open one kept card's device: its render node
// found under card_dir (its sysfs directory, <sys>/class/drm/cardN), opened,
// or checked without an open while card_dir/device/power/runtime_status says
// the GPU is suspended; or for an NVIDIA card whose driver lists it under
// the root's /proc/driver/nvidia/gpus/<pci_address>, /dev/nvidiactl opened and
// /dev/nvidia<minor> checked without an open; then the vendor's visibility
// variables. Never throws.
GpuAccess probe_gpu_access_from(const std::string& card_dir, std::uint64_t vendor_id,
                                std::string_view pci_address, const MachineRoot& root,
                                const GpuVisibilityVariables& variables);

// Whether this process can use the GPU that WSL 2 passes through: /dev/dxg
// under the root's /dev checked without an open (as the GPU library's own start
// opens it), then the visibility variables of the device's vendor. Never throws.
GpuAccess probe_dxg_access_from(std::uint64_t vendor_id, const MachineRoot& root,
                                const GpuVisibilityVariables& variables);

// Fills the access of each card of a report that the scan kept
// (probe_gpu_access_from), in the report's order (by card number); a card's
// directory is <the root's /sys/class/drm>/<its name>. The cards it skipped keep none.
void probe_adapters_access_from(std::vector<AdapterReport>& adapters, const MachineRoot& root,
                                const GpuVisibilityVariables& variables);
