/*
 * Turns one parsed /proc/cpuinfo report into a CpuAnswer, taking vendor, model, x86-64 level,
 * features and hypervisor from the report. probe_cpu_answer reads core kinds under a sysfs-shaped
 * tree only when one is given, using the parts cpu_parts_of collects, and hands them to
 * cpu_answer_of.
 */
#include "probe/cpu_answer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "probe/cpu_features.hpp"

std::vector<CpuPart> cpu_parts_of(const CpuReport& report) {
    std::vector<CpuPart> parts;
    parts.reserve(report.processors.size());
    for (const CpuProcessorReport& processor : report.processors) {
        // A processor line without a number keeps its place with -1.
        parts.push_back({processor.processor.value_or(-1), processor.implementer, processor.part});
    }
    return parts;
}

CpuAnswer cpu_answer_of(const CpuReport& report, std::vector<CoreKind> core_kinds) {
    CpuAnswer answer;
    // Empty text counts as absent, so cpu_vendor passes over an empty vendor id to the first
    // processor's implementer.
    const auto named = [](const std::string& text) {
        return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
    };
    answer.vendor =
        cpu_vendor(named(report.vendor),
                   report.processors.empty() ? std::nullopt : named(report.processors.front().implementer));
    if (!report.model_name.empty()) answer.model = report.model_name;
    const std::uint64_t x86_flags = words_present(x86_flag_words, report.flags);
    answer.isa_level = x86_isa_level_of(x86_flags);
    // A text holds the one or the other; were it to hold both, x86's come first.
    answer.features = x86_features_of(x86_flags);
    const std::uint64_t arm_features = words_present(arm_feature_words, report.features);
    for (std::size_t i = 0; i < arm_feature_words.size(); ++i) {
        // Bit i of the mask stands for arm_feature_words[i], so the features keep the table's
        // order.
        if ((arm_features >> i) & 1) answer.features.emplace_back(arm_feature_words[i]);
    }
    answer.core_kinds = std::move(core_kinds);
    // Without a flags line the hypervisor stays at its default.
    if (report.flags_seen) answer.hypervisor = report.hypervisor;
    return answer;
}

CpuAnswer probe_cpu_answer(const CpuReport& report, const char* sys) {
    std::vector<CoreKind> kinds;
    if (sys != nullptr) kinds = probe_core_kinds_in(sys, cpu_parts_of(report));
    return cpu_answer_of(report, std::move(kinds));
}
