/*
 * Turns a parsed cpuinfo report into the CpuAnswer a program picks its build and threads by.
 * probe_cpu_answer turns each processor block into a CpuPart, finds the core kinds under sys (or,
 * without sys, only names a single-part machine) and passes them to cpu_answer_of. It then reads
 * the NUMA nodes. cpu_answer_of derives the vendor, the model, the x86-64 level or the reason it
 * is missing, and one feature list. The CPUs each kind and node may use are filled in later by
 * set_usable_cpus.
 */
#include "probe/cpu/cpu_answer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "probe/cpu/cpu_features.hpp"
#include "probe/cpu/process_cpus.hpp"

std::vector<CpuPart> cpu_parts_of(const CpuReport& report) {
    std::vector<CpuPart> parts;
    parts.reserve(report.processors.size());
    for (const CpuProcessorReport& processor : report.processors) {
        // A block without a processor number becomes -1, which makes the core-kind grouping give
        // no kinds.
        parts.push_back({processor.processor.value_or(-1), processor.implementer, processor.part});
    }
    return parts;
}

CpuAnswer cpu_answer_of(const CpuReport& report, std::string_view kernel_machine, CoreKinds core_kinds) {
    CpuAnswer answer;
    // An empty text counts as unknown, so cpu_vendor receives none rather than "".
    const auto named = [](const std::string& text) {
        return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
    };
    answer.vendor =
        cpu_vendor(named(report.vendor),
                   report.processors.empty() ? std::nullopt : named(report.processors.front().implementer));
    // A "model name" line wins; the Arm name of the strongest cores is used only when that line is
    // missing.
    answer.model = report.model_name.empty() ? std::move(core_kinds.strongest_model)
                                             : std::optional<std::string>(report.model_name);
    const std::uint64_t x86_flags = words_present(x86_flag_words, report.flags);
    answer.isa_level = x86_isa_level_of(x86_flags);
    // The level is the processor's; a program of that level runs only on an
    // x86-64 kernel. A 32-bit one shows "lm" all the same.
    if (!report.flags_seen) {
        answer.isa_level_absent = "no-flags";
    } else if (!answer.isa_level) {
        answer.isa_level_absent = "below-v1";
    } else if (report.fdiv_bug) {
        answer.isa_level_absent = "32-bit-kernel";
    } else if (kernel_machine != "x86_64") {
        answer.isa_level_absent = "other-machine";
    }
    // Once a reason is set the level is dropped, so isa_level and isa_level_absent are never both
    // set.
    if (answer.isa_level_absent != nullptr) answer.isa_level.reset();
    // A text holds the one or the other; were it to hold both, x86's come first.
    answer.features = x86_features_of(x86_flags);
    const std::uint64_t arm_features = words_present(arm_feature_words, report.features);
    for (std::size_t i = 0; i < arm_feature_words.size(); ++i) {
        // Bit i stands for arm_feature_words[i], so features follow the table's order, not the
        // report's.
        if ((arm_features >> i) & 1) answer.features.emplace_back(arm_feature_words[i]);
    }
    answer.core_kinds = std::move(core_kinds.kinds);
    // Without a flags line the hypervisor stays none, whatever the report holds.
    if (report.flags_seen) answer.hypervisor = report.hypervisor;
    return answer;
}

CpuAnswer probe_cpu_answer(const CpuReport& report, std::string_view kernel_machine, const char* sys) {
    const std::vector<CpuPart> parts = cpu_parts_of(report);
    // With a null sys no file is read, and arm_core_kinds without capacities can still name a
    // machine of one part.
    CoreKinds kinds = sys != nullptr ? probe_core_kinds_in(sys, parts) : arm_core_kinds(parts, {});
    CpuAnswer answer = cpu_answer_of(report, kernel_machine, std::move(kinds));
    if (sys != nullptr) answer.numa_nodes = probe_numa_nodes_in(sys);
    return answer;
}

void set_usable_cpus(CpuAnswer& answer, const std::optional<std::vector<CpuRange>>& affinity) {
    set_usable_cpus_of_kinds(answer.core_kinds, affinity);
    // The kinds and the nodes receive the same affinity, so both describe the same process mask.
    set_usable_cpus_of_nodes(answer.numa_nodes, affinity);
}
