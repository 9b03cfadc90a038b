#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "probe/drm_scan.hpp"
#include "probe/hw_facts.hpp"
#include "tests/native/drm_tree.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(KELVO_SOURCE_DIR) / "tests" / "fixtures" / "sys";

// The driver over fixture sources: a cpuinfo text, a DRM tree, a library.
class Driver : public testing::Test {
protected:
    fs::path cpuinfo = fs::temp_directory_path() / ("kelvo-driver-" + std::to_string(::getpid()));
    void SetUp() override {
        std::ofstream(cpuinfo)
            << "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: 0\n\n"
               "processor: 2\nphysical id: 0\ncore id: 1\n\nprocessor: 3\nphysical id: 0\ncore id: 1\n";
        ::setenv("KELVO_STANDIN_DEVICES", "8589934592", 1);
    }
    void TearDown() override {
        fs::remove(cpuinfo);
        ::unsetenv("KELVO_STANDIN_DEVICES");
    }
    HwFacts run(const char* machine, const char* library = KELVO_NVML_FULL) const {
        return fill_hw_facts_from({cpuinfo, fixtures / machine / "class" / "drm", library});
    }
};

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
    EXPECT_EQ(facts.vram_bytes, 8ULL << 30);
}

TEST_F(Driver, NvidiaWithoutLibraryIsDiscreteWithoutMemory) {
    const HwFacts facts = run("nvidia-desktop", "/nonexistent/libnvidia-ml.so.1");
    EXPECT_EQ(facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Discrete));
    EXPECT_TRUE(facts.has_discrete_gpu);
    EXPECT_EQ(facts.vram_bytes, 0u);
}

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

TEST_F(Driver, MissingCpuinfoFallsBackToHardwareConcurrency) {
    const HwFacts facts =
        fill_hw_facts_from({cpuinfo / "absent", fixtures / "container" / "class" / "drm", KELVO_NVML_FULL});
    EXPECT_EQ(facts.physical_cores, 0);
    EXPECT_GE(facts.logical_threads, 1);
}

// The report's cards go by number, whatever the listing order; each keeps the
// score of its own candidate, and the one chosen is the one the facts describe.
TEST_F(DrmTree, DriverReportChoosesTheBestCardWhereverItIsListed) {
    add_card("card10",
             {{"vendor", "0x1002\n"}, {"device", "0x744c\n"}, {"mem_info_vram_total", "17163091968\n"}});
    add_card("card2", {{"vendor", "0x8086\n"}, {"device", "0x56a0\n"}});
    add_card("card1", {{"vendor", "0x1af4\n"}, {"device", "0x1050\n"}});
    ProbeReport report;
    const HwFacts facts = fill_hw_facts_from({"/nonexistent/cpuinfo", drm, KELVO_NVML_FULL}, &report);
    EXPECT_EQ(facts.vram_bytes, 17163091968u);
    ASSERT_EQ(report.adapters.size(), 3u);
    const std::vector<std::string> names = {report.adapters[0].name, report.adapters[1].name,
                                            report.adapters[2].name};
    EXPECT_EQ(names, (std::vector<std::string>{"card1", "card2", "card10"}));
    const std::vector<GpuCandidate> candidates = scan_drm_gpus_in(drm);
    for (const AdapterReport& card : report.adapters) {
        SCOPED_TRACE(card.name);
        ASSERT_TRUE(card.candidate);
        EXPECT_EQ(card.vendor_id, candidates.at(*card.candidate).vendor_id);
        EXPECT_EQ(card.score, gpu_score(candidates.at(*card.candidate)));
        EXPECT_EQ(card.chosen, card.name == "card10");
    }
}

TEST(DetectHwFacts, ThisMachine) {
    const HwFacts facts = detect_hw_facts();
    EXPECT_GT(facts.ram_bytes, 0u);
    EXPECT_GE(facts.logical_threads, 1);
    EXPECT_FALSE(facts.is_apple_silicon);
    EXPECT_EQ(facts.has_discrete_gpu, facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Discrete));
}

}  // namespace
