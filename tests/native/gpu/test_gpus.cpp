/*
 * Checks the GPU probe's helpers that need no library. It covers reading a decimal key from KFD
 * property text, naming a gfx target from its version number, and pairing GPU records with the
 * devices a GPU library reports. It also covers deciding which GPUs a visibility variable keeps
 * and applying those variables to records and their cards. Most checks are tables of case structs
 * fed through ValuesIn, one test per row. The last test builds a temporary machine root in which
 * the library's devices become records of their own, reached through /dev/dxg.
 */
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
// One GiB, shifted from a 64-bit one so that products such as 80 * gib do not overflow 32 bits.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// One kfd_property case: the property text and the drm_render_minor value it should yield, or
// none.
struct PropertyCase {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> minor;  // drm_render_minor
};

// The rows pin the parser's rules. A key that only starts with the name is another key, and the
// first match wins. A final line may lack its newline, and a trailing \r is accepted. A value of
// 2^64 (one past UINT64_MAX), a sign, trailing text or no value at all gives none.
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

// Each row of properties becomes a test of its own.
INSTANTIATE_TEST_SUITE_P(Kfd, KfdProperty, testing::ValuesIn(properties), CaseName());

// The version reads as major*10000 + minor*100 + stepping, and the name writes the major in
// decimal and the minor and stepping in hexadecimal. So 90010 is 9, 0, 10, giving gfx90a, and
// 999999 is 99, 99, 99, each 99 written as 63, giving gfx996363. Zero and a three-digit major give
// none.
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

// A library device whose handle lookup answered. Only a device with a bus address gets a PCI id,
// whose high 16 bits the WSL test expects as device id 0x2684 and whose low 16 bits it expects as
// vendor 0x10DE. The name is "GPU " plus the index, so a match can be checked by name.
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

// A discrete GPU record from the NVIDIA driver at one address, the kind of record
// match_library_devices pairs with library devices.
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
    // One entry per GPU after matching. A library device at an address no record has is added as a
    // record, so this can be longer than the two records given.
    std::vector<std::optional<std::uint32_t>> indexes;
};

// With bus ids, device 1 (0000:01) pairs with gpus[0] and device 0 (0000:41) with gpus[1]. Without
// them, pairing goes by position in address order. One device for two GPUs pairs none. A device at
// 0000:81 matches no record, so it becomes a third record with index 1, and gpus[1] stays
// unmatched.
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
    // A match copies the device's total and name into the record and may append records, so gpus
    // is read again afterwards.
    match_library_devices(gpus, library);
    ASSERT_EQ(gpus.size(), GetParam().indexes.size());
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const GpuRecord& gpu = gpus[i];
        EXPECT_EQ(gpu.library_index, GetParam().indexes[i]) << i;
        if (const std::optional<std::uint32_t> index = gpu.library_index) {
            // library_index is a position in library.devices, which the device helper keeps equal
            // to each device's own index.
            const GpuDeviceReport& from = library.devices[*index];
            EXPECT_EQ(gpu.memory_total_bytes, from.total_bytes) << i;
            EXPECT_EQ(gpu.name, from.name) << i;
        } else {
            // An unmatched GPU gets no memory figure from the library.
            EXPECT_EQ(gpu.memory_total_bytes, std::nullopt) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Library, MatchLibrary, testing::ValuesIn(matches), CaseName());

// The counts differ here, and the failed third lookup also shows the fallback's other rule. It
// pairs by position only when every device answered, since a count of answers alone cannot say
// which devices they were.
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

using Kept = std::optional<std::vector<bool>>;

// value is the variable's text, and bus_order says whether the device order follows PCI bus ids.
// kept says, for each GPU of three in address order, whether it stays visible.
struct VisibleCase {
    const char* name;
    const char* value;
    bool bus_order;
    Kept kept;  // none: which GPUs it keeps cannot be told
};

// Three GPUs by PCI address; the second's UUID shares its first characters with the third's.
const std::vector<std::optional<std::string>> three = {"GPU-aa11", "GPU-bb22", "GPU-bb33"};

