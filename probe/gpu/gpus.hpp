#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/gpu_access.hpp"
#include "probe/gpu/gpu_record.hpp"
#include "probe/gpu/nvidia_driver.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/machine_root.hpp"

// Every GPU of the machine as one record, wherever the kernel or the GPU
// library shows it: the DRM cards the scan kept, the GPUs that NVIDIA's driver
// lists outside the DRM class (a server that loads nvidia.ko without
// nvidia-drm), and the devices the GPU library answers for that match no PCI
// function (WSL 2, whose GPU is reached through /dev/dxg).

// Where a GPU was first seen.
enum class GpuSource : std::uint8_t {
    Drm,           // a card<N> of /sys/class/drm
    NvidiaDriver,  // /proc/driver/nvidia/gpus/<address>, no DRM card naming it
    GpuLibrary,    // a GPU library device that matches no PCI function
};

// The source's name as the inventory gives it: "drm", "nvidia driver", "gpu library".
const char* gpu_source_name(GpuSource source);

struct GpuRecord {
    std::optional<std::string> card;         // "card1"; none outside the DRM class
    std::optional<std::size_t> adapter;      // its place in the report's adapters, for a card
    std::optional<std::string> pci_address;  // "0000:01:00.0"
    std::optional<std::uint64_t> vendor_id;
    std::optional<std::uint64_t> device_id;
    std::optional<std::string> name;  // the GPU library's, else the PCI id database's device name
    bool discrete = false;
    std::optional<std::string> driver;          // the PCI function's driver link: "nvidia", "amdgpu"
    std::optional<std::string> driver_version;  // "550.54.14"
    std::optional<std::uint64_t> memory_total_bytes;
    std::optional<std::uint64_t> memory_free_bytes;
    std::optional<std::string> compute_capability;  // "8.6", NVIDIA's
    std::optional<std::string> gfx_target;          // "gfx1100", AMD's
    std::optional<std::string> uuid;                // "GPU-5f3c...", NVIDIA's
    std::optional<std::uint32_t> library_index;     // the GPU library's index of it
    GpuSource source = GpuSource::Drm;
    GpuAccess access;  // whether this process can use it
};

// The decimal value of a key of a KFD topology node's properties text (lines
// "key value"); none when the key is missing or its value no number of 64 bits.
std::optional<std::uint64_t> kfd_property(std::string_view properties, std::string_view key);

// The gfx target of a KFD gfx_target_version: "gfx" + decimal(v / 10000) +
// hex((v / 100) % 100) + hex(v % 100), so 110000 is gfx1100 and 90010 gfx90a;
// none for 0 (a CPU node) and past gfx_target_version_limit.
std::optional<std::string> gfx_target_name(std::uint64_t version);

// The largest version taken: a major of two digits, minor and stepping each
// below 100; anything above is no target of this form.
inline constexpr std::uint64_t gfx_target_version_limit = 999999;

// The gfx target of the KFD topology node (<sys>/class/kfd/kfd/topology/nodes/N/properties)
// whose drm_render_minor is render_minor; none without such a node.
std::optional<std::string> kfd_gfx_target(const std::string& sys_dir, std::uint64_t render_minor);

// The basename of a device directory's driver link ("nvidia"); none without one.
std::optional<std::string> driver_of(const std::string& device_dir);

// Gives the GPUs the GPU library's devices: each device to the GPU with its
// bus id's address; where no device gave a bus id, device i to the i-th
// NVIDIA GPU by address when the counts agree, else to none. A device that
// matches no GPU is appended as one of its own (source GpuLibrary) when its
// bus id names no listed GPU, or, without a bus id, when no GPU listed is
// NVIDIA's; then its vendor and device come from its pciDeviceId. Each GPU
// the library answered for takes its name, UUID, compute capability, memory
// and index.
void match_library_devices(std::vector<GpuRecord>& gpus, const GpuLibraryReport& library);

// The inputs of assemble_gpus beyond the files: the scan's cards with their
// access, the library's answer, the NVIDIA driver's GPUs, and WSL's /dev/dxg.
struct GpuFindings {
    const std::vector<AdapterReport>& adapters;
    const GpuLibraryReport& library;
    const std::vector<std::string>& nvidia_driver_gpus;
    bool wsl = false;
    bool dxg = false;
};

// One record per GPU, in order: the DRM cards the scan kept, by card number;
// then the GPUs that no card names, by PCI address; then the library's devices
// that match no PCI function, by its index. Reads each GPU's driver link,
// amdgpu's used video memory and the KFD topology, the drivers' versions, and
// the device nodes of the GPUs outside the DRM class (the cards' access is
// the report's). Never throws but for exhausted memory.
std::vector<GpuRecord> assemble_gpus(const GpuFindings& found, const MachineRoot& root,
                                     const GpuVisibilityVariables& variables);

// Which of a vendor's GPUs a framework's variable (CUDA_VISIBLE_DEVICES and
// the like) leaves this process, read as the runtime reads it: the entries up
// to the first that is invalid. An entry is a decimal index, which names none
// at or past the count of uuids (the vendor's GPUs, in PCI address order, each
// with its UUID where known) and so ends the list; or, where allow_uuid
// holds, a GPU- identifier or a unique prefix of one, which keeps the GPU
// whose UUID it begins. A repeat ends the list too.
//
// The GPUs kept, by their place in uuids: none kept when no entry is valid
// (the variable hides every GPU). Nothing (the variable's choice cannot be
// told, and every GPU stays usable) when an index counts where the runtime,
// not the PCI address, orders the GPUs (bus_order false), an identifier
// meets a GPU whose UUID is unknown, a MIG- identifier names a part of a GPU,
// or an index is too long to read.
std::optional<std::vector<bool>> visible_gpus(std::string_view value,
                                              const std::vector<std::optional<std::string>>& uuids,
                                              bool bus_order, bool allow_uuid);

// Marks the GPUs a framework's variable leaves out as unusable, each where
// nothing else made it so, with the DRM cards' access in adapters the same:
// CUDA_VISIBLE_DEVICES for NVIDIA's GPUs (by PCI address under
// CUDA_DEVICE_ORDER=PCI_BUS_ID), then ROCR_VISIBLE_DEVICES,
// HIP_VISIBLE_DEVICES and GPU_DEVICE_ORDINAL for AMD's, where an index past
// their count hides every one.
void apply_visibility_variables(std::vector<GpuRecord>& gpus, std::vector<AdapterReport>& adapters,
                                const GpuVisibilityVariables& variables);
