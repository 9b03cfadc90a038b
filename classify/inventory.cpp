#include "classify/inventory.hpp"

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/cpu/process_cpus.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/limits/process_limits.hpp"

namespace {

// The rules over one record of facts, and the card and GPU it holds the GPU facts of.
Answer answer_of(const HwFacts& facts, std::optional<std::size_t> adapter, std::optional<std::size_t> gpu) {
    Answer answer;
    answer.gpu = gpu;
    answer.facts = facts;
    answer.steps = classify_kelvo_steps(facts);
    answer.result = classification_of(answer.steps);
    answer.adapter = adapter;
    return answer;
}

std::optional<std::size_t> chosen_adapter(const std::vector<AdapterReport>& adapters) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i].chosen) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> gpu_of_adapter(const std::vector<GpuRecord>& gpus,
                                          std::optional<std::size_t> adapter) {
    if (!adapter) return std::nullopt;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        if (gpus[i].adapter == adapter) return i;
    }
    return std::nullopt;
}

// The candidates of the process's choice, each with the GPU it stands for and
// whether this process can use it: the scan's in its listing order (the
// order the machine's ties follow), an NVIDIA card the GPU library matched
// with its own memory in place of the largest; then every GPU outside the
// DRM class, in the order of gpus.
struct ProcessChoice {
    std::vector<GpuCandidate> candidates;
    std::vector<std::optional<std::size_t>> gpu;
    std::vector<bool> usable;
};

ProcessChoice process_choice(const ProbeReport& report, const std::vector<GpuRecord>& gpus) {
    ProcessChoice choice;
    choice.candidates = report.candidates;
    choice.gpu.assign(choice.candidates.size(), std::nullopt);
    choice.usable.assign(choice.candidates.size(), true);
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const GpuRecord& gpu = gpus[i];
        if (gpu.adapter) {
            const std::optional<std::size_t> at = report.adapters[*gpu.adapter].candidate;
            if (!at || *at >= choice.candidates.size()) continue;
            GpuCandidate& candidate = choice.candidates[*at];
            if (candidate.vendor_id == pci_vendor_nvidia && gpu.library_index) {
                candidate.vram_bytes = gpu.memory_total_bytes.value_or(0);
            }
            choice.gpu[*at] = i;
            choice.usable[*at] = gpu.access.usable;
            continue;
        }
        GpuCandidate candidate;
        candidate.vendor_id = gpu.vendor_id.value_or(0);
        candidate.device_id = gpu.device_id.value_or(0);
        candidate.is_discrete = gpu.discrete;
        candidate.vram_bytes = gpu.memory_total_bytes.value_or(0);
        choice.candidates.push_back(candidate);
        choice.gpu.emplace_back(i);
        choice.usable.push_back(gpu.access.usable);
    }
    return choice;
}

}  // namespace

Inventory probe_inventory_from(const MachineRoot& root, const GpuVisibilityVariables& variables,
                               const std::optional<std::vector<CpuRange>>& affinity) {
    Inventory inventory;
    ProbeReport& report = inventory.report;
    const HwFacts facts = fill_hw_facts_from(root, &report);
    set_usable_cpus(report.cpu_answer, affinity);
    // The limits count the affinity's cores and kinds from what the driver read.
    const KnownCpus known{report.cpu, report.cpu_answer.core_kinds};
    inventory.limits = probe_process_limits_within(root, affinity, &known);
    probe_adapters_access_from(report.adapters, root, variables);
    inventory.gpus = assemble_gpus(
        {report.adapters, report.gpu_library, report.nvidia_driver_gpus, report.wsl, report.dxg}, root,
        variables);
    apply_visibility_variables(inventory.gpus, report.adapters, variables);
    inventory.installed_memory = probe_installed_memory(root);

    const std::optional<std::size_t> machine_card = chosen_adapter(report.adapters);
    inventory.machine = answer_of(facts, machine_card, gpu_of_adapter(inventory.gpus, machine_card));
    inventory.next_tier = next_kelvo_tier(facts, inventory.machine.steps);
    // The machine's facts with the GPU of the GPUs this process can use, and
    // with that of the same choice over every GPU, against which the GPU
    // facts count as lowered.
    const ProcessChoice choice = process_choice(report, inventory.gpus);
    const std::optional<std::size_t> usable_choice = usable_gpu_choice(choice.candidates, choice.usable);
    const std::optional<std::size_t> every_choice =
        usable_gpu_choice(choice.candidates, std::vector<bool>(choice.candidates.size(), true));
    const HwFacts usable = with_gpu_of(facts, usable_choice ? &choice.candidates[*usable_choice] : nullptr);
    const HwFacts every = with_gpu_of(facts, every_choice ? &choice.candidates[*every_choice] : nullptr);
    const LimitedFacts effective = limit_process_facts(every, usable, inventory.limits);
    const std::optional<std::size_t> process_gpu = usable_choice ? choice.gpu[*usable_choice] : std::nullopt;
    inventory.process = answer_of(
        effective.facts, process_gpu ? inventory.gpus[*process_gpu].adapter : std::nullopt, process_gpu);
    inventory.lowered_by = effective.lowered_by;
    return inventory;
}

Inventory probe_inventory() {
    return probe_inventory_from(MachineRoot{}, read_gpu_visibility_variables(), process_affinity());
}
