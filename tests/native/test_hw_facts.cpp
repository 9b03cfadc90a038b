/*
 * Checks how machine descriptions become HwFacts. The Driver fixture writes a four-processor
 * cpuinfo text, builds a machine tree from a fixture sys directory and a library path, and reads
 * it with fill_hw_facts_from, optionally into a ProbeReport. The UsableCase table drives
 * with_usable_gpus, which picks a candidate with usable_gpu_choice and rebuilds the facts with
 * with_gpu_of, so only the GPU fields may change. The last tests check kernel release strings with
 * is_wsl_release and run detect_hw_facts on the host itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/drm_scan.hpp"
#include "probe/hw_facts.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/drm_tree.hpp"
#include "tests/native/machine_tree.hpp"
#include "tests/native/rig_facts.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

// The facts with the GPU of the usable candidates, as the inventory makes them.
HwFacts with_usable_gpus(const HwFacts& machine, const std::vector<GpuCandidate>& candidates,
                         const std::vector<bool>& usable) {
    // When no candidate is usable, chosen is empty and a null pointer goes to with_gpu_of; the
    // none_usable case shows this yields GpuKind::None with 0 VRAM.
    const std::optional<std::size_t> chosen = usable_gpu_choice(candidates, usable);
    return with_gpu_of(machine, chosen ? &candidates[*chosen] : nullptr);
}

namespace fs = std::filesystem;

// Fixture machine directories such as container and nvidia-desktop are read from the source tree,
// so KELVO_SOURCE_DIR must be defined when this file is built.
const fs::path fixtures = fs::path(KELVO_SOURCE_DIR) / "tests" / "fixtures" / "sys";

// The driver over fixture sources: a cpuinfo text, a DRM tree, a library.
class Driver : public testing::Test {
protected:
    // Each test gets its own cpuinfo file and tree root; TearDown removes both.
    fs::path cpuinfo = temp_path("driver");
    fs::path root = temp_path("driver-root");
    void SetUp() override {
        // Four processors share physical id 0 with core ids 0, 0, 1, 1: two distinct cores and
        // four processors, which is why the container test expects physical_cores 2 and
        // logical_threads 4.
        write_file(cpuinfo,
                   "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: 0\n\n"
                   "processor: 2\nphysical id: 0\ncore id: 1\n\nprocessor: 3\nphysical id: 0\ncore id: 1\n");
        ::setenv("KELVO_STANDIN_DEVICES", "8589934592", 1);
    }
    // setenv changes the whole process, so the variable is unset here and does not reach later
    // tests such as DetectHwFacts.
    void TearDown() override {
        fs::remove(cpuinfo);
        fs::remove_all(root);
        ::unsetenv("KELVO_STANDIN_DEVICES");
    }
    // Passing a library path that does not exist lets a test see what the facts become when the
    // library cannot be loaded.
    HwFacts run(const char* machine, const char* library = KELVO_NVML_FULL) const {
        return fill_hw_facts_from(machine_tree(root, cpuinfo, fixtures / machine, {}, library));
    }
};

// With the container fixture the GPU fields keep their empty values while the CPU counts still
// come from the cpuinfo text.
TEST_F(Driver, NoDrmDirectoryLeavesGpuDefaults) {
    const HwFacts facts = run("container");
    EXPECT_GT(facts.ram_bytes, 0u);
    EXPECT_EQ(facts.physical_cores, 2);
    EXPECT_EQ(facts.logical_threads, 4);
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::None));
    EXPECT_EQ(facts.vram_bytes, 0u);
    EXPECT_FALSE(facts.has_discrete_gpu);
    EXPECT_FALSE(facts.is_intel_arc);
    EXPECT_FALSE(facts.is_apple_silicon);
}

TEST_F(Driver, NvidiaGetsTheLibrarysMemory) {
    const HwFacts facts = run("nvidia-desktop");
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Discrete));
    EXPECT_TRUE(facts.has_discrete_gpu);
    // This VRAM figure comes from the library given to run, not from the DRM tree.
    EXPECT_EQ(facts.vram_bytes, 8ULL << 30);
}

TEST_F(Driver, NvidiaWithoutLibraryIsDiscreteWithoutMemory) {
    // Without the library the card is still classed as discrete from the DRM tree, but nothing
    // supplies its memory, so vram_bytes stays 0.
    const HwFacts facts = run("nvidia-desktop", "/nonexistent/libnvidia-ml.so.1");
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Discrete));
    EXPECT_TRUE(facts.has_discrete_gpu);
    EXPECT_EQ(facts.vram_bytes, 0u);
}

// An Arc card counts as Integrated, sets is_intel_arc and leaves has_discrete_gpu false with no
// VRAM.
TEST_F(Driver, IntelArcIsIntegratedWithTheMark) {
    const HwFacts facts = run("intel-arc");
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Integrated));
    EXPECT_TRUE(facts.is_intel_arc);
    EXPECT_FALSE(facts.has_discrete_gpu);
    EXPECT_EQ(facts.vram_bytes, 0u);
}

TEST_F(Driver, UnknownVendorIsIntegrated) {
    const HwFacts facts = run("unknown-vendor");
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Integrated));
    EXPECT_FALSE(facts.is_intel_arc);
}

// The cpuinfo path points below a path that does not exist; physical_cores then reads 0, while
// logical_threads still gets a count of at least 1.
TEST_F(Driver, MissingCpuinfoFallsBackToHardwareConcurrency) {
    const HwFacts facts = fill_hw_facts_from(
        machine_tree(root, cpuinfo / "absent", fixtures / "container", {}, KELVO_NVML_FULL));
    EXPECT_EQ(facts.physical_cores, 0);
    EXPECT_GE(facts.logical_threads, 1);
}

// The report's cards go by number, whatever the listing order; each keeps the
// score of its own candidate, and the one chosen is the one the facts describe.
TEST_F(DrmTree, DriverReportChoosesTheBestCardWhereverItIsListed) {
    // The cards are added as card10, card2, card1, and the report must list them as card1, card2,
    // card10: sorted by number, where a string sort would put card10 between card1 and card2.
    add_card("card10",
             {{"vendor", "0x1002\n"}, {"device", "0x744c\n"}, {"mem_info_vram_total", "17163091968\n"}});
    add_card("card2", {{"vendor", "0x8086\n"}, {"device", "0x56a0\n"}});
    add_card("card1", {{"vendor", "0x1af4\n"}, {"device", "0x1050\n"}});
    ProbeReport report;
    const fs::path root = temp_path("drm-root");
    // The cpuinfo path does not exist because only the GPU part of the facts and the report is
    // checked here.
    const HwFacts facts =
        fill_hw_facts_from(machine_tree(root, "/nonexistent/cpuinfo", dir, {}, KELVO_NVML_FULL), &report);
    fs::remove_all(root);
    // This equals card10's mem_info_vram_total, so the facts describe card10.
    EXPECT_EQ(facts.vram_bytes, 17163091968u);
    ASSERT_EQ(report.adapters.size(), 3u);
    const std::vector<std::string> names = {report.adapters[0].name, report.adapters[1].name,
                                            report.adapters[2].name};
    EXPECT_EQ(names, (std::vector<std::string>{"card1", "card2", "card10"}));
    // The tree is scanned again here; each card.candidate must index this scan, and .at() throws
    // if an index is out of range.
    const std::vector<GpuCandidate> candidates = scan_drm_gpus_in(drm);
    for (const AdapterReport& card : report.adapters) {
        SCOPED_TRACE(card.name);
        ASSERT_TRUE(card.candidate);
        EXPECT_EQ(card.vendor_id, candidates.at(*card.candidate).vendor_id);
        EXPECT_EQ(card.score, gpu_score(candidates.at(*card.candidate)));
        // Exactly one adapter is marked chosen, and it is the card whose memory the facts carry.
        EXPECT_EQ(card.chosen, card.name == "card10");
    }
}

TEST_F(Driver, ReportKeepsTheCandidatesWithTheLibrarysMemory) {
    ProbeReport report;
    const HwFacts facts = fill_hw_facts_from(
        machine_tree(root, cpuinfo, fixtures / "hybrid-laptop", {}, KELVO_NVML_FULL), &report);
    // The hybrid-laptop fixture yields two candidates; the loop finds the one whose vendor_id is
    // pci_vendor_nvidia without assuming its position.
    ASSERT_EQ(report.candidates.size(), 2u);
    std::size_t nvidia = 0;
    for (std::size_t i = 0; i < report.candidates.size(); ++i) {
        if (report.candidates[i].vendor_id == pci_vendor_nvidia) nvidia = i;
    }
    EXPECT_EQ(report.candidates[nvidia].vram_bytes, 8ULL << 30);
    EXPECT_TRUE(report.candidates[nvidia].is_discrete);
    // All usable: the machine's own answer.
    const HwFacts same = with_usable_gpus(facts, report.candidates, {true, true});
    EXPECT_EQ(same.gpu_kind, facts.gpu_kind);
    EXPECT_EQ(same.vram_bytes, facts.vram_bytes);
}

// Builds a candidate for the choice tests; device_id is fixed because no case here depends on it.
GpuCandidate gpu(std::uint64_t vendor, bool discrete, std::uint64_t vram, bool arc = false) {
    GpuCandidate candidate;
    candidate.vendor_id = vendor;
    candidate.device_id = 0x1234;
    candidate.is_discrete = discrete;
    candidate.vram_bytes = vram;
    candidate.is_arc = arc;
    return candidate;
}

constexpr std::uint64_t gib = 1ULL << 30;

// The GPU facts of the usable cards, chosen as the driver chooses.
struct UsableCase {
    const char* name;
    std::vector<GpuCandidate> candidates;
    // usable may be shorter than candidates; the candidates_past_the_mask case shows that entries
    // beyond its end count as usable.
    std::vector<bool> usable;
    GpuKind kind;
    std::uint64_t vram;
    bool arc;
    std::optional<std::size_t> chosen;  // the candidate whose facts they are
};

// In the_next_best_of_several the 24 GiB card is masked, so index 0 (16 GiB) beats index 2 (8
// GiB). In the tie case index 0 is masked, and of the two tied usable cards, index 1 (8 GiB) wins
// over index 2 (12 GiB).
const std::vector<UsableCase> usable_cases = {
    {"all_usable_is_the_machines_choice",
     {gpu(pci_vendor_intel, false, 0), gpu(pci_vendor_nvidia, true, 6 * gib)},
     {true, true},
     GpuKind::Discrete,
     6 * gib,
     false,
     1},
    {"the_discrete_card_hidden_leaves_the_igpu",
     {gpu(pci_vendor_intel, false, 0, true), gpu(pci_vendor_nvidia, true, 6 * gib)},
     {true, false},
     GpuKind::Integrated,
     0,
     true,
     0},
    {"none_usable_is_a_machine_without_a_card",
     {gpu(pci_vendor_amd, true, 16 * gib)},
     {false},
     GpuKind::None,
     0,
     false,
     std::nullopt},
    {"the_next_best_of_several",
     {gpu(pci_vendor_amd, true, 16 * gib), gpu(pci_vendor_nvidia, true, 24 * gib),
      gpu(pci_vendor_amd, true, 8 * gib)},
     {true, false, true},
     GpuKind::Discrete,
     16 * gib,
     false,
     0},
    {"a_tie_goes_to_the_first_usable_in_listing_order",
     // The score caps the memory below 1 GB: these three tie.
     {gpu(pci_vendor_amd, true, 16 * gib), gpu(pci_vendor_amd, true, 8 * gib),
      gpu(pci_vendor_amd, true, 12 * gib)},
     {false, true, true},
     GpuKind::Discrete,
     8 * gib,
     false,
     1},
    {"candidates_past_the_mask_are_usable",
     {gpu(pci_vendor_intel, false, 0), gpu(pci_vendor_amd, true, 16 * gib)},
     {true},
     GpuKind::Discrete,
     16 * gib,
     false,
     1},
    {"no_candidates", {}, {}, GpuKind::None, 0, false, std::nullopt},
};

class UsableGpus : public testing::TestWithParam<UsableCase> {};

TEST_P(UsableGpus, SameChoiceOverTheUsableCards) {
    const UsableCase& c = GetParam();
    // The machine's own GPU facts, which the usable cards' replace.
    HwFacts machine = rig_facts();
    // Starting from true shows the flag is replaced, not kept: every case that expects arc false
    // proves it was overwritten.
    machine.is_intel_arc = true;
    const HwFacts facts = with_usable_gpus(machine, c.candidates, c.usable);
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(c.kind));
    EXPECT_EQ(facts.has_discrete_gpu, c.kind == GpuKind::Discrete);
    EXPECT_EQ(facts.vram_bytes, c.vram);
    EXPECT_EQ(facts.is_intel_arc, c.arc);
    // Fields outside the GPU are copied from the machine unchanged.
    EXPECT_EQ(facts.ram_bytes, machine.ram_bytes);
    EXPECT_EQ(facts.physical_cores, machine.physical_cores);
    EXPECT_EQ(facts.logical_threads, machine.logical_threads);
    EXPECT_FALSE(facts.is_apple_silicon);
    // The chosen index is checked as well as the facts built from it.
    EXPECT_EQ(usable_gpu_choice(c.candidates, c.usable), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(Driver, UsableGpus, testing::ValuesIn(usable_cases), CaseName());

TEST(KernelRelease, WslKernelsNameThemselves) {
    // The marker is found whatever its case, as the three spellings show; a truncated marker, an
    // ordinary distribution kernel, a cloud kernel and an empty string are all rejected.
    EXPECT_TRUE(is_wsl_release("5.15.153.1-microsoft-standard-WSL2"));
    EXPECT_TRUE(is_wsl_release("4.4.0-19041-Microsoft"));  // WSL 1
    EXPECT_TRUE(is_wsl_release("6.6.36.3-MICROSOFT-standard-WSL2+"));
    EXPECT_FALSE(is_wsl_release("6.1.0-18-amd64"));
    EXPECT_FALSE(is_wsl_release("5.15.0-1057-azure"));  // Microsoft's cloud, not WSL
    EXPECT_FALSE(is_wsl_release("microsof"));
    EXPECT_FALSE(is_wsl_release(""));
}

// Runs on whatever host runs the tests, so it checks only what holds on any machine, such as
// has_discrete_gpu matching a Discrete gpu_kind.
TEST(DetectHwFacts, ThisMachine) {
    const HwFacts facts = detect_hw_facts();
    EXPECT_GT(facts.ram_bytes, 0u);
    EXPECT_GE(facts.logical_threads, 1);
    EXPECT_FALSE(facts.is_apple_silicon);
    EXPECT_EQ(facts.has_discrete_gpu, facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Discrete));
}

}  // namespace
