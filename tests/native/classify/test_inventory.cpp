#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "classify/inventory.hpp"
#include "tests/native/cgroup_tree.hpp"
#include "tests/native/drm_tree.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// One machine in a tree, as the inventory reads it: the cpuinfo text, the
// cgroup files, the DRM cards, and nothing at all under /dev.
class InventoryTree : public DrmTree {
protected:
    void SetUp() override {
        DrmTree::SetUp();
        put("/proc/cpuinfo",  // two cores of two threads
            "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: 0\n\n"
            "processor: 2\nphysical id: 0\ncore id: 1\n\nprocessor: 3\nphysical id: 0\ncore id: 1\n");
        put("/proc/meminfo", "MemTotal: 8000000 kB\nMemAvailable: 6291456 kB\n");
        put("/proc/self/mountinfo", v2_mount);
        put("/proc/self/cgroup", "0::/app\n");
        put("/sys/fs/cgroup/app/memory.max", "2147483648\n");
        ::setenv("KELVO_STANDIN_DEVICES", "25769803776", 1);  // one device of 24 GiB
    }
    void TearDown() override {
        ::unsetenv("KELVO_STANDIN_DEVICES");
        DrmTree::TearDown();
    }
    // An NVIDIA card that the GPU library gives 24 GiB, and an AMD card of 16 GiB,
    // moved with their PCI functions under sys/ (DrmTree makes them at the top).
    void two_cards() {
        add_card("card0", {{"vendor", "0x10de\n"}, {"device", "0x2684\n"}});
        add_card("card1",
                 {{"vendor", "0x1002\n"}, {"device", "0x744c\n"}, {"mem_info_vram_total", "17179869184\n"}});
        fs::rename(dir / "class", dir / "sys" / "class");
        fs::rename(dir / "devices", dir / "sys" / "devices");
    }
    // affinity: the CPUs of the mask, "0-1" for the first two.
    Inventory probe(const GpuVisibilityVariables& variables, const std::string& affinity = "0-1") const {
        MachineRoot root;
        root.tree = dir.native();
        root.gpu_library = KELVO_NVML_FULL;
        return probe_inventory_from(root, variables, parse_cpu_list(affinity));
    }
};

TEST_F(InventoryTree, MachineAndProcessAnswersWithTheirCards) {
    two_cards();
    GpuVisibilityVariables hidden;
    hidden.cuda_visible_devices = "-1";
    const Inventory inventory = probe(hidden);

    ASSERT_EQ(inventory.report.adapters.size(), 2u);
    // The machine's answer has the library's 24 GiB card; its steps are the rules' own.
    ASSERT_TRUE(inventory.machine.adapter);
    EXPECT_EQ(inventory.report.adapters[*inventory.machine.adapter].name, "card0");
    EXPECT_EQ(inventory.machine.facts.vram_bytes, 24 * gib);
    EXPECT_EQ(inventory.machine.facts.physical_cores, 2);
    EXPECT_EQ(inventory.machine.facts.logical_threads, 4);
    EXPECT_EQ(inventory.machine.result.reason, classify_kelvo(inventory.machine.facts).reason);
    EXPECT_EQ(join_reason(inventory.machine.steps), inventory.machine.result.reason);
    EXPECT_EQ(inventory.next_tier.tier,
              next_kelvo_tier(inventory.machine.facts, inventory.machine.steps).tier);

    // The variable hides the NVIDIA card: this process's answer has the AMD card's.
    const AdapterReport& nvidia = inventory.report.adapters[0];
    ASSERT_TRUE(nvidia.access);
    EXPECT_FALSE(nvidia.access->usable);
    EXPECT_EQ(nvidia.access->why_code, UnusableWhy::HiddenByVariable);
    ASSERT_TRUE(inventory.process.adapter);
    EXPECT_EQ(inventory.report.adapters[*inventory.process.adapter].name, "card1");
    EXPECT_EQ(inventory.process.facts.vram_bytes, 16 * gib);
    EXPECT_EQ(inventory.lowered_by.gpu, LoweredBy::AdapterAccess);

    // The group's limit and the affinity lower the rest.
    EXPECT_EQ(inventory.limits.memory_bytes, 2 * gib);
    EXPECT_EQ(inventory.limits.memory_source, "/sys/fs/cgroup/app/memory.max");
    EXPECT_EQ(inventory.limits.machine_memory_available.bytes, 6 * gib);
    EXPECT_EQ(inventory.process.facts.ram_bytes, 2 * gib);
    EXPECT_EQ(inventory.lowered_by.ram_bytes, LoweredBy::MemoryLimit);
    EXPECT_EQ(inventory.process.facts.logical_threads, 2);
    EXPECT_EQ(inventory.lowered_by.logical_threads, LoweredBy::CpuAffinity);
    EXPECT_EQ(inventory.process.result.reason, classify_kelvo(inventory.process.facts).reason);
    EXPECT_EQ(inventory.installed_memory.bytes, std::nullopt);
}

TEST_F(InventoryTree, EveryCardUsableGivesTheMachinesCard) {
    two_cards();
    const Inventory inventory = probe({}, "0-63");
    EXPECT_EQ(inventory.process.adapter, inventory.machine.adapter);
    EXPECT_EQ(inventory.lowered_by.gpu, LoweredBy::None);
    EXPECT_EQ(inventory.lowered_by.logical_threads, LoweredBy::None);
    EXPECT_EQ(inventory.process.facts.vram_bytes, inventory.machine.facts.vram_bytes);
}

TEST_F(InventoryTree, NoCardsNoAnswerCard) {
    const Inventory inventory = probe({});
    EXPECT_TRUE(inventory.report.adapters.empty());
    EXPECT_FALSE(inventory.machine.adapter);
    EXPECT_FALSE(inventory.process.adapter);
    EXPECT_EQ(inventory.report.gpu_library.status, GpuLibraryStatus::NotNeeded);
    EXPECT_EQ(inventory.machine.facts.physical_cores, 2);
}

}  // namespace
