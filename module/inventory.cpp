#include "classify/inventory.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "module/facts_dict.hpp"
#include "probe/cpu/cpu_features.hpp"
#include "probe/gpu/gpu_access.hpp"
#include "probe/gpu/gpus.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/gpu/pci_ids.hpp"

namespace py = pybind11;

namespace {

// The str of a word the code holds in static storage (a dict's key, a status's
// name), made and interned at its first use and kept for the process's life:
// the dicts of one call take a few hundred keys, each then neither made nor
// hashed again. Words are told apart by their address, in a table open by
// address; the GIL guards it (this module does not run without it). The words
// are the code's own, a fixed two hundred or so: the table has room for more.
py::handle word(const char* stored) {
    struct Slot {
        const char* stored;
        PyObject* str;
    };
    constexpr std::size_t slot_count = 1024;
    static std::array<Slot, slot_count> slots{};  // the strs are never freed
    static std::size_t used = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(stored);
    std::size_t at = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15U) >> 54U);  // 10 bits
    for (;; at = (at + 1) % slot_count) {
        Slot& slot = slots[at];
        if (slot.stored == stored) return slot.str;
        if (slot.stored == nullptr) break;
    }
    if (used + 1 >= slot_count / 2) throw std::length_error("kelvo: more stored words than the table holds");
    PyObject* made = PyUnicode_InternFromString(stored);
    if (made == nullptr) throw py::error_already_set();
    slots[at] = {stored, made};
    ++used;
    return made;
}

// The same as a value.
py::object word_object(const char* stored) { return py::reinterpret_borrow<py::object>(word(stored)); }

// The same, or None for no word.
py::object word_or_none(const char* stored) { return stored != nullptr ? word_object(stored) : py::none(); }

// An empty dict with room for `keys` keys, which it takes without growing:
// the interpreter's own presizing (in the C API of 3.10 to 3.14 alike, and
// what compiled modules call), in place of two or three rebuilds of its table.
py::dict dict_for(Py_ssize_t keys) {
    PyObject* made = _PyDict_NewPresized(keys);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(made);
}

// dict[key] = value, the key a stored word.
void put(py::dict& dict, const char* key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), word(key).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Texts from the machine (a kernel release, a loader message) may hold any
// bytes: what is not UTF-8 reads as replacement characters.
py::str text(std::string_view bytes) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object text_or_none(const char* value) { return value != nullptr ? py::object(text(value)) : py::none(); }

py::object text_or_none(const std::string& value) {
    return value.empty() ? py::none() : py::object(text(value));
}

py::object text_or_none(const std::optional<std::string>& value) {
    return value ? py::object(text(*value)) : py::none();
}

template <typename T>
py::object int_or_none(const std::optional<T>& value) {
    return value ? py::object(py::int_(*value)) : py::none();
}

py::list adapters_list(const std::vector<AdapterReport>& adapters) {
    py::list list;
    for (const AdapterReport& card : adapters) {
        py::dict entry = dict_for(13);
        put(entry, "name", text(card.name));
        put(entry, "pci_address", text_or_none(card.pci_address));
        put(entry, "vendor_id", int_or_none(card.vendor_id));
        put(entry, "device_id", int_or_none(card.device_id));
        put(entry, "vendor", text_or_none(card.vendor_name));
        put(entry, "device", text_or_none(card.device_name));
        put(entry, "discrete", py::bool_(card.discrete));
        put(entry, "vram_bytes", py::int_(card.vram_bytes));
        put(entry, "shared_memory_bytes", int_or_none(card.shared_memory_bytes));
        put(entry, "is_arc", py::bool_(card.is_arc));
        put(entry, "score", int_or_none(card.score));
        put(entry, "chosen", py::bool_(card.chosen));
        put(entry, "skipped", text_or_none(card.skipped));
        list.append(entry);
    }
    return list;
}

const char* status_name(GpuLibraryStatus status) {
    switch (status) {
        case GpuLibraryStatus::NotNeeded:
            return "not needed";
        case GpuLibraryStatus::NotFound:
            return "not found";
        case GpuLibraryStatus::Incomplete:
            return "incomplete";
        case GpuLibraryStatus::InitFailed:
            return "init failed";
        case GpuLibraryStatus::Ok:
            return "ok";
    }
    return "unknown";
}

