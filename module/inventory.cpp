#include "classify/inventory.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// hashed again. Words are told apart by their address; the GIL guards the
// table (this module does not run without it).
py::handle word(const char* stored) {
    static auto* words = new std::unordered_map<const char*, PyObject*>();  // never freed, as the strs
    const auto found = words->find(stored);
    if (found != words->end()) return found->second;
    PyObject* made = PyUnicode_InternFromString(stored);
    if (made == nullptr) throw py::error_already_set();
    words->emplace(stored, made);
    return made;
}

// The same as a value.
py::object word_object(const char* stored) { return py::reinterpret_borrow<py::object>(word(stored)); }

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
        py::dict entry;
        entry[word("name")] = text(card.name);
        entry[word("pci_address")] = text_or_none(card.pci_address);
        entry[word("vendor_id")] = int_or_none(card.vendor_id);
        entry[word("device_id")] = int_or_none(card.device_id);
        entry[word("vendor")] = text_or_none(card.vendor_name);
        entry[word("device")] = text_or_none(card.device_name);
        entry[word("discrete")] = py::bool_(card.discrete);
        entry[word("vram_bytes")] = py::int_(card.vram_bytes);
        entry[word("shared_memory_bytes")] = int_or_none(card.shared_memory_bytes);
        entry[word("is_arc")] = py::bool_(card.is_arc);
        entry[word("score")] = int_or_none(card.score);
        entry[word("chosen")] = py::bool_(card.chosen);
        entry[word("skipped")] = text_or_none(card.skipped);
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
    dict[word("status")] = word_object(status_name(library.status));
    dict[word("outcome")] = word_object(gpu_library_outcome(library));
    dict[word("detail")] = text_or_none(library.detail);
    py::list devices;
    for (const GpuDeviceReport& device : library.devices) {
        py::dict entry;
        entry[word("index")] = py::int_(device.index);
        entry[word("total_bytes")] = int_or_none(device.total_bytes);
        entry[word("error")] = text_or_none(device.error);
        devices.append(entry);
    }
    dict[word("devices")] = devices;
    dict[word("vram_bytes")] = py::int_(library.vram_bytes);
    return dict;
}

py::object tier_or_none(const std::optional<Kelvo>& tier) {
    return tier ? py::object(word_object(kelvo_name(*tier))) : py::none();
}

py::list rules_list(const RuleSteps& steps) {
    py::list list;
    for (const RuleStep& step : steps) {
        py::dict entry;
        entry[word("rule")] = word_object(step.rule);
        entry[word("text")] = text(step.text);
        entry[word("tier")] = tier_or_none(step.tier);
        entry[word("fact")] = step.fact != nullptr ? word_object(step.fact) : py::none();
        entry[word("threshold")] = int_or_none(step.threshold);
        entry[word("passed")] = step.passed ? py::object(py::bool_(*step.passed)) : py::none();
        list.append(entry);
    }
    return list;
}

py::object next_tier_dict(const NextTier& next) {
    if (!next.tier) return py::none();
    py::dict dict;
    dict[word("tier")] = tier_or_none(next.tier);
    py::list needs;
    for (const std::string& need : next.needs) needs.append(text(need));
    dict[word("needs")] = needs;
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
    entry[word("device_node")] = text_or_none(access.device_node);
    entry[word("usable")] = py::bool_(access.usable);
    entry[word("why")] = text_or_none(access.why);
    entry[word("why_code")] = access.why_code ? word_object(unusable_why_name(*access.why_code)) : py::none();
    entry[word("node_group")] = text_or_none(access.group);
    const std::optional<HidingVariable>& hiding = access.hidden_by;
    entry[word("variable")] = hiding ? py::object(text(hiding->name)) : py::none();
    entry[word("variable_value")] = hiding ? py::object(text(hiding->value)) : py::none();
}

// The cards the scan kept, each with whether this process can use it.
py::list adapters_access_list(const std::vector<AdapterReport>& adapters) {
    py::list list;
    for (const AdapterReport& card : adapters) {
        if (!card.access) continue;
        py::dict entry;
        entry[word("name")] = text(card.name);
        put_access(entry, *card.access);
        list.append(entry);
    }
    return list;
}

// Every GPU, wherever it was seen, with what a launcher picks its build and offload by.
py::list gpus_list(const std::vector<GpuRecord>& gpus) {
    py::list list;
    for (const GpuRecord& gpu : gpus) {
        py::dict entry;
        entry[word("card")] = text_or_none(gpu.card);
        entry[word("pci_address")] = text_or_none(gpu.pci_address);
        entry[word("vendor_id")] = int_or_none(gpu.vendor_id);
        entry[word("device_id")] = int_or_none(gpu.device_id);
        entry[word("name")] = text_or_none(gpu.name);
        entry[word("discrete")] = py::bool_(gpu.discrete);
        entry[word("driver")] = text_or_none(gpu.driver);
        entry[word("driver_version")] = text_or_none(gpu.driver_version);
        entry[word("memory_total_bytes")] = int_or_none(gpu.memory_total_bytes);
        entry[word("memory_free_bytes")] = int_or_none(gpu.memory_free_bytes);
        entry[word("compute_capability")] = text_or_none(gpu.compute_capability);
        entry[word("gfx_target")] = text_or_none(gpu.gfx_target);
        entry[word("uuid")] = text_or_none(gpu.uuid);
        entry[word("library_index")] = int_or_none(gpu.library_index);
        entry[word("source")] = word_object(gpu_source_name(gpu.source));
        put_access(entry, gpu.access);
        list.append(entry);
    }
    return list;
}

