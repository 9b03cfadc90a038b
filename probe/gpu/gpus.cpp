/*
 * Builds the machine's GPU list in stages that assemble_gpus runs in order. First comes a record
 * for each DRM card the scan kept, then one for each GPU that NVIDIA's driver lists and no card
 * already names. match_library_devices then hands the GPU library's device answers to those
 * records and appends the devices that matched none. Driver versions and PCI id database names are
 * filled in last, once every record exists. apply_visibility_variables runs separately over the
 * finished list: it reads CUDA's and ROCm's variables through visible_gpus and copies each verdict
 * onto the matching card's access in the adapter list.
 */
#include "probe/gpu/gpus.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/pci_ids.hpp"

// GpuLibrary breaks out of the switch to the final return, so it and any value outside the three
// named ones all give "gpu library".
const char* gpu_source_name(GpuSource source) {
    switch (source) {
        case GpuSource::Drm:
            return "drm";
        case GpuSource::NvidiaDriver:
            return "nvidia driver";
        case GpuSource::GpuLibrary:
            break;
    }
    return "gpu library";
}

namespace {

// The text of a small file with its blanks trimmed; none when unreadable or empty.
std::optional<std::string> trimmed_file(const std::string& path) {
    const std::optional<std::string> text = read_small_file(path);
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_nvidia(const GpuRecord& gpu) { return gpu.vendor_id == pci_vendor_nvidia; }

// What the library said of a device, given to the GPU it matched.
void take_device(GpuRecord& gpu, const GpuDeviceReport& device) {
    // The library's name replaces the record's only when the library gave one. UUID, compute
    // capability and both memory figures are overwritten even when the device left them none.
    gpu.library_index = device.index;
    if (device.name) gpu.name = device.name;
    gpu.uuid = device.uuid;
    gpu.compute_capability = device.compute_capability;
    gpu.memory_total_bytes = device.total_bytes;
    gpu.memory_free_bytes = device.free_bytes;
}

// A device that matches no PCI function, as a GPU of its own.
GpuRecord library_only_gpu(const GpuDeviceReport& device) {
    GpuRecord gpu;
    gpu.source = GpuSource::GpuLibrary;
    gpu.pci_address = device.pci_address;
    if (device.pci_device_id) {
        // The id is packed as device << 16 | vendor, so the low 16 bits give the vendor and the
        // high bits the device. Without a pciDeviceId, both ids stay none.
        gpu.vendor_id = *device.pci_device_id & 0xFFFFU;
        gpu.device_id = *device.pci_device_id >> 16U;
    }
    // The library manages NVIDIA's discrete GPUs only.
    gpu.discrete = true;
    take_device(gpu, device);
    return gpu;
}

// A GPU that NVIDIA's driver lists and no card names: its PCI function's ids
// and driver under <sys>/bus/pci/devices.
GpuRecord nvidia_driver_gpu(const std::string& address, const MachineRoot& root) {
    GpuRecord gpu;
    gpu.source = GpuSource::NvidiaDriver;
    gpu.pci_address = address;
    const std::string function = root.path("/sys/bus/pci/devices/").append(address);
    // The driver lists only its own vendor's GPUs.
    gpu.vendor_id = read_small_hex_u64(function + "/vendor").value_or(pci_vendor_nvidia);
    // The device id stays none when the file is missing or unreadable; unlike the vendor, it has
    // no fallback.
    gpu.device_id = read_small_hex_u64(function + "/device");
    gpu.discrete = true;
    gpu.driver = driver_of(function);
    return gpu;
}

// A card the scan kept, with what its sysfs directory says beyond the scan.
GpuRecord drm_gpu(const AdapterReport& card, std::size_t place, const std::string& drm_dir,
                  const MachineRoot& root) {
    GpuRecord gpu;
    gpu.card = card.name;
    // This is the card's place in found.adapters, not in the GPU list, so leave_out can later
    // reach the card's own entry.
    gpu.adapter = place;
    gpu.pci_address = card.pci_address;
    gpu.vendor_id = card.vendor_id;
    gpu.device_id = card.device_id;
    gpu.name = card.device_name;
    gpu.discrete = card.discrete;
    const std::string card_dir = drm_dir + card.name;
    const std::string device = card_dir + "/device";
    gpu.driver = driver_of(device);
    // Without the scan's access, the record keeps a default GpuAccess.
    if (card.access) gpu.access = *card.access;
    if (card.vendor_id == pci_vendor_amd) {
        if (card.vram_bytes != 0) {
            gpu.memory_total_bytes = card.vram_bytes;
            // A counter amdgpu keeps: reading it wakes no GPU.
            const std::optional<std::uint64_t> used = read_decimal_u64(device + "/mem_info_vram_used");
            // Free memory is derived only when the used counter reads and does not exceed the
            // total. For example, 8 GiB total with 1 GiB used gives 7 GiB free; a used figure
            // above the total leaves free none.
            if (used && *used <= card.vram_bytes) gpu.memory_free_bytes = card.vram_bytes - *used;
        }
        const std::optional<std::string> render = find_render_node(card_dir);
        // The render node name's first seven characters are skipped, and the rest must parse as
        // digits to give the render minor. Without a render node, or with an unparsable rest, no
        // KFD lookup happens.
        const std::optional<std::uint64_t> minor =
            render ? parse_digits_u64(std::string_view(*render).substr(7)) : std::nullopt;
        if (minor) gpu.gfx_target = kfd_gfx_target(root.path("/sys"), *minor);
    }
    return gpu;
}

// The drivers' versions: NVIDIA's from the library, else its module's; amdgpu's module's.
void give_driver_versions(std::vector<GpuRecord>& gpus, const GpuLibraryReport& library,
                          const MachineRoot& root) {
    const std::string modules = root.path("/sys/module");
    // Each cache stays empty on the outside until first needed, then holds the lookup's result,
    // which may be none. This way each driver's version file is read at most once, even when it is
    // missing.
    std::optional<std::optional<std::string>> nvidia;
    std::optional<std::optional<std::string>> amdgpu;
    for (GpuRecord& gpu : gpus) {
        // An NVIDIA GPU qualifies when its driver link is "nvidia" or absent; one bound to any
        // other driver gets no version. A record whose vendor is unknown is not treated as NVIDIA
        // here.
        if (is_nvidia(gpu) && gpu.driver.value_or("nvidia") == "nvidia") {
            if (!nvidia)
                nvidia = library.driver_version ? library.driver_version
                                                : trimmed_file(modules + "/nvidia/version");
            gpu.driver_version = *nvidia;
        } else if (gpu.vendor_id == pci_vendor_amd && gpu.driver == "amdgpu") {
            if (!amdgpu) amdgpu = trimmed_file(modules + "/amdgpu/version");
            gpu.driver_version = *amdgpu;
        }
    }
}

// The PCI id database's device names for the GPUs that have no name yet.
void give_pci_names(std::vector<GpuRecord>& gpus) {
    std::vector<PciIdQuery> queries;
    std::vector<GpuRecord*> asked;
    for (GpuRecord& gpu : gpus) {
        // DRM cards are skipped even when unnamed, because their name already came from the scan.
        // A record without a vendor id has nothing to look up.
        if (gpu.name || !gpu.vendor_id || gpu.source == GpuSource::Drm) continue;
        queries.push_back({*gpu.vendor_id, gpu.device_id});
        // These pointers stay valid because gpus is not resized before the answers are written
        // back.
        asked.push_back(&gpu);
    }
    if (queries.empty()) return;
    const std::vector<PciNames> names = pci_names_in({pci_ids_paths.begin(), pci_ids_paths.end()}, queries);
    // Answers are taken to come back in query order. The bound on both sizes keeps a short answer
    // list from running past either vector, and a device name of none leaves the GPU unnamed.
    for (std::size_t i = 0; i < names.size() && i < asked.size(); ++i) asked[i]->name = names[i].device;
}

}  // namespace

// Only the first line that starts with the key followed by a space counts, so a line for a longer
// key such as key_x never matches. If that first line's value fails to parse, the result is none
// even when a later line would parse.
std::optional<std::uint64_t> kfd_property(std::string_view properties, std::string_view key) {
    std::optional<std::uint64_t> value;
    bool found = false;
    for_each_text_line(properties, [&](std::string_view line) {
        if (found || line.size() <= key.size() || !starts_with(line, key) || line[key.size()] != ' ') return;
        found = true;
        value = parse_trimmed_digits_u64(line.substr(key.size() + 1));
    });
    return value;
}

std::optional<std::string> gfx_target_name(std::uint64_t version) {
    if (version == 0 || version > gfx_target_version_limit) return std::nullopt;
    // Worked example: 90402 gives 90402 / 10000 = 9, then 904 % 100 = 4 as "4", then 2 as "2", so
    // the result is "gfx942".
    return std::string("gfx") + std::to_string(version / 10000) + lower_hex(version / 100 % 100) +
           lower_hex(version % 100);
}

std::optional<std::string> kfd_gfx_target(const std::string& sys_dir, std::uint64_t render_minor) {
    const std::string nodes = sys_dir + "/class/kfd/kfd/topology/nodes/";
    std::vector<std::string> names = directory_entry_names(nodes);
    // By number, so that the first match is the same on every listing.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Shorter names sort first, then by text, so "2" comes before "10". Names that are not
        // numbers are skipped in the loop below.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) {
        if (!parse_digits_u64(name)) continue;
        const std::optional<std::string> text = read_small_file(nodes + name + "/properties");
        if (!text) continue;
        // Node 0 is usually the CPU: only the render minor tells a node's GPU.
        if (kfd_property(*text, "drm_render_minor") != render_minor) continue;
        const std::optional<std::uint64_t> version = kfd_property(*text, "gfx_target_version");
        // The first node with this render minor decides. A missing or out-of-range version gives
        // none; no later node is tried.
        return version ? gfx_target_name(*version) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> driver_of(const std::string& device_dir) {
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length bounds the text. A result that
    // fills the whole buffer may be truncated, so it is rejected.
    const ssize_t length = ::readlink((device_dir + "/driver").c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    const std::string_view name = last_path_part(std::string_view(target, static_cast<std::size_t>(length)));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

void match_library_devices(std::vector<GpuRecord>& gpus, const GpuLibraryReport& library) {
    // Devices with no handle never answered and take no part in any matching.
    std::vector<const GpuDeviceReport*> answered;
    for (const GpuDeviceReport& device : library.devices) {
        if (device.handle) answered.push_back(&device);
    }
    // A single bus id among the answered devices switches all matching to addresses.
    const bool by_bus_id = std::any_of(answered.begin(), answered.end(),
                                       [](const GpuDeviceReport* device) { return device->pci_address; });
    std::vector<GpuRecord*> nvidia;
    for (GpuRecord& gpu : gpus) {
        if (is_nvidia(gpu)) nvidia.push_back(&gpu);
    }
    const bool no_nvidia = nvidia.empty();
    std::vector<GpuRecord> own;
    if (by_bus_id) {
        for (const GpuDeviceReport* device : answered) {
            const auto at = std::find_if(gpus.begin(), gpus.end(), [&](const GpuRecord& gpu) {
                // The device must have an address, because a GPU without one and a device without
                // one would otherwise compare equal.
                return device->pci_address && gpu.pci_address == device->pci_address;
            });
            if (at != gpus.end()) {
                take_device(*at, *device);
            } else if (device->pci_address || no_nvidia) {
                own.push_back(library_only_gpu(*device));
            }
        }
    } else if (no_nvidia) {
        for (const GpuDeviceReport* device : answered) own.push_back(library_only_gpu(*device));
    } else {
        // The library counts its devices in PCI bus order: by index, when every
        // device answered and the counts agree.
        const bool addressed = std::all_of(nvidia.begin(), nvidia.end(),
                                           [](const GpuRecord* gpu) { return gpu->pci_address.has_value(); });
        if (addressed && answered.size() == nvidia.size() && answered.size() == library.devices.size()) {
            // Records are sorted by address (stable for equal ones), and answered keeps the
            // library's index order, so the i-th sorted NVIDIA GPU takes device i. A count
            // mismatch or any unanswered device leaves every GPU unmatched.
            std::stable_sort(nvidia.begin(), nvidia.end(), [](const GpuRecord* a, const GpuRecord* b) {
                return *a->pci_address < *b->pci_address;
            });
            for (std::size_t i = 0; i < nvidia.size(); ++i) take_device(*nvidia[i], *answered[i]);
        }
    }
    // New records are appended only after matching, so iterators and pointers taken into gpus
    // above stay valid and no device can match a record made for another.
    for (GpuRecord& gpu : own) gpus.push_back(std::move(gpu));
}

std::vector<GpuRecord> assemble_gpus(const GpuFindings& found, const MachineRoot& root,
                                     const GpuVisibilityVariables& variables) {
    std::vector<GpuRecord> gpus;
    const std::string drm_dir = root.path("/sys/class/drm/");
    // i is the card's place in found.adapters and is kept even though cards that are not
    // candidates are skipped.
    for (std::size_t i = 0; i < found.adapters.size(); ++i) {
        const AdapterReport& card = found.adapters[i];
        if (card.candidate) gpus.push_back(drm_gpu(card, i, drm_dir, root));
    }
    // nvidia_driver_gpus is sorted: these come by PCI address.
    for (const std::string& address : found.nvidia_driver_gpus) {
        // The address is checked against the cards and against driver GPUs already added, so each
        // address yields only one record.
        const bool named = std::any_of(gpus.begin(), gpus.end(),
                                       [&](const GpuRecord& gpu) { return gpu.pci_address == address; });
        if (named) continue;
        GpuRecord gpu = nvidia_driver_gpu(address, root);
        // These GPUs have no card to bring an access, so theirs is probed here by vendor and
        // address; an unknown vendor is passed as 0.
        gpu.access = probe_gpu_access_from({}, gpu.vendor_id.value_or(0), address, root, variables);
        gpus.push_back(std::move(gpu));
    }
    // listed marks where library-only records will start, since match_library_devices only
    // appends.
    const std::size_t listed = gpus.size();
    match_library_devices(gpus, found.library);
    for (std::size_t i = listed; i < gpus.size(); ++i) {
        // The library manages NVIDIA's GPUs alone: CUDA's variable applies to each,
        // whether or not its PCI ids are known.
        const std::uint64_t vendor = gpus[i].vendor_id.value_or(pci_vendor_nvidia);
        // WSL 2 passes its GPU through /dev/dxg; elsewhere nothing tells a node to check.
        if (found.wsl && found.dxg) {
            gpus[i].access = probe_dxg_access_from(vendor, root, variables);
        } else {
            gpus[i].access = GpuAccess{};
            hide_by_variables(gpus[i].access, vendor, variables);
        }
    }
    // Versions come after matching, so the library's driver version reaches matched GPUs and
    // library-only ones that have an NVIDIA vendor id. Names come last, so a name from the library
    // is kept over the PCI database's.
    give_driver_versions(gpus, found.library, root);
    give_pci_names(gpus);
    return gpus;
}

std::optional<std::vector<bool>> visible_gpus(std::string_view value,
                                              const std::vector<std::optional<std::string>>& uuids,
                                              bool bus_order, bool allow_uuid) {
    const std::size_t count = uuids.size();
    std::vector<bool> kept(count, false);
    bool runtime_order = false;  // an index whose GPU the runtime picks
    std::size_t taken = 0;
    // Worked example with two GPUs and bus_order set: "1, 0" keeps both; "0,5,1" keeps only GPU 0,
    // because 5 ends the list; "" or "x" takes no entry and keeps none.
    for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = trim_whitespace(rest.substr(0, comma));
        std::optional<std::size_t> place;
        if (!entry.empty() && std::all_of(entry.begin(), entry.end(), is_ascii_digit)) {
            const std::optional<std::uint64_t> index = parse_digits_u64(entry);
            // An entry made only of digits that still fails to parse is too long for 64 bits, so
            // the choice cannot be told.
            if (!index) return std::nullopt;
            if (*index >= count) break;
            if (!bus_order) {
                // A valid index without bus order picks a GPU that the runtime decides, so no
                // place is recorded. The flag makes the whole answer none once any entry has been
                // taken.
                runtime_order = true;
            } else {
                place = static_cast<std::size_t>(*index);
            }
        } else if (allow_uuid && starts_with(entry, "MIG-")) {
            return std::nullopt;
        } else if (allow_uuid && starts_with(entry, "GPU-")) {
            std::size_t matches = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::optional<std::string>& uuid = uuids[i];
                // A GPU with an unknown UUID makes any GPU- entry undecidable, even if another GPU
                // already matched.
                if (!uuid) return std::nullopt;
                // The entry only needs to be a prefix of the UUID.
                if (!starts_with(*uuid, entry)) continue;
                place = i;
                ++matches;
            }
            // No GPU, or several: an identifier the runtime cannot take.
            if (matches != 1) break;
        } else {
            break;
        }
        if (place) {
            // A second mention of the same GPU ends the list like any other invalid entry.
            if (kept[*place]) break;
            kept[*place] = true;
        }
        ++taken;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // With no valid entry, every GPU is hidden, returned as all false.
    if (taken == 0) return kept;
    if (runtime_order) return std::nullopt;
    return kept;
}

namespace {

// Marks a GPU, and its card's access where it has one, unusable by a variable.
void leave_out(GpuRecord& gpu, std::vector<AdapterReport>& adapters, const HidingVariable& hiding,
               std::string why) {
    gpu.access.usable = false;
    gpu.access.why = std::move(why);
    gpu.access.why_code = UnusableWhy::HiddenByVariable;
    gpu.access.hidden_by = hiding;
    // Only records from a card carry an adapter place, and that place is checked against the
    // list's size before the access is copied.
    if (gpu.adapter && *gpu.adapter < adapters.size()) adapters[*gpu.adapter].access = gpu.access;
}

// The vendor's GPUs, in PCI address order where every one has an address;
// whether they are.
std::pair<std::vector<GpuRecord*>, bool> vendor_gpus(std::vector<GpuRecord>& gpus, std::uint64_t vendor_id) {
    std::vector<GpuRecord*> found;
    for (GpuRecord& gpu : gpus) {
        // A record with an unknown vendor id matches no vendor.
        if (gpu.vendor_id == vendor_id) found.push_back(&gpu);
    }
    const bool addressed = std::all_of(found.begin(), found.end(),
                                       [](const GpuRecord* gpu) { return gpu->pci_address.has_value(); });
    if (addressed) {
        // Sorting happens only when every GPU has an address; otherwise the record order stands,
        // and the flag tells callers that address order cannot be assumed.
        std::stable_sort(found.begin(), found.end(), [](const GpuRecord* a, const GpuRecord* b) {
            return *a->pci_address < *b->pci_address;
        });
    }
    return {found, addressed};
}

// Applies one variable's choice to the vendor's GPUs; whether it left out any.
bool apply_variable(std::vector<GpuRecord*>& found, std::vector<AdapterReport>& adapters,
                    std::uint64_t vendor_id, const char* name, const std::optional<std::string>& value,
                    bool bus_order, bool allow_uuid) {
    if (!value || found.empty()) return false;
    std::vector<std::optional<std::string>> uuids;
    uuids.reserve(found.size());
    // UUIDs go in the same order as found, so the places visible_gpus returns index found
    // directly.
    for (const GpuRecord* gpu : found) uuids.push_back(gpu->uuid);
    const std::optional<std::vector<bool>> kept = visible_gpus(*value, uuids, bus_order, allow_uuid);
    if (!kept) return false;
    const HidingVariable hiding{name, *value};
    // An all-false result means the variable hides every GPU, which takes a different reason text.
    const bool none = std::none_of(kept->begin(), kept->end(), [](bool k) { return k; });
    bool left_out = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if ((*kept)[i]) continue;
        // A GPU counts as left out even when it was already unusable, so the caller's chain still
        // stops.
        left_out = true;
        // An earlier unusable reason is kept rather than overwritten.
        if (!found[i]->access.usable) continue;
        leave_out(*found[i], adapters, hiding,
                  none ? hides_every_reason(vendor_id, hiding) : leaves_out_reason(hiding));
    }
    return left_out;
}

}  // namespace

void apply_visibility_variables(std::vector<GpuRecord>& gpus, std::vector<AdapterReport>& adapters,
                                const GpuVisibilityVariables& variables) {
    auto [nvidia, addressed] = vendor_gpus(gpus, pci_vendor_nvidia);
    // Indices follow PCI order only when every NVIDIA GPU has an address and CUDA_DEVICE_ORDER
    // asks for it; otherwise an index entry is undecidable.
    const bool bus_order = addressed && variables.cuda_device_order == "PCI_BUS_ID";
    apply_variable(nvidia, adapters, pci_vendor_nvidia, cuda_visible_devices_variable,
                   variables.cuda_visible_devices, bus_order, true);
    // The ROCm runtime numbers its GPUs in its own order: only an index past
    // their count is told, which hides every one. The first variable that
    // hides them is named.
    std::vector<GpuRecord*> amd = vendor_gpus(gpus, pci_vendor_amd).first;
    // A variable that left any GPU out ends the chain; one that was unset or undecidable passes on
    // to the next.
    if (apply_variable(amd, adapters, pci_vendor_amd, rocr_visible_devices_variable,
                       variables.rocr_visible_devices, false, true)) {
        return;
    }
    if (apply_variable(amd, adapters, pci_vendor_amd, hip_visible_devices_variable,
                       variables.hip_visible_devices, false, true)) {
        return;
    }
    // GPU_DEVICE_ORDINAL takes no GPU- identifiers, so such an entry ends its list.
    apply_variable(amd, adapters, pci_vendor_amd, gpu_device_ordinal_variable, variables.gpu_device_ordinal,
                   false, false);
}