py::dict gpu_library_dict(const GpuLibraryReport& library) {
    py::dict dict;
    put(dict, "status", word_object(status_name(library.status)));
    put(dict, "outcome", word_object(gpu_library_outcome(library)));
    put(dict, "detail", text_or_none(library.detail));
    py::list devices;
    for (const GpuDeviceReport& device : library.devices) {
        py::dict entry;
        put(entry, "index", py::int_(device.index));
        put(entry, "total_bytes", int_or_none(device.total_bytes));
        put(entry, "error", text_or_none(device.error));
        devices.append(entry);
    }
    put(dict, "devices", devices);
    put(dict, "vram_bytes", py::int_(library.vram_bytes));
    return dict;
}

py::object tier_or_none(const std::optional<Kelvo>& tier) {
    return tier ? py::object(word_object(kelvo_name(*tier))) : py::none();
}

py::list rules_list(const RuleSteps& steps) {
    py::list list;
    for (const RuleStep& step : steps) {
        py::dict entry = dict_for(6);
        put(entry, "rule", word_object(step.rule));
        put(entry, "text", text(step.text));
        put(entry, "tier", tier_or_none(step.tier));
        put(entry, "fact", word_or_none(step.fact));
        put(entry, "threshold", int_or_none(step.threshold));
        put(entry, "passed", step.passed ? py::object(py::bool_(*step.passed)) : py::none());
        list.append(entry);
    }
    return list;
}

py::object next_tier_dict(const NextTier& next) {
    if (!next.tier) return py::none();
    py::dict dict;
    put(dict, "tier", tier_or_none(next.tier));
    py::list needs;
    for (const std::string& need : next.needs) needs.append(text(need));
    put(dict, "needs", needs);
    return dict;
}

py::object float_or_none(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::none();
}

py::object usable_cpus_from_text(UsableCpusFrom from) {
    switch (from) {
        case UsableCpusFrom::Quota:
            return word_object("quota");
        case UsableCpusFrom::Affinity:
            return word_object("affinity");
        case UsableCpusFrom::None:
            break;
    }
    return py::none();
}

// Whether this process can use a GPU, into its entry: the node checked and,
// when unusable, why in words and as a code, the node's group, the variable.
void put_access(py::dict& entry, const GpuAccess& access) {
    put(entry, "device_node", text_or_none(access.device_node));
    put(entry, "usable", py::bool_(access.usable));
    put(entry, "why", text_or_none(access.why));
    put(entry, "why_code", access.why_code ? word_object(unusable_why_name(*access.why_code)) : py::none());
    put(entry, "node_group", text_or_none(access.group));
    const std::optional<HidingVariable>& hiding = access.hidden_by;
    put(entry, "variable", hiding ? py::object(text(hiding->name)) : py::none());
    put(entry, "variable_value", hiding ? py::object(text(hiding->value)) : py::none());
}

// The cards the scan kept, each with whether this process can use it.
py::list adapters_access_list(const std::vector<AdapterReport>& adapters) {
    py::list list;
    for (const AdapterReport& card : adapters) {
        if (!card.access) continue;
        py::dict entry = dict_for(8);
        put(entry, "name", text(card.name));
        put_access(entry, *card.access);
        list.append(entry);
    }
    return list;
}

// Every GPU, wherever it was seen, with what a launcher picks its build and offload by.
py::list gpus_list(const std::vector<GpuRecord>& gpus) {
    py::list list;
    for (const GpuRecord& gpu : gpus) {
        py::dict entry = dict_for(22);
        put(entry, "card", text_or_none(gpu.card));
        put(entry, "pci_address", text_or_none(gpu.pci_address));
        put(entry, "vendor_id", int_or_none(gpu.vendor_id));
        put(entry, "device_id", int_or_none(gpu.device_id));
        put(entry, "name", text_or_none(gpu.name));
        put(entry, "discrete", py::bool_(gpu.discrete));
        put(entry, "driver", text_or_none(gpu.driver));
        put(entry, "driver_version", text_or_none(gpu.driver_version));
        put(entry, "memory_total_bytes", int_or_none(gpu.memory_total_bytes));
        put(entry, "memory_free_bytes", int_or_none(gpu.memory_free_bytes));
        put(entry, "compute_capability", text_or_none(gpu.compute_capability));
        put(entry, "gfx_target", text_or_none(gpu.gfx_target));
        put(entry, "uuid", text_or_none(gpu.uuid));
        put(entry, "library_index", int_or_none(gpu.library_index));
        put(entry, "source", word_object(gpu_source_name(gpu.source)));
        put_access(entry, gpu.access);
        list.append(entry);
    }
    return list;
}