py::dict limits_dict(const ProcessLimits& limits, const std::vector<AdapterReport>& adapters) {
    py::dict dict;
    dict[word("memory_bytes")] = int_or_none(limits.memory_bytes);
    dict[word("memory_source")] = text_or_none(limits.memory_source);
    dict[word("memory_available_bytes")] = int_or_none(limits.memory_available_bytes);
    dict[word("memory_available_source")] = text_or_none(limits.memory_available_source);
    dict[word("cpus")] = float_or_none(limits.cpus);
    dict[word("cpus_source")] = text_or_none(limits.cpus_source);
    dict[word("affinity_cpus")] = py::int_(limits.affinity_cpus);
    dict[word("usable_cpus")] = py::int_(limits.usable_cpus);
    dict[word("usable_cpus_from")] = usable_cpus_from_text(limits.usable_cpus_from);
    dict[word("adapters")] = adapters_access_list(adapters);
    dict[word("affinity_cpu_list")] = text_or_none(limits.affinity_cpu_list);
    dict[word("usable_cores")] = int_or_none(limits.usable_cores);
    dict[word("compute_threads")] = int_or_none(limits.compute_threads);
    dict[word("memory_high_bytes")] = int_or_none(limits.memory_high_bytes);
    dict[word("memory_high_source")] = text_or_none(limits.memory_high_source);
    return dict;
}

py::dict memory_dict(const MemoryFigure& available, const MemoryFigure& installed) {
    py::dict dict;
    dict[word("available_bytes")] = int_or_none(available.bytes);
    dict[word("available_source")] = text_or_none(available.source);
    dict[word("installed_bytes")] = int_or_none(installed.bytes);
    dict[word("installed_source")] = text_or_none(installed.source);
    return dict;
}

// The CPU a program picks its build and its threads by.
py::dict cpu_dict(const CpuAnswer& cpu) {
    py::dict dict;
    dict[word("vendor")] = text_or_none(cpu.vendor);
    dict[word("model")] = text_or_none(cpu.model);
    dict[word("isa_level")] = text_or_none(cpu.isa_level);
    py::list features;
    for (const std::string& feature : cpu.features) features.append(text(feature));
    dict[word("features")] = features;
    py::list kinds;
    for (const CoreKind& kind : cpu.core_kinds) {
        py::dict entry;
        entry[word("kind")] = word_object(kind.kind);
        entry[word("cpus")] = py::int_(kind.cpus);
        entry[word("cpu_list")] = text(kind.cpu_list);
        entry[word("model")] = text_or_none(kind.model);
        entry[word("usable_cpus")] = py::int_(kind.usable_cpus);
        entry[word("usable_cpu_list")] = text(kind.usable_cpu_list);
        kinds.append(entry);
    }
    dict[word("core_kinds")] = kinds;
    dict[word("hypervisor")] = cpu.hypervisor ? py::object(py::bool_(*cpu.hypervisor)) : py::none();
    dict[word("isa_level_absent")] = text_or_none(cpu.isa_level_absent);
    py::list nodes;
    for (const NumaNode& node : cpu.numa_nodes) {
        py::dict entry;
        entry[word("node")] = py::int_(node.node);
        entry[word("cpus")] = py::int_(node.cpus);
        entry[word("cpu_list")] = text(node.cpu_list);
        entry[word("memory_bytes")] = int_or_none(node.memory_bytes);
        entry[word("usable_cpus")] = py::int_(node.usable_cpus);
        entry[word("usable_cpu_list")] = text(node.usable_cpu_list);
        nodes.append(entry);
    }
    dict[word("numa_nodes")] = nodes;
    return dict;
}

// The tier and reason the rules gave for a record, the record, and the card whose facts it holds.
py::dict answer_dict(const Answer& answer, const std::vector<AdapterReport>& adapters) {
    py::dict dict;
    dict[word("tier")] = word_object(kelvo_name(answer.result.tier));
    dict[word("reason")] = text(answer.result.reason);
    dict[word("facts")] = facts_to_dict(answer.facts);
    dict[word("chosen_adapter")] =
        answer.adapter ? py::object(text(adapters[*answer.adapter].name)) : py::none();
    return dict;
}

py::dict lowered_by_dict(const LoweredFacts& lowered) {
    py::dict dict;
    dict[word("ram_bytes")] = text_or_none(lowered_by_name(lowered.ram_bytes));
    dict[word("logical_threads")] = text_or_none(lowered_by_name(lowered.logical_threads));
    dict[word("physical_cores")] = text_or_none(lowered_by_name(lowered.physical_cores));
    dict[word("gpu")] = text_or_none(lowered_by_name(lowered.gpu));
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
    py::dict dict = answer_dict(inventory.machine, report.adapters);
    dict[word("memory")] = memory_dict(inventory.limits.machine_memory_available, inventory.installed_memory);
    dict[word("cpu")] = cpu_dict(report.cpu_answer);
    dict[word("adapters")] = adapters_list(report.adapters);
    dict[word("gpu_library")] = gpu_library_dict(report.gpu_library);
    dict[word("rules")] = rules_list(inventory.machine.steps);
    dict[word("next_tier")] = next_tier_dict(inventory.next_tier);
    dict[word("kernel_release")] = text(report.kernel_release);
    dict[word("wsl")] = py::bool_(report.wsl);
    dict[word("limits")] = limits_dict(inventory.limits, report.adapters);
    py::dict process = answer_dict(inventory.process, report.adapters);
    process[word("lowered_by")] = lowered_by_dict(inventory.lowered_by);
    process[word("chosen_gpu")] = int_or_none(inventory.process.gpu);
    dict[word("effective")] = process;
    dict[word("gpus")] = gpus_list(inventory.gpus);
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
