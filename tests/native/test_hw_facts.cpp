#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "probe/hw_facts.hpp"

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

TEST(DetectHwFacts, ThisMachine) {
    const HwFacts facts = detect_hw_facts();
    EXPECT_GT(facts.ram_bytes, 0u);
    EXPECT_GE(facts.logical_threads, 1);
    EXPECT_FALSE(facts.is_apple_silicon);
    EXPECT_EQ(facts.has_discrete_gpu, facts.gpu_kind == static_cast<std::int32_t>(GpuKind::Discrete));
}

}  // namespace
