#include "classify/inventory.hpp"

#include "probe/cpu/core_kinds.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/cpu/process_cpus.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/nvml_probe.hpp"
#include "probe/limits/process_limits.hpp"

namespace {

// The rules over one record of facts, and the card it holds the GPU facts of.
Answer answer_of(const HwFacts& facts, std::optional<std::size_t> adapter) {
    Answer answer;
    answer.facts = facts;
    answer.steps = classify_kelvo_steps(facts);
    answer.result = classification_of(answer.steps);
    answer.adapter = adapter;
    return answer;
}

// Where in the report the card that the candidate list holds at candidate is.
std::optional<std::size_t> adapter_of_candidate(const std::vector<AdapterReport>& adapters,
                                                std::optional<std::size_t> candidate) {
    if (!candidate) return std::nullopt;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i].candidate == candidate) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> chosen_adapter(const std::vector<AdapterReport>& adapters) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i].chosen) return i;
    }
    return std::nullopt;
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
    probe_adapters_access_from(report.adapters, root.path(drm_class_dir),
                               {root.path("/dev"), root.path("/proc")}, variables);
    inventory.installed_memory = probe_installed_memory(root);

    inventory.machine = answer_of(facts, chosen_adapter(report.adapters));
    inventory.next_tier = next_kelvo_tier(facts, inventory.machine.steps);
    // The machine's facts with the GPU of the cards this process can use.
    const std::optional<std::size_t> usable_choice =
        usable_gpu_choice(report.candidates, usable_candidates(report.candidates.size(), report.adapters));
    const HwFacts usable = with_gpu_of(facts, usable_choice ? &report.candidates[*usable_choice] : nullptr);
    const LimitedFacts effective = limit_process_facts(facts, usable, inventory.limits);
    inventory.process = answer_of(effective.facts, adapter_of_candidate(report.adapters, usable_choice));
    inventory.lowered_by = effective.lowered_by;
    return inventory;
}

Inventory probe_inventory() {
    return probe_inventory_from(MachineRoot{}, read_gpu_visibility_variables(), process_affinity());
}
