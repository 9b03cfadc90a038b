#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/gpus.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

struct PropertyCase {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> minor;  // drm_render_minor
};

const std::vector<PropertyCase> properties = {
    {"among_other_keys",
     "cpu_cores_count 0\nsimd_count 192\ndrm_render_minor 128\ngfx_target_version 110000\n", 128},
    {"last_line_without_feed", "simd_count 192\ndrm_render_minor 129", 129},
    {"first_of_two", "drm_render_minor 130\ndrm_render_minor 131\n", 130},
    {"longer_key_is_another", "drm_render_minor_x 5\ndrm_render_minor 7\n", 7},
    {"missing", "simd_count 192\ngfx_target_version 110000\n", std::nullopt},
    {"past_64_bits", "drm_render_minor 18446744073709551616\n", std::nullopt},
    {"largest", "drm_render_minor 18446744073709551615\n", UINT64_MAX},
    {"not_a_number", "drm_render_minor -1\n", std::nullopt},
    {"trailing_text", "drm_render_minor 128 x\n", std::nullopt},
    {"crlf", "drm_render_minor 128\r\n", 128},
    {"no_value", "drm_render_minor\n", std::nullopt},
};

class KfdProperty : public testing::TestWithParam<PropertyCase> {};

TEST_P(KfdProperty, DecimalValueOfItsKey) {
    EXPECT_EQ(kfd_property(GetParam().text, "drm_render_minor"), GetParam().minor);
}

INSTANTIATE_TEST_SUITE_P(Kfd, KfdProperty, testing::ValuesIn(properties), CaseName());

TEST(GfxTarget, FromTheVersionNumber) {
    EXPECT_EQ(gfx_target_name(110000), "gfx1100");
    EXPECT_EQ(gfx_target_name(100300), "gfx1030");
    EXPECT_EQ(gfx_target_name(90010), "gfx90a");
    EXPECT_EQ(gfx_target_name(90402), "gfx942");
    EXPECT_EQ(gfx_target_name(120001), "gfx1201");
    EXPECT_EQ(gfx_target_name(0), std::nullopt);  // a CPU node
    EXPECT_EQ(gfx_target_name(999999), "gfx996363");
    EXPECT_EQ(gfx_target_name(1000000), std::nullopt);  // a major of three digits: no such form
    EXPECT_EQ(gfx_target_name(UINT64_MAX), std::nullopt);
}

GpuDeviceReport device(std::uint32_t index, std::optional<std::string> address, std::uint64_t total) {
    GpuDeviceReport d;
    d.index = index;
    d.handle = true;
    d.pci_address = std::move(address);
    d.pci_device_id = d.pci_address ? std::optional<std::uint32_t>(0x268410deU) : std::nullopt;
    d.total_bytes = total;
    d.name = "GPU " + std::to_string(index);
    return d;
}

GpuRecord nvidia_gpu(const char* address) {
    GpuRecord gpu;
    gpu.pci_address = address;
    gpu.vendor_id = 0x10DE;
    gpu.discrete = true;
    gpu.source = GpuSource::NvidiaDriver;
    return gpu;
}

// What each GPU took from the library: its index, or none; and how many GPUs there are after.
struct MatchCase {
    const char* name;
    std::vector<GpuDeviceReport> devices;
    std::vector<std::optional<std::uint32_t>> indexes;
};

const std::vector<MatchCase> matches = {
    {"by_bus_id_whatever_the_order",
     {device(0, "0000:41:00.0", 80 * gib), device(1, "0000:01:00.0", 24 * gib)},
     {1, 0}},
    {"by_index_without_bus_ids",
     {device(0, std::nullopt, 24 * gib), device(1, std::nullopt, 80 * gib)},
     {0, 1}},
    {"counts_disagree_none", {device(0, std::nullopt, 24 * gib)}, {std::nullopt, std::nullopt}},
    {"unknown_bus_id_own_entry",
     {device(0, "0000:01:00.0", 24 * gib), device(1, "0000:81:00.0", 80 * gib)},
     {0, std::nullopt, 1}},
};

