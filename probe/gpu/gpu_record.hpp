#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// One GPU as the probes know it: what the DRM scan saw of its card, the PCI
// id database's names, what the choice made of it after the GPU library,
// and whether this process can use it. Each probe fills its own fields.

// What made a card unusable, a code the views put into words.
enum class UnusableWhy : std::uint8_t {
    Missing,           // no such node in this process's /dev (ENOENT)
    DeviceCgroup,      // the device cgroup denied it (EPERM)
    Permission,        // its permission bits refused it (EACCES)
    NoDriver,          // no driver behind the node (ENXIO, ENODEV)
    NotDeviceNode,     // something other than a character device in its place
    HiddenByVariable,  // a framework's variable hides every GPU of the vendor
    Other,             // any other failure of the open, in the system's words
};

// A variable that hides every GPU of a vendor, and its value as the process has it.
struct HidingVariable {
    const char* name = "";  // one of gpu_visibility_variable_names
    std::string value;
};

struct GpuAccess {
    // The node checked, as a path on the machine ("/dev/dri/renderD128",
    // "/dev/nvidia0"); none when the card lists no render node.
    std::optional<std::string> device_node;
    // Unknown counts as usable: only a failed open or a hiding variable makes it false.
    bool usable = true;
    // What made it unusable, in one line; none when usable.
    std::optional<std::string> why;
    // The same as a code; none when usable.
    std::optional<UnusableWhy> why_code;
    // The node's group where its permission bits refused it, as a name or a
    // number; empty when unknown or for any other cause.
    std::string group;
    // The variable that hides it, with why_code HiddenByVariable.
    std::optional<HidingVariable> hidden_by;
};

// One card<N> entry of the DRM class directory, whether the scan kept it or not.
struct AdapterReport {
    std::string name;                        // "card0"
    std::optional<std::string> pci_address;  // where its device link leads, e.g. "0000:0a:00.0"
    std::optional<std::uint64_t> vendor_id;  // none when the file is missing, unreadable or no number
    std::optional<std::uint64_t> device_id;
    std::optional<std::string> vendor_name;  // from the PCI id database; none without an entry or a database
    std::optional<std::string> device_name;
    bool discrete = false;
    std::uint64_t vram_bytes = 0;
    std::optional<std::uint64_t> shared_memory_bytes;  // amdgpu's GTT size: an APU's real budget
    bool is_arc = false;
    std::optional<std::uint64_t> score;  // none for a skipped card
    bool chosen = false;
    const char* skipped = nullptr;         // why the scan left it out, or null
    std::optional<std::size_t> candidate;  // its place in the scan's candidate list
    // Whether this process can use it: for a card the scan kept, once the
    // access check has looked; none before, and for a skipped card.
    std::optional<GpuAccess> access;
};
