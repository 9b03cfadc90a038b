#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>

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
        for (const char* name :
             {"KELVO_STANDIN_DEVICES", "KELVO_STANDIN_BUSIDS", "KELVO_STANDIN_DRIVER", "KELVO_STANDIN_UUIDS"})
            ::unsetenv(name);
        DrmTree::TearDown();
    }
    // A GPU that NVIDIA's driver lists with its minor, outside the DRM class:
    // its PCI function under sys/devices, linked from sys/bus/pci/devices and
    // bound to the driver.
    void nvidia_driver_gpu(const std::string& address, int minor) {
        const fs::path function = dir / "sys" / "devices" / "pci0000:00" / address;
        write_file(function / "vendor", "0x10de\n");
        write_file(function / "device", "0x2330\n");
        write_file(function / "class", "0x030200\n");
        fs::create_directories(dir / "sys" / "bus" / "pci" / "drivers" / "nvidia");
        fs::create_directory_symlink("../../../bus/pci/drivers/nvidia", function / "driver");
        fs::create_directories(dir / "sys" / "bus" / "pci" / "devices");
        fs::create_directory_symlink("../../../devices/pci0000:00/" + address,
                                     dir / "sys" / "bus" / "pci" / "devices" / address);
        put("/proc/driver/nvidia/gpus/" + address + "/information",
            "Model: \t\t NVIDIA H100\nDevice Minor: \t " + std::to_string(minor) + "\n");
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
    Inventory probe(const GpuVisibilityVariables& variables, const std::string& affinity = "0-1",
                    const char* library = KELVO_NVML_FULL) const {
        MachineRoot root;
        root.tree = dir.native();
        root.gpu_library = library;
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

// A server that loads nvidia.ko without nvidia-drm: no DRM card, two GPUs
// in the driver's listing, which the library answers for.
TEST_F(InventoryTree, GpusOutsideTheDrmClass) {
    nvidia_driver_gpu("0000:41:00.0", 1);
    nvidia_driver_gpu("0000:01:00.0", 0);
    put("/sys/module/nvidia/version", "550.54.14\n");
    ::setenv("KELVO_STANDIN_DEVICES", "25769803776,85899345920", 1);
    ::setenv("KELVO_STANDIN_UUIDS", "GPU-aaaa,GPU-bbbb", 1);
    for (const char* library : {KELVO_NVML_FULL, KELVO_NVML_BASIC}) {
        SCOPED_TRACE(library);
        // Bus ids where the library has the call; the index order otherwise.
        ::setenv("KELVO_STANDIN_BUSIDS", "00000000:01:00.0,00000000:41:00.0", 1);
        const Inventory inventory = probe({}, "0-1", library);
        const bool full = std::string(library) == KELVO_NVML_FULL;

        // The machine's answer is _kelvo's, which sees no card.
        EXPECT_TRUE(inventory.report.adapters.empty());
        EXPECT_EQ(inventory.machine.facts.gpu_kind, static_cast<std::int32_t>(GpuKind::None));
        EXPECT_EQ(inventory.report.gpu_library.status, GpuLibraryStatus::Ok);

        ASSERT_EQ(inventory.gpus.size(), 2u);
        const GpuRecord& first = inventory.gpus[0];
        EXPECT_EQ(first.source, GpuSource::NvidiaDriver);
        EXPECT_EQ(first.card, std::nullopt);
        EXPECT_EQ(first.pci_address, "0000:01:00.0");
        EXPECT_EQ(first.vendor_id, 0x10DEu);
        EXPECT_EQ(first.device_id, 0x2330u);
        EXPECT_TRUE(first.discrete);
        EXPECT_EQ(first.driver, "nvidia");
        EXPECT_EQ(first.driver_version, "550.54.14");
        EXPECT_EQ(first.library_index, 0u);
        EXPECT_EQ(first.memory_total_bytes, 24 * gib);
        EXPECT_EQ(first.memory_free_bytes, 12 * gib);
        EXPECT_EQ(first.uuid, full ? std::optional<std::string>("GPU-aaaa") : std::nullopt);
        EXPECT_EQ(first.access.device_node, "/dev/nvidia0");
        EXPECT_EQ(first.access.why_code, UnusableWhy::Missing);  // no /dev/nvidiactl here
        EXPECT_EQ(inventory.gpus[1].pci_address, "0000:41:00.0");
        EXPECT_EQ(inventory.gpus[1].memory_total_bytes, 80 * gib);
        EXPECT_EQ(inventory.gpus[1].access.device_node, "/dev/nvidia1");
    }
}

TEST_F(InventoryTree, ProcessCountsGpusOutsideTheDrmClass) {
    nvidia_driver_gpu("0000:01:00.0", 0);
    // No minor in the driver's file: no node to check, so nothing says it is unusable.
    put("/proc/driver/nvidia/gpus/0000:01:00.0/information", "Model: \t\t NVIDIA H100\n");
    ::setenv("KELVO_STANDIN_DEVICES", "85899345920", 1);
    ::setenv("KELVO_STANDIN_BUSIDS", "00000000:01:00.0", 1);
    const Inventory inventory = probe({});
    EXPECT_TRUE(inventory.gpus[0].access.usable);
    EXPECT_EQ(inventory.machine.facts.gpu_kind, static_cast<std::int32_t>(GpuKind::None));
    EXPECT_EQ(inventory.process.gpu, 0u);
    EXPECT_EQ(inventory.process.adapter, std::nullopt);
    EXPECT_EQ(inventory.process.facts.gpu_kind, static_cast<std::int32_t>(GpuKind::Discrete));
    EXPECT_EQ(inventory.process.facts.vram_bytes, 80 * gib);
    EXPECT_EQ(inventory.lowered_by.gpu, LoweredBy::None);

    GpuVisibilityVariables hidden;
    hidden.cuda_visible_devices = "-1";
    const Inventory without = probe(hidden);
    EXPECT_EQ(without.gpus[0].access.why_code, UnusableWhy::HiddenByVariable);
    EXPECT_EQ(without.process.gpu, std::nullopt);
    EXPECT_EQ(without.process.facts.gpu_kind, static_cast<std::int32_t>(GpuKind::None));
    EXPECT_EQ(without.lowered_by.gpu, LoweredBy::AdapterAccess);
}

TEST_F(InventoryTree, MatchedCardsTakeTheirOwnMemory) {
    add_card("card0", {{"vendor", "0x10de\n"}, {"device", "0x2684\n"}}, "0000:01:00.0");
    add_card("card1", {{"vendor", "0x10de\n"}, {"device", "0x2504\n"}}, "0000:02:00.0");
    // The two tie (the score's memory term is capped): the choice takes the first
    // the directory lists, which is the filesystem's order, not the card number.
    const std::size_t first = listed().front() == "card0" ? 0 : 1;
    fs::rename(dir / "class", dir / "sys" / "class");
    fs::rename(dir / "devices", dir / "sys" / "devices");
    // The library counts the 12 GiB card first, in bus order.
    ::setenv("KELVO_STANDIN_DEVICES", "12884901888,25769803776", 1);
    ::setenv("KELVO_STANDIN_BUSIDS", "00000000:01:00.0,00000000:02:00.0", 1);
    const Inventory inventory = probe({});
    // The machine's answer gives every NVIDIA card the largest, as _kelvo does.
    EXPECT_EQ(inventory.machine.facts.vram_bytes, 24 * gib);
    ASSERT_EQ(inventory.gpus.size(), 2u);
    EXPECT_EQ(inventory.gpus[0].card, "card0");
    EXPECT_EQ(inventory.gpus[0].memory_total_bytes, 12 * gib);
    EXPECT_EQ(inventory.gpus[1].memory_total_bytes, 24 * gib);
    EXPECT_EQ(inventory.machine.gpu, first);
    // This process's answer holds the card's own memory; every card usable, nothing lowered it.
    EXPECT_EQ(inventory.process.gpu, first);
    EXPECT_EQ(inventory.process.facts.vram_bytes, first == 0 ? 12 * gib : 24 * gib);
    EXPECT_EQ(inventory.lowered_by.gpu, LoweredBy::None);
}

// amdgpu's cards with their KFD topology nodes listed in another order: the
// render minor decides, never the order.
TEST_F(InventoryTree, AmdGfxTargetByRenderMinor) {
    for (const auto& [card, address, render] : {std::tuple{"card0", "0000:03:00.0", "renderD128"},
                                                std::tuple{"card1", "0000:0c:00.0", "renderD129"}}) {
        const fs::path function = add_card(card,
                                           {{"vendor", "0x1002\n"},
                                            {"device", "0x744c\n"},
                                            {"mem_info_vram_total", "25753026560\n"},
                                            {"mem_info_vram_used", "1073741824\n"}},
                                           address);
        fs::create_directories(function / "drm" / render);
        fs::create_directories(dir / "bus" / "pci" / "drivers" / "amdgpu");
        fs::create_directory_symlink("../../../bus/pci/drivers/amdgpu", function / "driver");
    }
    fs::rename(dir / "class", dir / "sys" / "class");
    fs::rename(dir / "devices", dir / "sys" / "devices");
    fs::rename(dir / "bus", dir / "sys" / "bus");
    const std::string nodes = "/sys/class/kfd/kfd/topology/nodes/";
    put(nodes + "0/properties",
        "cpu_cores_count 16\nsimd_count 0\ndrm_render_minor 0\ngfx_target_version 0\n");
    put(nodes + "1/properties", "simd_count 96\ndrm_render_minor 129\ngfx_target_version 100300\n");
    put(nodes + "2/properties", "simd_count 192\ndrm_render_minor 128\ngfx_target_version 110000\n");
    put(nodes + "3/properties", "drm_render_minor 130\ngfx_target_version 90010\n");  // no such card
    put("/sys/module/amdgpu/version", "6.7.0\n");
    const Inventory inventory = probe({});
    ASSERT_EQ(inventory.gpus.size(), 2u);
    EXPECT_EQ(inventory.gpus[0].gfx_target, "gfx1100");
    EXPECT_EQ(inventory.gpus[1].gfx_target, "gfx1030");
    EXPECT_EQ(inventory.gpus[0].memory_total_bytes, 25753026560u);
    EXPECT_EQ(inventory.gpus[0].memory_free_bytes, 25753026560u - gib);
    EXPECT_EQ(inventory.gpus[0].driver, "amdgpu");
    EXPECT_EQ(inventory.gpus[0].driver_version, "6.7.0");
    EXPECT_EQ(inventory.gpus[0].compute_capability, std::nullopt);
    EXPECT_EQ(inventory.report.gpu_library.status, GpuLibraryStatus::NotNeeded);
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