class MatchLibrary : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchLibrary, GivesEachDeviceToItsGpu) {
    // Listed out of address order: the index fallback goes by address.
    std::vector<GpuRecord> gpus = {nvidia_gpu("0000:01:00.0"), nvidia_gpu("0000:41:00.0")};
    GpuLibraryReport library;
    library.devices = GetParam().devices;
    match_library_devices(gpus, library);
    ASSERT_EQ(gpus.size(), GetParam().indexes.size());
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const GpuRecord& gpu = gpus[i];
        EXPECT_EQ(gpu.library_index, GetParam().indexes[i]) << i;
        if (const std::optional<std::uint32_t> index = gpu.library_index) {
            const GpuDeviceReport& from = library.devices[*index];
            EXPECT_EQ(gpu.memory_total_bytes, from.total_bytes) << i;
            EXPECT_EQ(gpu.name, from.name) << i;
        } else {
            EXPECT_EQ(gpu.memory_total_bytes, std::nullopt) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Library, MatchLibrary, testing::ValuesIn(matches), CaseName());

TEST(MatchLibrary, IndexFallbackNeedsEveryDeviceToAnswer) {
    std::vector<GpuRecord> gpus = {nvidia_gpu("0000:01:00.0"), nvidia_gpu("0000:41:00.0")};
    GpuLibraryReport library;
    library.devices = {device(0, std::nullopt, 24 * gib), device(1, std::nullopt, 80 * gib),
                       device(2, std::nullopt, 80 * gib)};
    library.devices[2].handle = false;  // the third lookup failed: which two answered is unknown
    match_library_devices(gpus, library);
    EXPECT_EQ(gpus[0].library_index, std::nullopt);
    EXPECT_EQ(gpus[1].library_index, std::nullopt);
}

class WslTree : public TempDir {
protected:
    WslTree() : TempDir("wsl-gpus") {}
};

// WSL 2 lists no PCI function: the library's devices are GPUs of their own,
// reached through /dev/dxg.
TEST_F(WslTree, LibraryDevicesThroughDxg) {
    put("/dev/dxg", "");  // no character device: the check says so
    GpuLibraryReport library;
    library.devices = {device(0, "0000:01:00.0", 24 * gib), device(1, std::nullopt, 8 * gib)};
    library.devices[1].pci_device_id = std::nullopt;
    library.driver_version = "553.05";
    const std::vector<AdapterReport> adapters;
    const std::vector<std::string> listed;
    GpuSources sources{(dir / "sys").native(), (dir / "proc").native(), (dir / "dev").native()};
    std::vector<GpuRecord> gpus = assemble_gpus({adapters, library, listed, true, true}, sources, {});
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].source, GpuSource::GpuLibrary);
    EXPECT_EQ(gpus[0].card, std::nullopt);
    EXPECT_EQ(gpus[0].pci_address, "0000:01:00.0");
    EXPECT_EQ(gpus[0].vendor_id, 0x10DEu);
    EXPECT_EQ(gpus[0].device_id, 0x2684u);
    EXPECT_TRUE(gpus[0].discrete);
    EXPECT_EQ(gpus[0].memory_total_bytes, 24 * gib);
    EXPECT_EQ(gpus[0].driver_version, "553.05");
    EXPECT_EQ(gpus[0].access.device_node, "/dev/dxg");
    EXPECT_EQ(gpus[0].access.why_code, UnusableWhy::NotDeviceNode);
    EXPECT_EQ(gpus[1].pci_address, std::nullopt);
    EXPECT_EQ(gpus[1].vendor_id, std::nullopt);
    EXPECT_EQ(gpus[1].library_index, 1u);
    EXPECT_EQ(gpus[1].driver_version, std::nullopt);

    fs::remove(dir / "dev" / "dxg");
    gpus = assemble_gpus({adapters, library, listed, true, true}, sources, {});
    EXPECT_EQ(gpus[0].access.why_code, UnusableWhy::Missing);
}

}  // namespace