py::dict limits_dict(const ProcessLimits& limits, const std::vector<AdapterReport>& adapters) {
    py::dict dict = dict_for(15);
    put(dict, "memory_bytes", int_or_none(limits.memory_bytes));
    put(dict, "memory_source", text_or_none(limits.memory_source));
    put(dict, "memory_available_bytes", int_or_none(limits.memory_available_bytes));
    put(dict, "memory_available_source", text_or_none(limits.memory_available_source));
    put(dict, "cpus", float_or_none(limits.cpus));
    put(dict, "cpus_source", text_or_none(limits.cpus_source));
    put(dict, "affinity_cpus", py::int_(limits.affinity_cpus));
    put(dict, "usable_cpus", py::int_(limits.usable_cpus));
    put(dict, "usable_cpus_from", usable_cpus_from_text(limits.usable_cpus_from));
    put(dict, "adapters", adapters_access_list(adapters));
    put(dict, "affinity_cpu_list", text_or_none(limits.affinity_cpu_list));
    put(dict, "usable_cores", int_or_none(limits.usable_cores));
    put(dict, "compute_threads", int_or_none(limits.compute_threads));
    put(dict, "memory_high_bytes", int_or_none(limits.memory_high_bytes));
    put(dict, "memory_high_source", text_or_none(limits.memory_high_source));
    return dict;
}

py::dict memory_dict(const MemoryFigure& available, const MemoryFigure& installed) {
    py::dict dict;
    put(dict, "available_bytes", int_or_none(available.bytes));
    put(dict, "available_source", text_or_none(available.source));
    put(dict, "installed_bytes", int_or_none(installed.bytes));
    put(dict, "installed_source", text_or_none(installed.source));
    return dict;
}

// The CPU a program picks its build and its threads by.
py::dict cpu_dict(const CpuAnswer& cpu) {
    py::dict dict = dict_for(8);
    put(dict, "vendor", text_or_none(cpu.vendor));
    put(dict, "model", text_or_none(cpu.model));
    put(dict, "isa_level", text_or_none(cpu.isa_level));
    py::list features;
    for (const std::string& feature : cpu.features) features.append(text(feature));
    put(dict, "features", features);
    py::list kinds;
    for (const CoreKind& kind : cpu.core_kinds) {
        py::dict entry = dict_for(6);
        put(entry, "kind", word_object(kind.kind));
        put(entry, "cpus", py::int_(kind.cpus));
        put(entry, "cpu_list", text(kind.cpu_list));
        put(entry, "model", text_or_none(kind.model));
        put(entry, "usable_cpus", py::int_(kind.usable_cpus));
        put(entry, "usable_cpu_list", text(kind.usable_cpu_list));
        kinds.append(entry);
    }
    put(dict, "core_kinds", kinds);
    put(dict, "hypervisor", cpu.hypervisor ? py::object(py::bool_(*cpu.hypervisor)) : py::none());
    put(dict, "isa_level_absent", text_or_none(cpu.isa_level_absent));
    py::list nodes;
    for (const NumaNode& node : cpu.numa_nodes) {
        py::dict entry = dict_for(6);
        put(entry, "node", py::int_(node.node));
        put(entry, "cpus", py::int_(node.cpus));
        put(entry, "cpu_list", text(node.cpu_list));
        put(entry, "memory_bytes", int_or_none(node.memory_bytes));
        put(entry, "usable_cpus", py::int_(node.usable_cpus));
        put(entry, "usable_cpu_list", text(node.usable_cpu_list));
        nodes.append(entry);
    }
    put(dict, "numa_nodes", nodes);
    return dict;
}