// Entries are read left to right, and the first invalid, repeated or out-of-range entry ends the
// list, keeping only what came before: "0,3,1" keeps GPU 0 alone. An empty value or -1 hides every
// GPU. A UUID prefix counts only if it names one GPU: "GPU-bb" fits two and ends the list at once.
// Without the bus order, an in-range index cannot be placed, so the answer is none. A MIG
// identifier or an index too long to read gives none as well.
const std::vector<VisibleCase> visible_cases = {
    {"index_in_bus_order", "1", true, std::vector<bool>{false, true, false}},
    {"indexes_blanks_around", " 2 , 0 ", true, std::vector<bool>{true, false, true}},
    {"index_past_the_end_ends_the_list", "0,3,1", true, std::vector<bool>{true, false, false}},
    {"first_past_the_end_hides_every", "3", true, std::vector<bool>{false, false, false}},
    {"invalid_entry_ends_the_list", "1,x,0", true, std::vector<bool>{false, true, false}},
    {"repeat_ends_the_list", "1,1,0", true, std::vector<bool>{false, true, false}},
    {"empty_hides_every", "", true, std::vector<bool>{false, false, false}},
    {"minus_one_hides_every", "-1", false, std::vector<bool>{false, false, false}},
    {"uuid_whole", "GPU-bb33", false, std::vector<bool>{false, false, true}},
    {"uuid_unique_prefix", "GPU-a", false, std::vector<bool>{true, false, false}},
    {"uuid_prefix_of_two_ends_the_list", "GPU-bb,GPU-aa11", false, std::vector<bool>{false, false, false}},
    {"uuid_of_no_gpu_ends_the_list", "GPU-aa11,GPU-cc,GPU-bb22", false,
     std::vector<bool>{true, false, false}},
    {"index_in_the_runtimes_order", "1", false, std::nullopt},
    {"past_the_end_in_the_runtimes_order", "3", false, std::vector<bool>{false, false, false}},
    {"mig_instance", "MIG-4f2e", true, std::nullopt},
    {"index_of_40_digits", "1234567890123456789012345678901234567890", true, std::nullopt},
};

