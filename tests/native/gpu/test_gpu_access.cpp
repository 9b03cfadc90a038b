/*
 * Tests how the GPU access probe decides whether this process can really use a GPU the scan found.
 * It covers parsing the visibility variables that hide devices, the texts and codes given for a
 * failed open, the parsing of the NVIDIA driver's information file, and whole probes over a
 * temporary machine root of sys, dev and proc. DeviceTree builds card0's sysfs shape, makes
 * character device nodes with mknod and writes the driver file, then calls probe_gpu_access_from
 * with the root's path. Tests that need mknod skip when it fails, and the permission test forks a
 * child that drops to the nobody user so that file permission checks apply.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/gpu_access.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// Vendor ids passed as the vendor argument, named by the variables each vendor's rows expect.
constexpr std::uint64_t nvidia = 0x10DE;
constexpr std::uint64_t amd = 0x1002;
constexpr std::uint64_t intel = 0x8086;

// ---- the variables the frameworks honour ------------------------------------

struct EntryCase {
    // The test name for this row.
    const char* name;
    // One variable's value as it would appear in the environment.
    const char* value;
    // Whether GPU- and MIG- identifiers count as naming a device; GPU_DEVICE_ORDINAL's row shows
    // they do not there.
    bool allow_uuid;
    // The expected result of names_no_device.
    bool names_none;
};

// Only the first comma-separated entry decides, trimmed of blanks. It names a device when it is a
// plain decimal index, or, if allowed, starts with "GPU-" or "MIG-". So "1,-1" keeps devices,
// while "-1,0" and ",0" hide all, and hex, a plus sign or two numbers in one entry name none.
const std::vector<EntryCase> entry_cases = {
    {"empty_hides_all", "", true, true},
    {"minus_one_hides_all", "-1", true, true},
    {"index", "0", true, false},
    {"index_of_two_digits", "12", true, false},
    {"gpu_uuid", "GPU-abc", true, false},
    {"mig_identifier", "MIG-x", true, false},
    {"blank_before_index", " 0", true, false},
    {"blanks_around_index", "\t0 ", true, false},
    {"blank_only_is_empty", " ", true, true},
    {"valid_entry_before_invalid_one", "1,-1", true, false},
    {"invalid_first_entry_hides_the_rest", "-1,0", true, true},
    {"empty_first_entry", ",0", true, true},
    {"word", "none", true, true},
    {"hex_is_no_index", "0x1", true, true},
    {"plus_sign_is_no_index", "+1", true, true},
    {"two_indices_in_one_entry", "0 1", true, true},
    {"uuid_prefix_is_case_sensitive", "gpu-abc", true, true},
    {"uuid_where_only_indices_count", "GPU-abc", false, true},
    {"index_where_only_indices_count", "3", false, false},
};

// Parameters only; no temporary directory is needed because names_no_device reads nothing from
// disk.
class VisibleDeviceEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(VisibleDeviceEntries, NamesNoDevice) {
    const EntryCase& c = GetParam();
    // The value and the flag come from the row unchanged, so each row checks one parse.
    EXPECT_EQ(names_no_device(c.value, c.allow_uuid), c.names_none);
}

INSTANTIATE_TEST_SUITE_P(Access, VisibleDeviceEntries, testing::ValuesIn(entry_cases), CaseName());

// A vendor, the four variables as seen, and the reason text expected, or none if nothing hides the
// vendor's GPUs.
struct VariablesCase {
    const char* name;
    std::uint64_t vendor;
    GpuVisibilityVariables variables;
    std::optional<std::string> why;
};

// Fills only the CUDA_VISIBLE_DEVICES field; the other four fields stay unset.
GpuVisibilityVariables cuda(const char* value) { return {value, {}, {}, {}, {}}; }

// For NVIDIA only CUDA_VISIBLE_DEVICES is checked. For AMD the variables are tried in the order
// ROCR_VISIBLE_DEVICES, HIP_VISIBLE_DEVICES, GPU_DEVICE_ORDINAL, and the first that names no
// device is reported. Intel has no variable. Quotes, backslashes and a line feed in the value are
// escaped in the reason.
const std::vector<VariablesCase> variables_cases = {
    {"nvidia_unset", nvidia, {}, std::nullopt},
    {"nvidia_empty", nvidia, cuda(""), R"(CUDA_VISIBLE_DEVICES="" hides every NVIDIA GPU)"},
    {"nvidia_minus_one", nvidia, cuda("-1"), R"(CUDA_VISIBLE_DEVICES="-1" hides every NVIDIA GPU)"},
    {"nvidia_index_keeps", nvidia, cuda("0"), std::nullopt},
    {"nvidia_uuid_keeps", nvidia, cuda("GPU-8a1c"), std::nullopt},
    {"nvidia_ignores_amd_variables", nvidia, {{}, "-1", "", "-1", {}}, std::nullopt},
    {"amd_ignores_cuda", amd, cuda(""), std::nullopt},
    {"amd_rocr", amd, {{}, "-1", {}, {}, {}}, R"(ROCR_VISIBLE_DEVICES="-1" hides every AMD GPU)"},
    {"amd_rocr_uuid_keeps", amd, {{}, "GPU-4f2e", {}, {}, {}}, std::nullopt},
    {"amd_hip", amd, {{}, {}, "", {}, {}}, R"(HIP_VISIBLE_DEVICES="" hides every AMD GPU)"},
    {"amd_hip_uuid_keeps", amd, {{}, {}, "GPU-4f2e", {}, {}}, std::nullopt},
    {"amd_ordinal", amd, {{}, {}, {}, "-1", {}}, R"(GPU_DEVICE_ORDINAL="-1" hides every AMD GPU)"},
    {"amd_ordinal_takes_no_uuid",
     amd,
     {{}, {}, {}, "GPU-4f2e", {}},
     R"(GPU_DEVICE_ORDINAL="GPU-4f2e" hides every AMD GPU)"},
    {"amd_hip_hides_what_rocr_named",
     amd,
     {{}, "0", "-1", {}, {}},
     R"(HIP_VISIBLE_DEVICES="-1" hides every AMD GPU)"},
    {"amd_rocr_named_first", amd, {{}, "", "-1", "-1", {}}, R"(ROCR_VISIBLE_DEVICES="" hides every AMD GPU)"},
    {"amd_all_name_devices", amd, {"-1", "0", "1", "0", {}}, std::nullopt},
    {"intel_has_no_variable", intel, {"", "", "", "", ""}, std::nullopt},
    {"value_escaped", nvidia, cuda("a\"b\\\n"),
     R"(CUDA_VISIBLE_DEVICES="a\"b\\\x0a" hides every NVIDIA GPU)"},
};

// Parameters only; hidden_by_variables and hiding_variable read the passed struct, not the
// environment.
class VisibilityVariables : public testing::TestWithParam<VariablesCase> {};

TEST_P(VisibilityVariables, HiddenBy) {
    const VariablesCase& c = GetParam();
    // hidden_by_variables returns the human text.
    EXPECT_EQ(hidden_by_variables(c.vendor, c.variables), c.why);
    // The same variable as a name and its whole value, unescaped: the reason's first word.
    const std::optional<HidingVariable> hiding = hiding_variable(c.vendor, c.variables);
    // ASSERT so a mismatch stops before the name and value are compared.
    ASSERT_EQ(hiding.has_value(), c.why.has_value());
    if (!hiding || !c.why) return;
    // The reason text starts with NAME=, so everything before the first '=' must be the variable's
    // name.
    EXPECT_EQ(std::string(hiding->name), c.why->substr(0, c.why->find('=')));
    const std::string name = hiding->name;
    // Picks the struct field that belongs to the reported name; GPU_DEVICE_ORDINAL is the
    // remaining case.
    const std::optional<std::string>& value =
        name == "CUDA_VISIBLE_DEVICES"   ? c.variables.cuda_visible_devices
        : name == "ROCR_VISIBLE_DEVICES" ? c.variables.rocr_visible_devices
        : name == "HIP_VISIBLE_DEVICES"  ? c.variables.hip_visible_devices
                                         : c.variables.gpu_device_ordinal;
    // The value must be the raw field, not the escaped or shortened form that appears in the text.
    EXPECT_EQ(hiding->value, value);
}

INSTANTIATE_TEST_SUITE_P(Access, VisibilityVariables, testing::ValuesIn(variables_cases), CaseName());

TEST(VisibilityVariables, LongValueIsCut) {
    // A 500-character value is built so the text has to be shortened.
    const std::optional<std::string> why = hidden_by_variables(nvidia, cuda(std::string(500, 'x').c_str()));
    ASSERT_TRUE(why);
    // The text keeps the first 64 characters and adds "..." inside the quotes.
    EXPECT_EQ(*why, "CUDA_VISIBLE_DEVICES=\"" + std::string(64, 'x') + "...\" hides every NVIDIA GPU");
    // The code's value is the whole of it.
    const std::optional<HidingVariable> hiding = hiding_variable(nvidia, cuda(std::string(500, 'x').c_str()));
    ASSERT_TRUE(hiding);
    // Guards the dereference, although the ASSERT above has already returned if hiding is empty.
    if (hiding) {
        // The structured value keeps all 500 characters.
        EXPECT_EQ(hiding->value, std::string(500, 'x'));
    }
}

// Each field from its own variable, an unset one absent and a set empty one present.
TEST(VisibilityVariables, EachReadFromItsOwnVariable) {
    // The four variables read_gpu_visibility_variables reads; saved keeps each one's state at the
    // same index.
    const char* names[] = {"CUDA_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                           "GPU_DEVICE_ORDINAL"};
    // Each variable's value on entry, or nullopt if it was unset, so it can be put back exactly.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        // getenv returns a null pointer for an unset variable, which is stored as nullopt rather
        // than as an empty string.
        const char* value = std::getenv(name);
        // An empty value and an unset variable are stored as different states, so restoring can
        // tell them apart.
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("CUDA_VISIBLE_DEVICES", "", 1);
    ::unsetenv("ROCR_VISIBLE_DEVICES");
    ::setenv("HIP_VISIBLE_DEVICES", "GPU-4f2e", 1);
    ::setenv("GPU_DEVICE_ORDINAL", "-1", 1);
    // Read once, with CUDA set empty, ROCR unset, HIP set to an id and the ordinal set to -1.
    const GpuVisibilityVariables read = read_gpu_visibility_variables();
    // The environment is put back before any check, so the process leaves this test with the
    // variables as it found them.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (const std::optional<std::string>& value = saved[i]) {
            ::setenv(names[i], value->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
    // A variable set to "" must read as present and empty, not as absent.
    EXPECT_EQ(read.cuda_visible_devices, std::optional<std::string>(""));
    EXPECT_EQ(read.rocr_visible_devices, std::nullopt);
    EXPECT_EQ(read.hip_visible_devices, std::optional<std::string>("GPU-4f2e"));
    EXPECT_EQ(read.gpu_device_ordinal, std::optional<std::string>("-1"));
}

// ---- texts ------------------------------------------------------------------

struct ReasonCase {
    // The test name for this row.
    const char* name;
    // The errno passed to both functions.
    int error;
    // The node's group as a name or number; empty means the group is unknown.
    const char* group;
    // The full text expected from open_failure_reason.
    std::string reason;
    // The code expected from open_failure_why for the same errno.
    UnusableWhy code;
};

// ENOENT means missing, EPERM the device cgroup, and EACCES the permission bits, with the group
// added when known. ENXIO and ENODEV both mean no driver. Any other errno falls back to "path: "
// plus strerror, so those rows build their text with strerror too.
const std::vector<ReasonCase> reason_cases = {
    {"missing", ENOENT, "", "/dev/dri/renderD128 is missing (no such device node in this process's /dev)",
     UnusableWhy::Missing},
    {"device_cgroup", EPERM, "", "/dev/dri/renderD128 is denied by the device cgroup",
     UnusableWhy::DeviceCgroup},
    {"permission_with_group", EACCES, "render",
     "/dev/dri/renderD128 is refused by its permission bits (group render)", UnusableWhy::Permission},
    {"permission_with_group_number", EACCES, "993",
     "/dev/dri/renderD128 is refused by its permission bits (group 993)", UnusableWhy::Permission},
    {"permission_group_unknown", EACCES, "", "/dev/dri/renderD128 is refused by its permission bits",
     UnusableWhy::Permission},
    {"no_device", ENXIO, "", "/dev/dri/renderD128 has no driver behind it", UnusableWhy::NoDriver},
    {"no_driver", ENODEV, "", "/dev/dri/renderD128 has no driver behind it", UnusableWhy::NoDriver},
    {"anything_else", EIO, "", std::string("/dev/dri/renderD128: ") + std::strerror(EIO), UnusableWhy::Other},
    {"busy", EBUSY, "", std::string("/dev/dri/renderD128: ") + std::strerror(EBUSY), UnusableWhy::Other},
};

// Parameters only; both functions map an errno to text or a code without touching files.
class OpenFailures : public testing::TestWithParam<ReasonCase> {};

TEST_P(OpenFailures, Reason) {
    const ReasonCase& c = GetParam();
    // The path is passed in and appears at the start of every text.
    EXPECT_EQ(open_failure_reason("/dev/dri/renderD128", c.error, c.group), c.reason);
    // The code depends on the errno alone.
    EXPECT_EQ(open_failure_why(c.error), c.code);
}

// Covers every code, including the two no errno maps to: NotDeviceNode and HiddenByVariable.
TEST(OpenFailures, EachCodeHasItsOwnName) {
    // The expected name for each code; each name is distinct.
    const std::vector<std::pair<UnusableWhy, std::string>> names = {
        {UnusableWhy::Missing, "missing"},
        {UnusableWhy::DeviceCgroup, "device-cgroup"},
        {UnusableWhy::Permission, "permission"},
        {UnusableWhy::NoDriver, "no-driver"},
        {UnusableWhy::NotDeviceNode, "not-device-node"},
        {UnusableWhy::HiddenByVariable, "hidden-by-variable"},
        {UnusableWhy::Other, "other"}};
    // Each code must map to its expected name.
    for (const auto& [code, name] : names) EXPECT_EQ(unusable_why_name(code), name);
}

// Instantiated after the two OpenFailures tests; the order does not change what runs.
INSTANTIATE_TEST_SUITE_P(Access, OpenFailures, testing::ValuesIn(reason_cases), CaseName());

// A full information file in the driver's layout, tab-padded, whose Device Minor line gives 0.
constexpr const char* nvidia_information =
    "Model: \t\t NVIDIA GeForce RTX 4090\n"
    "IRQ:   \t\t 187\n"
    "GPU UUID: \t GPU-5f0b6a2c-0000-0000-0000-000000000000\n"
    "Video BIOS: \t 95.02.18.80.5f\n"
    "Bus Type: \t PCIe\n"
    "DMA Size: \t 47 bits\n"
    "DMA Mask: \t 0x7fffffffffff\n"
    "Bus Location: \t 0000:01:00.0\n"
    "Device Minor: \t 0\n"
    "GPU Excluded:\t No\n";

// The first "Device Minor:" line wins. Its value must be one decimal number from 0 to 254, with
// surrounding blanks and a CR allowed. An empty, negative, two-number or absent value gives
// nothing.
TEST(NvidiaInformation, DeviceMinor) {
    // Parses the full file above, which gives minor 0.
    EXPECT_EQ(parse_nvidia_device_minor(nvidia_information), 0U);
    // Tab padding before the number and a CR before the line feed are both accepted.
    EXPECT_EQ(parse_nvidia_device_minor("Model: x\nDevice Minor: \t 3\r\n"), 3U);
    // Parses the last line even without a line feed.
    EXPECT_EQ(parse_nvidia_device_minor("Device Minor: 254"), 254U);  // last line without a line feed
    // Duplicate lines: the first wins.
    EXPECT_EQ(parse_nvidia_device_minor("Device Minor: 1\nDevice Minor: 2\n"), 1U);
    EXPECT_FALSE(parse_nvidia_device_minor("Device Minor: 255\n"));  // nvidiactl's minor
    // Values past 254 are refused, so a four-digit value gives nothing.
    EXPECT_FALSE(parse_nvidia_device_minor("Device Minor: 1000\n"));
    // An empty value gives nothing.
    EXPECT_FALSE(parse_nvidia_device_minor("Device Minor: \n"));
    // A sign makes the value no number.
    EXPECT_FALSE(parse_nvidia_device_minor("Device Minor: -1\n"));
    // Two numbers in one value give nothing.
    EXPECT_FALSE(parse_nvidia_device_minor("Device Minor: 0 1\n"));
    // A file without a Device Minor line gives nothing, whatever other lines it has.
    EXPECT_FALSE(parse_nvidia_device_minor("Model: x\nBus Location: 0000:01:00.0\n"));
    // An empty file gives nothing.
    EXPECT_FALSE(parse_nvidia_device_minor(""));
}

// ---- a card's device over fixture trees ---------------------------------------

// A card's sysfs directory in the kernel's shape (class/drm/card0 links to
// the PCI function's drm/card0, whose device link leads back to the
// function, which lists the render node under drm/), a /dev of device nodes
// and a /proc for the vendor driver's files, in a temporary directory.
class DeviceTree : public TempDir {
protected:
    // TempDir creates the directory with this label; dir below is its path.
    DeviceTree() : TempDir("access") {}

    // The machine root's /dev, made empty in SetUp so missing nodes are missing here.
    fs::path dev = dir / "dev";
    // The machine root's /proc, made only when information writes into it.
    fs::path proc = dir / "proc";
    // probe_gpu_access_from treats this path as the root in place of /, so sys, dev and proc all
    // resolve inside dir.
    MachineRoot root() const { return {dir.native()}; }
    // The PCI function's address, used both in the sysfs path and as the directory under
    // driver/nvidia/gpus.
    static constexpr const char* address = "0000:01:00.0";

    // Runs the base setup first, which provides dir.
    void SetUp() override {
        TempDir::SetUp();
        // Makes dev so node can create files under it.
        fs::create_directories(dev);
    }

    // card0 listing the given entries under device/drm (renderD<M> and card0 itself).
    fs::path card(const std::vector<std::string>& drm_entries) {
        // The function directory, the target that card0's device link leads back to.
        const fs::path function = dir / "sys/devices/pci0000:00" / address;
        fs::create_directories(function / "drm/card0");
        // From function/drm/card0, "../.." is the function directory itself, as in the kernel's
        // layout.
        fs::create_directory_symlink("../..", function / "drm/card0/device");
        // Entries listed under drm, such as renderD128, are directories like the ones the kernel
        // creates there.
        for (const std::string& entry : drm_entries) fs::create_directories(function / "drm" / entry);
        // The class directory that the public card path sits in.
        fs::create_directories(dir / "sys/class/drm");
        // A relative link, so the tree still resolves if the temporary directory is reached by
        // another path.
        fs::create_directory_symlink(fs::relative(function / "drm/card0", dir / "sys/class/drm"),
                                     dir / "sys/class/drm/card0");
        // Returns the class path, which is what probes receive, not the function path.
        return dir / "sys/class/drm/card0";
    }

    // A character device node under dev; the memory driver's (1, 3) is /dev/null's.
    // False when this process may not make one.
    bool node(const std::string& name, unsigned minor = 3, mode_t mode = 0666) {
        // The node's path under dev, with any subdirectory in name, such as dri, created first.
        const fs::path path = dev / name;
        // name may hold a subdirectory, so its parent is made first.
        fs::create_directories(path.parent_path());
        // mknod's mode is reduced by the umask, so it can come out with fewer bits than asked for.
        if (::mknod(path.c_str(), S_IFCHR | mode, ::makedev(1, minor)) != 0) return false;
        // chmod sets the exact mode after mknod; false if it fails.
        return ::chmod(path.c_str(), mode) == 0;
    }

    // Writes the driver's information file at the path the probe reads for this address.
    void information(const std::string& text) {
        // The file lands at proc/driver/nvidia/gpus/<address>/information under the machine root.
        write_file(proc / "driver/nvidia/gpus" / address / "information", text);
    }

    // Always probes for this fixture's address under this root; vars defaults to all variables
    // unset.
    GpuAccess probe(const fs::path& card_dir, std::uint64_t vendor, const GpuVisibilityVariables& vars = {}) {
        // Forwards to the function under test with this fixture's address and root.
        return probe_gpu_access_from(card_dir, vendor, address, root(), vars);
    }
};

// The macro is a bare if statement; when mknod or chmod fails it skips the test and reports errno.
#define NODE_OR_SKIP(...) \
    if (!node(__VA_ARGS__)) GTEST_SKIP() << "mknod needs CAP_MKNOD: " << std::strerror(errno)

// Checks the five result fields together.
void expect_access(const GpuAccess& access, const std::optional<std::string>& device_node, bool usable,
                   const std::optional<std::string>& why, std::optional<UnusableWhy> code = std::nullopt) {
    // The node the probe settled on, or none if it found none.
    EXPECT_EQ(access.device_node, device_node);
    // Whether the probe judged the GPU usable.
    EXPECT_EQ(access.usable, usable);
    // The human reason, present only for an unusable result.
    EXPECT_EQ(access.why, why);
    // The machine code for the reason.
    EXPECT_EQ(access.why_code, code);
    // hidden_by must be present exactly when the code is HiddenByVariable.
    EXPECT_EQ(access.hidden_by.has_value(), code == UnusableWhy::HiddenByVariable);
    // group is filled only for a permission refusal; for every other outcome it must stay empty.
    if (code != UnusableWhy::Permission) {
        // Empty group expected outside the permission case.
        EXPECT_EQ(access.group, "");
    }
}

// Mixes render nodes and a card node under drm to see which name the search returns.
TEST_F(DeviceTree, RenderNodeListed) {
    // renderD128 is chosen over renderD129 even though it is listed second, so the lowest number
    // wins rather than the first entry.
    EXPECT_EQ(find_render_node(card({"renderD129", "renderD128", "card0"})), "renderD128");
    // A card directory that does not exist gives no node rather than an error.
    EXPECT_EQ(find_render_node(dir / "sys/class/drm/card9"), std::nullopt);
    // An empty path gives no node too.
    EXPECT_EQ(find_render_node(""), std::nullopt);
}

// Only "renderD" followed by digits alone counts.
TEST_F(DeviceTree, OnlyRenderNodeNamesCount) {
    // With no qualifying name, there is no render node to report.
    EXPECT_EQ(find_render_node(card({"card0", "renderD", "renderDx", "renderD12a", "controlD64"})),
              std::nullopt);
}

// Minor 3 of major 1 is /dev/null's, so the open succeeds.
TEST_F(DeviceTree, RenderNodeOpens) {
    // Skips the test if the node cannot be made.
    NODE_OR_SKIP("dri/renderD128");
    // With the node open and no variables set, the AMD card is usable.
    expect_access(probe(card({"card0", "renderD128"}), amd), "/dev/dri/renderD128", true, std::nullopt);
}

// The node is listed in sysfs, but no node exists under dev.
TEST_F(DeviceTree, RenderNodeMissingFromThisDev) {
    // A container without --device /dev/dri: sysfs is the host's, /dev is not.
    expect_access(probe(card({"card0", "renderD128"}), amd), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 is missing (no such device node in this process's /dev)",
                  UnusableWhy::Missing);
}

// Major 1 with minor 200 has no driver, so an open fails with ENXIO.
TEST_F(DeviceTree, NoDriverBehindTheNode) {
    // Minor 200 stands in for a node whose open fails with ENXIO.
    NODE_OR_SKIP("dri/renderD128", 200);  // the memory driver has no minor 200: ENXIO
    // The open's ENXIO maps to NoDriver with its text.
    expect_access(probe(card({"renderD128"}), amd), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 has no driver behind it", UnusableWhy::NoDriver);
}

// The node has minor 200, so an open would fail.
TEST_F(DeviceTree, SuspendedGpuIsCheckedWithoutAnOpen) {
    // A node with no driver behind it fails to open (ENXIO), but passes the
    // check that stands in for the open while the GPU sleeps: proof that no
    // open was made.
    NODE_OR_SKIP("dri/renderD128", 200);
    // card0 lists only renderD128 under its drm directory.
    const fs::path card_dir = card({"renderD128"});
    // The function's power/runtime_status, which the probe reads before choosing between an open
    // and a check.
    const fs::path status = dir / "sys/devices/pci0000:00" / address / "power/runtime_status";
    // The function directory exists, but power/ must be made.
    fs::create_directories(status.parent_path());
    // For both sleep states the probe reports usable even though an open would fail, which shows
    // no open was made.
    for (const char* word : {"suspended\n", "suspending\n"}) {
        std::ofstream(status) << word;
        // A usable result here could only come from the check, since an open would return ENXIO.
        expect_access(probe(card_dir, amd), "/dev/dri/renderD128", true, std::nullopt);
    }
    // For any other status word the probe opens the node and gets the ENXIO result.
    for (const char* word : {"active\n", "resuming\n", "unsupported\n", "error\n"}) {
        // Each word replaces the file's content, because an ofstream truncates by default.
        std::ofstream(status) << word;
        // Each of these words leads to the open and its ENXIO failure.
        expect_access(probe(card_dir, amd), "/dev/dri/renderD128", false,
                      "/dev/dri/renderD128 has no driver behind it", UnusableWhy::NoDriver);
    }
    // The check still sees what an open would have: the node missing, or something else in its place.
    std::ofstream(status) << "suspended\n";
    // With the node gone while suspended, the check must still report it missing.
    fs::remove(dev / "dri/renderD128");
    // While suspended, a missing node is still reported as missing.
    expect_access(probe(card_dir, amd), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 is missing (no such device node in this process's /dev)",
                  UnusableWhy::Missing);
    // A directory in the node's place while suspended is reported as not a device node.
    fs::create_directories(dev / "dri/renderD128");
    // The check reports a directory in the node's place as no device node.
    expect_access(probe(card_dir, amd), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 is not a device node", UnusableWhy::NotDeviceNode);
}

// Builds things in the node's place with no sleep state, so the probe does its open.
TEST_F(DeviceTree, SomethingElseInTheNodesPlace) {
    // dri is made by hand because no node is created in this test.
    fs::create_directories(dev / "dri");
    // A regular file named like the node.
    std::ofstream(dev / "dri/renderD128") << "not a device\n";
    // card0 listing renderD128, made after the file so the tree matches a real machine.
    const fs::path card_dir = card({"renderD128"});
    // A regular file is reported as not a device node rather than opened.
    expect_access(probe(card_dir, amd), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 is not a device node", UnusableWhy::NotDeviceNode);
    // Removes the file before putting a directory in its place.
    fs::remove(dev / "dri/renderD128");
    // A directory in the node's place.
    fs::create_directories(dev / "dri/renderD128");
    // A directory falls through to the open and shows up as EISDIR's generic text with code Other.
    expect_access(probe(card_dir, amd), "/dev/dri/renderD128", false,
                  std::string("/dev/dri/renderD128: ") + std::strerror(EISDIR), UnusableWhy::Other);
}

// With no render node to open, the GPU counts as usable and no node is reported.
TEST_F(DeviceTree, NoRenderNodeListedIsUsable) {
    // card0 lists no renderD entry.
    expect_access(probe(card({"card0"}), intel), std::nullopt, true, std::nullopt);
    // card5 does not exist, so no node is found there either.
    expect_access(probe(dir / "sys/class/drm/card5", amd), std::nullopt, true, std::nullopt);
}

// The variables are checked only after the node has opened.
TEST_F(DeviceTree, VariablesAfterTheOpen) {
    // The node must open, so the variable alone decides.
    NODE_OR_SKIP("dri/renderD128");
    // card0 listing renderD128.
    const fs::path card_dir = card({"renderD128"});
    // The node opens, then ROCR_VISIBLE_DEVICES="-1" hides every AMD GPU.
    expect_access(probe(card_dir, amd, {{}, "-1", {}, {}, {}}), "/dev/dri/renderD128", false,
                  R"(ROCR_VISIBLE_DEVICES="-1" hides every AMD GPU)", UnusableWhy::HiddenByVariable);
    // Probed again to read hidden_by, which expect_access only checks for presence.
    const GpuAccess hidden = probe(card_dir, amd, {{}, "-1", {}, {}, {}});
    // ASSERT so hidden_by is not dereferenced when empty.
    ASSERT_TRUE(hidden.hidden_by);
    // The name of the variable that hid the GPU.
    EXPECT_EQ(std::string(hidden.hidden_by->name), "ROCR_VISIBLE_DEVICES");
    // Its raw value.
    EXPECT_EQ(hidden.hidden_by->value, "-1");
    // CUDA_VISIBLE_DEVICES does not apply to AMD, so the same card stays usable.
    expect_access(probe(card_dir, amd, cuda("")), "/dev/dri/renderD128", true, std::nullopt);
    // Without a render node the variable is the only evidence.
    expect_access(probe(dir / "sys/class/drm/card5", nvidia, cuda("-1")), std::nullopt, false,
                  R"(CUDA_VISIBLE_DEVICES="-1" hides every NVIDIA GPU)", UnusableWhy::HiddenByVariable);
}

// The missing node is reported even though HIP_VISIBLE_DEVICES="" would also hide the GPU.
TEST_F(DeviceTree, FailedOpenIsNamedBeforeTheVariables) {
    // The open fails first, so its reason wins over the variable's.
    expect_access(probe(card({"renderD128"}), amd, {{}, {}, "", {}, {}}), "/dev/dri/renderD128", false,
                  "/dev/dri/renderD128 is missing (no such device node in this process's /dev)",
                  UnusableWhy::Missing);
}

// No dri node is made, so success can only come from the vendor's nodes.
TEST_F(DeviceTree, NvidiaDriverNodesOpen) {
    // The vendor's container runtime: /dev/nvidiactl and /dev/nvidia0, no /dev/dri.
    NODE_OR_SKIP("nvidiactl");
    // Minor 3 again, so this node opens too.
    NODE_OR_SKIP("nvidia0");
    // Device Minor 0 leads to /dev/nvidia0 as the reported node.
    information(nvidia_information);
    // renderD128 is listed in sysfs but not present under dev, and the probe does not report it
    // missing.
    const fs::path card_dir = card({"renderD128"});
    // With both vendor nodes present, the GPU is usable through nvidia0.
    expect_access(probe(card_dir, nvidia), "/dev/nvidia0", true, std::nullopt);
    // A GPU- id names a device, so the GPU stays usable.
    expect_access(probe(card_dir, nvidia, cuda("GPU-5f0b")), "/dev/nvidia0", true, std::nullopt);
    // An empty CUDA_VISIBLE_DEVICES hides it.
    expect_access(probe(card_dir, nvidia, cuda("")), "/dev/nvidia0", false,
                  R"(CUDA_VISIBLE_DEVICES="" hides every NVIDIA GPU)", UnusableWhy::HiddenByVariable);
}

// Gives nvidia0 minor 200, which would fail an open with ENXIO.
TEST_F(DeviceTree, NvidiaGpuNodeIsNeverOpened) {
    // A GPU node that would fail its open (ENXIO) is usable: its open would
    // initialise the GPU, so it is only checked. The control node is opened.
    NODE_OR_SKIP("nvidiactl");
    // nvidia0 has minor 200, so an open of it would fail.
    NODE_OR_SKIP("nvidia0", 200);
    // Minor 0 points the probe at nvidia0.
    information(nvidia_information);
    // No render node is listed, so the vendor nodes are the only path.
    const fs::path card_dir = card({});
    // Usable, so nvidia0 was not opened.
    expect_access(probe(card_dir, nvidia), "/dev/nvidia0", true, std::nullopt);
    // Replaces the control node with one whose open fails.
    fs::remove(dev / "nvidiactl");
    // The replacement control node has minor 200.
    NODE_OR_SKIP("nvidiactl", 200);
    // The control node is opened, so its ENXIO is reported while device_node still names nvidia0.
    expect_access(probe(card_dir, nvidia), "/dev/nvidia0", false, "/dev/nvidiactl has no driver behind it",
                  UnusableWhy::NoDriver);
}

// Minor 1 in the information file points at /dev/nvidia1, which is not made.
TEST_F(DeviceTree, NvidiaGpuNodeMissing) {
    // The control node exists and opens.
    NODE_OR_SKIP("nvidiactl");
    // Kept to show that an openable render node does not rescue an NVIDIA card whose vendor node
    // is missing.
    NODE_OR_SKIP("dri/renderD128");  // opens, but CUDA does not use it
    // Minor 1 in the driver's file.
    information("Device Minor: \t 1\n");
    // The probe reports /dev/nvidia1 as the node and as missing.
    expect_access(probe(card({"renderD128"}), nvidia), "/dev/nvidia1", false,
                  "/dev/nvidia1 is missing (no such device node in this process's /dev)",
                  UnusableWhy::Missing);
}

// Only the GPU node exists, so the missing control node is the one named.
TEST_F(DeviceTree, NvidiaControlNodeMissing) {
    // nvidia0 exists, but nvidiactl does not.
    NODE_OR_SKIP("nvidia0");
    // Minor 0 points at nvidia0.
    information(nvidia_information);
    // device_node stays nvidia0, while the reason names nvidiactl.
    expect_access(probe(card({}), nvidia), "/dev/nvidia0", false,
                  "/dev/nvidiactl is missing (no such device node in this process's /dev)",
                  UnusableWhy::Missing);
}

// An information file without a minor gives no vendor node, so the render node is probed instead.
TEST_F(DeviceTree, NvidiaInformationWithoutMinorFallsBackToTheRenderNode) {
    // A render node that opens.
    NODE_OR_SKIP("dri/renderD128");
    // The file has no Device Minor line.
    information("Model: \t\t NVIDIA GeForce RTX 4090\n");
    // Falls back to the render node, which opens.
    expect_access(probe(card({"renderD128"}), nvidia), "/dev/dri/renderD128", true, std::nullopt);
}

// Even with an information file present, an AMD card is probed through its render node only.
TEST_F(DeviceTree, NvidiaInformationCountsForNvidiaCardsOnly) {
    // A render node that opens.
    NODE_OR_SKIP("dri/renderD128");
    information(nvidia_information);  // and no /dev/nvidia* at all
    // An AMD card ignores the NVIDIA file.
    expect_access(probe(card({"renderD128"}), amd), "/dev/dri/renderD128", true, std::nullopt);
}

// With each bad address the information file is not read. If it were, minor 0 would lead to a
// missing /dev/nvidia0 and an unusable result, so usable through the render node shows it was not.
TEST_F(DeviceTree, PciAddressIsNoPath) {
    // A render node that opens.
    NODE_OR_SKIP("dri/renderD128");
    // A valid file that would lead to the missing nvidia0 if read.
    information(nvidia_information);
    // card0 listing renderD128.
    const fs::path card_dir = card({"renderD128"});
    // Empty, dot, dot-dot and slash-containing addresses, any of which could point the file path
    // elsewhere.
    for (const char* bad : {"", ".", "..", "../gpus/0000:01:00.0"}) {
        // Each bad address falls back to the render node, which opens.
        expect_access(probe_gpu_access_from(card_dir, nvidia, bad, root(), {}), "/dev/dri/renderD128", true,
                      std::nullopt);
    }
}

// Only report entries with a candidate index are probed, each by its own name, vendor and address,
// with the same variables.
TEST_F(DeviceTree, EveryKeptCardOfAReportInItsOrder) {
    // The render node card0 will open.
    NODE_OR_SKIP("dri/renderD128");
    // Builds card0 in sysfs; no other card exists there.
    card({"card0", "renderD128"});
    // Three report entries built by hand, as scan_drm_gpus_in would report them.
    std::vector<AdapterReport> adapters(3);
    // card0 points to the second candidate.
    adapters[0].name = "card0";  // kept, the second candidate in the listing
    // AMD, so CUDA_VISIBLE_DEVICES does not hide it.
    adapters[0].vendor_id = amd;
    // card0's address, where its sysfs tree lives.
    adapters[0].pci_address = address;
    // The candidate index marks the entry as kept.
    adapters[0].candidate = 1;
    // Has no candidate index, so no access is filled.
    adapters[1].name = "card1";  // skipped by the scan
    // The reason the scan gave for skipping card1.
    adapters[1].skipped = "vendor id 0";
    // card2 has no sysfs tree here, so no render node is found.
    adapters[2].name = "card2";  // kept, listing no render node
    // NVIDIA, so cuda("-1") hides it.
    adapters[2].vendor_id = nvidia;
    // Candidate index 0 marks card2 as kept.
    adapters[2].candidate = 0;
    // Fills access on the kept entries in place; cuda("-1") affects only the NVIDIA entry.
    probe_adapters_access_from(adapters, root(), cuda("-1"));
    // ASSERT so the access is present before its fields are checked.
    ASSERT_TRUE(adapters[0].access);
    // value_or keeps the call well-formed even if the ASSERT above were removed.
    expect_access(adapters[0].access.value_or(GpuAccess{}), "/dev/dri/renderD128", true, std::nullopt);
    // The skipped entry gets no access at all.
    EXPECT_FALSE(adapters[1].access);
    // The NVIDIA entry was probed too.
    ASSERT_TRUE(adapters[2].access);
    // With no node, the variable alone hides card2.
    expect_access(adapters[2].access.value_or(GpuAccess{}), std::nullopt, false,
                  R"(CUDA_VISIBLE_DEVICES="-1" hides every NVIDIA GPU)", UnusableWhy::HiddenByVariable);
}

// Runs probe in a child process without root's file permission override
// (as the nobody user), returning "usable|code|group|why".
std::string probe_as_nobody(const fs::path& card_dir, const MachineRoot& root) {
    // The child writes its result into pipe_ends[1] and the parent reads pipe_ends[0].
    int pipe_ends[2];
    // The failure text takes the place of a result and makes the caller's comparison fail.
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    // The drop to nobody runs in a child, so the test process keeps root for the rest of the
    // suite.
    const pid_t child = ::fork();
    // Child only.
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Sent if any privilege drop fails, so the parent never sees a result probed as root.
        std::string out = "setuid failed";
        // Supplementary groups go first, then the group, then the user, because once setuid has
        // left root the process can no longer change its groups. 65534 is nobody's id.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            // Probed as the AMD card at the fixture's address.
            const GpuAccess access = probe_gpu_access_from(card_dir, amd, "0000:01:00.0", root, {});
            // Serialises usable, code name, group and reason with | so one string compare checks
            // all four.
            out = std::string(access.usable ? "usable" : "unusable") + "|" +
                  (access.why_code ? unusable_why_name(*access.why_code) : "") + "|" + access.group + "|" +
                  access.why.value_or("");
        }
        // The pipe is drained by the parent, so a short write here is reported through the exit
        // status.
        const ssize_t written = ::write(pipe_ends[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // Collects everything the child wrote.
    std::string got;
    // A fixed read buffer.
    char buffer[512];
    // Bytes from the last read, or 0 at end of file and -1 on error.
    ssize_t n;
    // The parent's own write end is closed above, so read returns 0 once the child exits instead
    // of blocking.
    while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    // Filled by waitpid but not checked; the output alone decides.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Empty if the child wrote nothing.
    return got;
}

// Root is needed to create nodes and to drop to another user.
TEST_F(DeviceTree, RefusedByPermissionBitsNamesTheGroup) {
    // Skips unless running as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make nodes and then leave root";
    // Mode 0660 with root as owner and group shuts nobody out, so the open fails with EACCES.
    NODE_OR_SKIP("dri/renderD128", 3, 0660);  // root's group
    // card0 listing renderD128.
    const fs::path card_dir = card({"renderD128"});
    // nobody gets EACCES, and the group is named.
    EXPECT_EQ(probe_as_nobody(card_dir, root()),
              "unusable|permission|root|/dev/dri/renderD128 is refused by its permission bits (group root)");
    // The check that stands in for the open of a sleeping GPU sees the same.
    const fs::path status = dir / "sys/devices/pci0000:00" / address / "power/runtime_status";
    // Makes power/ for the status file.
    fs::create_directories(status.parent_path());
    // Puts the GPU to sleep, so the node is checked rather than opened.
    std::ofstream(status) << "suspended\n";
    // The check gives the same permission result as the open.
    EXPECT_EQ(probe_as_nobody(card_dir, root()),
              "unusable|permission|root|/dev/dri/renderD128 is refused by its permission bits (group root)");
    // Awake again, so the next probe opens the node.
    fs::remove(status);
    // A group without a name is shown by its number.
    ASSERT_EQ(::chown((dev / "dri/renderD128").c_str(), 0, 54321), 0);
    // With no name for the group, its number is shown in both the group field and the text.
    EXPECT_EQ(
        probe_as_nobody(card_dir, root()),
        "unusable|permission|54321|/dev/dri/renderD128 is refused by its permission bits (group 54321)");
}

}  // namespace