// The tier and reason the rules gave for a record, the record, and the card whose facts it holds.
py::dict answer_dict(const Answer& answer, const std::vector<AdapterReport>& adapters, Py_ssize_t keys) {
    py::dict dict = dict_for(keys);
    put(dict, "tier", word_object(kelvo_name(answer.result.tier)));
    put(dict, "reason", text(answer.result.reason));
    put(dict, "facts", facts_to_dict(answer.facts, word));
    put(dict, "chosen_adapter",
        answer.adapter ? py::object(text(adapters[*answer.adapter].name)) : py::none());
    return dict;
}

py::dict lowered_by_dict(const LoweredFacts& lowered) {
    py::dict dict;
    put(dict, "ram_bytes", word_or_none(lowered_by_name(lowered.ram_bytes)));
    put(dict, "logical_threads", word_or_none(lowered_by_name(lowered.logical_threads)));
    put(dict, "physical_cores", word_or_none(lowered_by_name(lowered.physical_cores)));
    put(dict, "gpu", word_or_none(lowered_by_name(lowered.gpu)));
    return dict;
}

// Native tables of words as one tuple of str, table after table, each in its order.
template <typename... Tables>
py::tuple words_tuple(const Tables&... tables) {
    py::tuple words((tables.size() + ...));
    std::size_t at = 0;
    const auto append = [&](const auto& table) {
        for (const auto& word : table) words[at++] = py::str(std::string_view(word));
    };
    (append(tables), ...);
    return words;
}

py::dict inventory() {
    const Inventory inventory = probe_inventory();
    const ProbeReport& report = inventory.report;
    py::dict dict = answer_dict(inventory.machine, report.adapters, 15);
    put(dict, "memory", memory_dict(inventory.limits.machine_memory_available, inventory.installed_memory));
    put(dict, "cpu", cpu_dict(report.cpu_answer));
    put(dict, "adapters", adapters_list(report.adapters));
    put(dict, "gpu_library", gpu_library_dict(report.gpu_library));
    put(dict, "rules", rules_list(inventory.machine.steps));
    put(dict, "next_tier", next_tier_dict(inventory.next_tier));
    put(dict, "kernel_release", text(report.kernel_release));
    put(dict, "wsl", py::bool_(report.wsl));
    put(dict, "limits", limits_dict(inventory.limits, report.adapters));
    py::dict process = answer_dict(inventory.process, report.adapters, 6);
    put(process, "lowered_by", lowered_by_dict(inventory.lowered_by));
    put(process, "chosen_gpu", int_or_none(inventory.process.gpu));
    put(dict, "effective", process);
    put(dict, "gpus", gpus_list(inventory.gpus));
    return dict;
}

}  // namespace

PYBIND11_MODULE(_inventory, m) {
    m.doc() = "Everything one probe of the machine saw, and how the rules used it";
    m.def("inventory", &inventory,
          "Probe the machine once; return its tier, reason and facts with its available and "
          "installed memory and its CPU, every adapter seen, the GPU library's answer, the steps of "
          "the rules, what the next tier needs, this process's memory and CPU limits, the memory it "
          "can still take and the adapters it can open, the tier it can use within them, and every GPU.");
    // The tier names from the rules' own enumeration, weakest first.
    py::tuple tiers(static_cast<std::size_t>(Kelvo::Rig) + 1);
    for (std::int32_t tier = 0; tier <= static_cast<std::int32_t>(Kelvo::Rig); ++tier) {
        tiers[static_cast<std::size_t>(tier)] = py::str(kelvo_name(static_cast<Kelvo>(tier)));
    }
    m.attr("TIERS") = tiers;
    // The tables the probes read by, for the types and the tests to hold to: the
    // instruction sets that features reports (x86's, then Arm's, in that order),
    // where the PCI id database is looked for (in the order tried), and the
    // variables with which the compute frameworks hide GPUs.
    m.attr("CPU_FEATURES") = words_tuple(x86_feature_words, arm_feature_words);
    m.attr("PCI_IDS_PATHS") = words_tuple(pci_ids_paths);
    m.attr("GPU_VISIBILITY_VARIABLES") = words_tuple(gpu_visibility_variable_names);
    m.attr("__version__") = KELVO_VERSION;
}