class VisibleGpus : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleGpus, AsTheRuntimeReadsTheVariable) {
    const VisibleCase& c = GetParam();
    // The last argument allows UUID entries; the GPU_DEVICE_ORDINAL check below passes false.
    EXPECT_EQ(visible_gpus(c.value, three, c.bus_order, true), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cuda, VisibleGpus, testing::ValuesIn(visible_cases), CaseName());

TEST(VisibleGpus, UnknownUuidOrNoUuidsAllowed) {
    // With one GPU's UUID unknown, a UUID entry cannot be resolved to a GPU, so the answer is
    // none.
    EXPECT_EQ(visible_gpus("GPU-aa11", {"GPU-aa11", std::nullopt}, true, true), std::nullopt);
    // GPU_DEVICE_ORDINAL takes indices only: an identifier is an invalid entry.
    EXPECT_EQ(visible_gpus("GPU-aa11", three, false, false), (std::vector<bool>{false, false, false}));
}

// adapter, when given, is the index in the adapters list of the card this GPU belongs to.
GpuRecord usable_gpu(std::uint64_t vendor, const char* address, std::optional<std::string> uuid,
                     std::optional<std::size_t> adapter = std::nullopt) {
    GpuRecord gpu;
    gpu.vendor_id = vendor;
    gpu.pci_address = address;
    gpu.uuid = std::move(uuid);
    gpu.adapter = adapter;
    return gpu;
}

TEST(VisibilityVariables, LeaveGpusOutWithTheirCards) {
    // Listed out of address order, the first a card of the DRM class.
    std::vector<GpuRecord> gpus = {usable_gpu(0x10DE, "0000:41:00.0", "GPU-bb22", 0),
                                   usable_gpu(0x10DE, "0000:01:00.0", "GPU-aa11"),
                                   usable_gpu(0x1002, "0000:0a:00.0", std::nullopt)};
    // One card at index 0, with an access record of its own, linked from gpus[0].
    std::vector<AdapterReport> adapters(1);
    adapters[0].access = GpuAccess{};
    GpuVisibilityVariables variables;
    variables.cuda_visible_devices = "0";
    // With PCI_BUS_ID, index 0 is the lowest address, 0000:01:00.0, which is gpus[1] and not the
    // first record listed.
    variables.cuda_device_order = "PCI_BUS_ID";
    variables.rocr_visible_devices = "1";  // one AMD GPU: index 1 is past them
    apply_visibility_variables(gpus, adapters, variables);
    EXPECT_TRUE(gpus[1].access.usable);  // index 0 by address
    EXPECT_FALSE(gpus[0].access.usable);
    // The reason quotes the variable and its value.
    EXPECT_EQ(gpus[0].access.why, R"(CUDA_VISIBLE_DEVICES="0" leaves this GPU out)");
    EXPECT_EQ(gpus[0].access.why_code, UnusableWhy::HiddenByVariable);
    const std::optional<GpuAccess>& card = adapters[0].access;
    ASSERT_TRUE(card);
    EXPECT_EQ(card->why, gpus[0].access.why);  // the card's access says the same
    // Only one GPU has vendor 0x1002, so ROCR index 1 is past the end and hides it.
    EXPECT_EQ(gpus[2].access.why, R"(ROCR_VISIBLE_DEVICES="1" hides every AMD GPU)");

    // Without the bus order, which GPU index 0 is stays the runtime's: both usable.
    for (GpuRecord& gpu : gpus) gpu.access = GpuAccess{};
    variables.cuda_device_order.reset();
    // The same variables run again, so only the dropped order changes the outcome.
    apply_visibility_variables(gpus, adapters, variables);
    EXPECT_TRUE(gpus[0].access.usable);
    EXPECT_TRUE(gpus[1].access.usable);
}

// A temporary directory, named after wsl-gpus, that the test uses as the machine root.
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
    // The second device has neither an address nor a PCI id, so its record gets no vendor.
    library.devices[1].pci_device_id = std::nullopt;
    library.driver_version = "553.05";
    const std::vector<AdapterReport> adapters;
    const std::vector<std::string> listed;
    const MachineRoot root{dir.native()};
    // With no adapters and no listed functions, each library device becomes a record of its own,
    // with source GpuLibrary and no card.
    std::vector<GpuRecord> gpus = assemble_gpus({adapters, library, listed, true, true}, root, {});
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].source, GpuSource::GpuLibrary);
    EXPECT_EQ(gpus[0].card, std::nullopt);
    EXPECT_EQ(gpus[0].pci_address, "0000:01:00.0");
    EXPECT_EQ(gpus[0].vendor_id, 0x10DEu);
    // Both ids come from the PCI id 0x268410de: device 0x2684 from the high half, vendor 0x10DE
    // from the low half.
    EXPECT_EQ(gpus[0].device_id, 0x2684u);
    EXPECT_TRUE(gpus[0].discrete);
    EXPECT_EQ(gpus[0].memory_total_bytes, 24 * gib);
    EXPECT_EQ(gpus[0].driver_version, "553.05");
    EXPECT_EQ(gpus[0].access.device_node, "/dev/dxg");
    // /dev/dxg exists here but as a regular file, so it is reported as not a device node.
    EXPECT_EQ(gpus[0].access.why_code, UnusableWhy::NotDeviceNode);
    EXPECT_EQ(gpus[1].pci_address, std::nullopt);
    EXPECT_EQ(gpus[1].vendor_id, std::nullopt);
    EXPECT_EQ(gpus[1].library_index, 1u);
    EXPECT_EQ(gpus[1].driver_version, std::nullopt);

    // Once the path is removed, the next assembly reports it Missing, so the path is checked anew
    // each time.
    fs::remove(dir / "dev" / "dxg");
    gpus = assemble_gpus({adapters, library, listed, true, true}, root, {});
    EXPECT_EQ(gpus[0].access.why_code, UnusableWhy::Missing);
}

}  // namespace
