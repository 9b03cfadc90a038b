/*
 * Runs the NVML probe against a library picked by path (KELVO_NVML_FULL, _PARTIAL or _BASIC). That
 * library answers as the KELVO_STANDIN_* variables tell it and writes each call it receives, one
 * per line, to the file named by KELVO_STANDIN_LOG. Each test checks the VRAM figure returned, the
 * exact call sequence read back from that log and, when a GpuLibraryReport is passed, its outcome
 * and facts. A call without a report makes only the memory calls; a report adds each device's
 * detail queries and the driver version. Helpers for bus ids, buffer text, compute capability and
 * merging the figure into candidates are checked without the library.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/gpu/nvml_probe.hpp"
#include "tests/native/case_name.hpp"

namespace {

namespace fs = std::filesystem;
// One GiB; 24 * gib is 25769803776, the total the DEVICES lists below use.
constexpr std::uint64_t gib = 1ULL << 30;

// Runs the probe against the stand-in library, which behaves as the
// environment tells it and logs each call it receives.
class NvmlStandIn : public testing::Test {
protected:
    // The process id in the name keeps test processes that run at once from sharing a log.
    fs::path log = fs::temp_directory_path() / ("kelvo-nvml-" + std::to_string(::getpid()) + ".log");

    // Points the library's log here and clears every behaviour variable, so a value set in one
    // test never reaches the next.
    void SetUp() override {
        ::setenv("KELVO_STANDIN_LOG", log.c_str(), 1);
        for (const char* name :
             {"KELVO_STANDIN_INIT", "KELVO_STANDIN_COUNT", "KELVO_STANDIN_DEVICES", "KELVO_STANDIN_BUSIDS",
              "KELVO_STANDIN_PCI_IDS", "KELVO_STANDIN_NAMES", "KELVO_STANDIN_UUIDS", "KELVO_STANDIN_CCS",
              "KELVO_STANDIN_FREE", "KELVO_STANDIN_DRIVER"})
            ::unsetenv(name);
    }
    // Removing the log leaves the next test's calls() empty; a test that probes twice removes it
    // itself in between.
    void TearDown() override {
        ::unsetenv("KELVO_STANDIN_LOG");
        fs::remove(log);
    }

    // Reads the log back as one string per line in call order; a missing log gives an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

using Calls = std::vector<std::string>;

TEST_F(NvmlStandIn, LargestTotalOverDevices) {
    ::setenv("KELVO_STANDIN_DEVICES", "8589934592,25769803776", 1);
    // 8 GiB and 24 GiB give the larger, 24 GiB. The calls show init before count, a handle lookup
    // before each memory query, and shutdown before unload.
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL), 24 * gib);
    EXPECT_EQ(calls(),
              (Calls{"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
                     "nvmlDeviceGetMemoryInfo 0", "nvmlDeviceGetHandleByIndex_v2 1",
                     "nvmlDeviceGetMemoryInfo 1", "nvmlShutdown", "unload"}));
}

TEST_F(NvmlStandIn, FailingDevicesAreSkipped) {
    // The failing devices leave a handle or a record behind; the last two
    // leave a plausible 24 GiB, larger than any device that answers.
    ::setenv("KELVO_STANDIN_DEVICES",
             "4294967296,nohandle,nullhandle,nomem,8589934592,nomem:25769803776,nohandle:25769803776", 1);
    // Only device 0 (4 GiB) and device 4 (8 GiB) answer fully. nohandle and nullhandle get no
    // memory query, nomem is queried but dropped, and the totals after "nomem:" and "nohandle:"
    // are never used.
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL), 8 * gib);
    EXPECT_EQ(calls(), (Calls{"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2",
                              "nvmlDeviceGetHandleByIndex_v2 0", "nvmlDeviceGetMemoryInfo 0",
                              "nvmlDeviceGetHandleByIndex_v2 1", "nvmlDeviceGetHandleByIndex_v2 2",
                              "nvmlDeviceGetHandleByIndex_v2 3", "nvmlDeviceGetMemoryInfo 3",
                              "nvmlDeviceGetHandleByIndex_v2 4", "nvmlDeviceGetMemoryInfo 4",
                              "nvmlDeviceGetHandleByIndex_v2 5", "nvmlDeviceGetMemoryInfo 5",
                              "nvmlDeviceGetHandleByIndex_v2 6", "nvmlShutdown", "unload"}));
}

// A broken library may report any count: past nvml_max_devices the probe asks
// about the first that many indexes, and below it about every one. One past
// the bound shows the cut as well as 2^31 would, without the minutes an
// unbounded probe would take over that.
TEST_F(NvmlStandIn, DeviceCountIsBounded) {
    ::setenv("KELVO_STANDIN_DEVICES", "8589934592", 1);
    // At the bound the outcome is still "devices"; one past it is "too-many-devices". The figure
    // is 8 GiB both times.
    for (const unsigned int reported : {nvml_max_devices, nvml_max_devices + 1}) {
        ::setenv("KELVO_STANDIN_COUNT", std::to_string(reported).c_str(), 1);
        GpuLibraryReport report;
        EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 8 * gib);
        EXPECT_STREQ(gpu_library_outcome(report),
                     reported > nvml_max_devices ? "too-many-devices" : "devices");
        // Cleared so that the plain call's lines are the only ones read next.
        fs::remove(log);
        EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL), 8 * gib);  // the plain call's calls
        Calls expected = {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
                          "nvmlDeviceGetMemoryInfo 0"};
        // Indexes 1 up to nvml_max_devices - 1 are each looked up once; none at or past the bound
        // is asked.
        for (unsigned int index = 1; index < nvml_max_devices; ++index) {
            expected.push_back("nvmlDeviceGetHandleByIndex_v2 " + std::to_string(index));
        }
        expected.insert(expected.end(), {"nvmlShutdown", "unload"});
        const Calls made = calls();
        // Compared whole, reported by size: a failure would print thousands of lines.
        EXPECT_TRUE(made == expected)
            << "a count of " << reported << " made " << made.size() << " calls, not " << expected.size();
    }
}

// init and count, when not null, set that call's behaviour; "fail" makes the call fail. outcome is
// the text expected for the report.
struct FailureCase {
    const char* name;
    const char* init;
    const char* count;
    const char* devices;
    Calls calls;
    const char* outcome;  // gpu_library_outcome of the report
};

// A failed init is followed straight by unload, with no shutdown; every later failure still shuts
// down before unloading. An empty device list reports "no-devices", while devices that all fail
// still report "devices" with a figure of 0.
const std::vector<FailureCase> failures = {
    {"init_fails_no_shutdown",
     "fail",
     nullptr,
     "8589934592",
     {"load", "nvmlInit_v2", "unload"},
     "init-failed"},
    {"count_fails",
     nullptr,
     "fail",
     "8589934592",
     {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlShutdown", "unload"},
     "count-failed"},
    {"no_devices",
     nullptr,
     nullptr,
     "",
     {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlShutdown", "unload"},
     "no-devices"},
    {"no_device_answers",
     nullptr,
     nullptr,
     "nohandle,nomem",
     {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
      "nvmlDeviceGetHandleByIndex_v2 1", "nvmlDeviceGetMemoryInfo 1", "nvmlShutdown", "unload"},
     "devices"},
    {"failed_memory_query_total_ignored",
     nullptr,
     nullptr,
     "nomem:25769803776",
     {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
      "nvmlDeviceGetMemoryInfo 0", "nvmlShutdown", "unload"},
     "devices"},
    {"failed_lookup_handle_never_queried",
     nullptr,
     nullptr,
     "nohandle:25769803776",
     {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0", "nvmlShutdown",
      "unload"},
     "devices"},
};

class NvmlFailure : public NvmlStandIn, public testing::WithParamInterface<FailureCase> {};

// Each case runs twice: a plain call checks the calls, and a call with a report checks the
// outcome. Both return 0.
TEST_P(NvmlFailure, ContributesNothing) {
    const FailureCase& c = GetParam();
    if (c.init) ::setenv("KELVO_STANDIN_INIT", c.init, 1);
    if (c.count) ::setenv("KELVO_STANDIN_COUNT", c.count, 1);
    ::setenv("KELVO_STANDIN_DEVICES", c.devices, 1);
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL), 0u);
    EXPECT_EQ(calls(), c.calls);
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 0u);
    EXPECT_STREQ(gpu_library_outcome(report), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Library, NvmlFailure, testing::ValuesIn(failures), CaseName());

TEST_F(NvmlStandIn, MissingSymbolUnloadsWithoutStarting) {
    ::setenv("KELVO_STANDIN_DEVICES", "8589934592", 1);
    GpuLibraryReport report;
    // The partial library lacks a symbol the probe needs, so it is loaded and unloaded without
    // init and reported "incomplete".
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_PARTIAL, &report), 0u);
    EXPECT_EQ(calls(), (Calls{"load", "unload"}));
    EXPECT_STREQ(gpu_library_outcome(report), "incomplete");
}

TEST_F(NvmlStandIn, MissingLibraryGivesNothing) {
    GpuLibraryReport report;
    // A path that cannot be loaded logs no call, not even load, and reports "not-found". A default
    // report, from no probe at all, reads "not-needed".
    EXPECT_EQ(probe_nvml_vram_from("/nonexistent/libnvidia-ml.so.1", &report), 0u);
    EXPECT_TRUE(calls().empty());
    EXPECT_STREQ(gpu_library_outcome(report), "not-found");
    EXPECT_STREQ(gpu_library_outcome(GpuLibraryReport{}), "not-needed");
}

// The device's calls that only a report makes, after its memory.
Calls detail_calls(unsigned int index) {
    // The leading space matches the log's "call index" form.
    const std::string i = " " + std::to_string(index);
    return {"nvmlDeviceGetPciInfo_v3" + i, "nvmlDeviceGetName" + i, "nvmlDeviceGetUUID" + i,
            "nvmlDeviceGetCudaComputeCapability" + i};
}

// With a report, each device whose handle answered gets PCI info, name, UUID and compute
// capability after its memory query, even when that query failed (device 1). Device 2, with no
// handle, gets none of these. The driver version is asked once, after the devices.
TEST_F(NvmlStandIn, ReportAsksWhatTellsDevicesApart) {
    ::setenv("KELVO_STANDIN_DEVICES", "25769803776,nomem:8589934592,nohandle", 1);
    ::setenv("KELVO_STANDIN_FREE", "21635383296", 1);
    ::setenv("KELVO_STANDIN_BUSIDS", "00000000:01:00.0,0000ABCD:0A:1F.7", 1);
    ::setenv("KELVO_STANDIN_PCI_IDS", "268410de,220410de", 1);
    ::setenv("KELVO_STANDIN_NAMES", "NVIDIA GeForce RTX 4090,NVIDIA GeForce RTX 3060", 1);
    ::setenv("KELVO_STANDIN_UUIDS", "GPU-5f3c0e4a,GPU-77aa", 1);
    ::setenv("KELVO_STANDIN_CCS", "8.9,8.6", 1);
    ::setenv("KELVO_STANDIN_DRIVER", "550.54.14", 1);
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 24 * gib);

    Calls expected = {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
                      "nvmlDeviceGetMemoryInfo 0"};
    for (const std::string& call : detail_calls(0)) expected.push_back(call);
    expected.insert(expected.end(), {"nvmlDeviceGetHandleByIndex_v2 1", "nvmlDeviceGetMemoryInfo 1"});
    for (const std::string& call : detail_calls(1)) expected.push_back(call);
    expected.insert(expected.end(), {"nvmlDeviceGetHandleByIndex_v2 2", "nvmlSystemGetDriverVersion",
                                     "nvmlShutdown", "unload"});
    EXPECT_EQ(calls(), expected);

    ASSERT_EQ(report.devices.size(), 3u);
    const GpuDeviceReport& first = report.devices[0];
    EXPECT_TRUE(first.handle);
    EXPECT_EQ(first.total_bytes, 24 * gib);
    EXPECT_EQ(first.free_bytes, 21635383296u);
    EXPECT_EQ(first.pci_address, "0000:01:00.0");
    // The PCI id is kept as the library gives it, vendor in the low half.
    EXPECT_EQ(first.pci_device_id, 0x268410deu);
    EXPECT_EQ(first.name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(first.uuid, "GPU-5f3c0e4a");
    EXPECT_EQ(first.compute_capability, "8.9");
    // A failed memory query leaves its figures unknown, not the rest.
    const GpuDeviceReport& second = report.devices[1];
    EXPECT_EQ(second.total_bytes, std::nullopt);
    EXPECT_EQ(second.free_bytes, std::nullopt);
    EXPECT_EQ(second.pci_address, "abcd:0a:1f.7");
    EXPECT_EQ(second.compute_capability, "8.6");
    EXPECT_FALSE(report.devices[2].handle);
    EXPECT_EQ(report.devices[2].name, std::nullopt);
    EXPECT_EQ(report.driver_version, "550.54.14");

    // The plain call makes the five calls alone.
    fs::remove(log);
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL), 24 * gib);
    EXPECT_EQ(calls(), (Calls{"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2",
                              "nvmlDeviceGetHandleByIndex_v2 0", "nvmlDeviceGetMemoryInfo 0",
                              "nvmlDeviceGetHandleByIndex_v2 1", "nvmlDeviceGetMemoryInfo 1",
                              "nvmlDeviceGetHandleByIndex_v2 2", "nvmlShutdown", "unload"}));
}

// Each call failing, or answering with no text the buffer holds: that fact
// alone is unknown.
TEST_F(NvmlStandIn, FailingDetailsLeaveTheirFactsUnknown) {
    ::setenv("KELVO_STANDIN_DEVICES", "25769803776,25769803776,25769803776", 1);
    ::setenv("KELVO_STANDIN_BUSIDS", "unterminated,fail,00000000:03:00.0", 1);
    ::setenv("KELVO_STANDIN_NAMES", ("unterminated,fail," + std::string(nvml_name_size, 'N')).c_str(), 1);
    ::setenv("KELVO_STANDIN_UUIDS", "fail,unterminated,GPU-3", 1);
    ::setenv("KELVO_STANDIN_CCS", "fail,-1.0,9.0", 1);
    ::setenv("KELVO_STANDIN_FREE", "1,30000000000,2", 1);  // the second above its total
    ::setenv("KELVO_STANDIN_DRIVER", "unterminated", 1);
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 24 * gib);
    ASSERT_EQ(report.devices.size(), 3u);
    for (const GpuDeviceReport& device : report.devices) {
        EXPECT_EQ(device.total_bytes, 24 * gib);
        EXPECT_EQ(device.name, std::nullopt) << device.index;  // the third's takes 97 bytes
    }
    EXPECT_EQ(report.devices[0].pci_address, std::nullopt);
    EXPECT_EQ(report.devices[0].pci_device_id, std::nullopt);
    EXPECT_EQ(report.devices[1].pci_address, std::nullopt);
    EXPECT_EQ(report.devices[2].pci_address, "0000:03:00.0");
    EXPECT_EQ(report.devices[0].uuid, std::nullopt);
    EXPECT_EQ(report.devices[1].uuid, std::nullopt);
    EXPECT_EQ(report.devices[2].uuid, "GPU-3");
    EXPECT_EQ(report.devices[0].compute_capability, std::nullopt);
    EXPECT_EQ(report.devices[1].compute_capability, std::nullopt);
    EXPECT_EQ(report.devices[2].compute_capability, "9.0");
    EXPECT_EQ(report.devices[0].free_bytes, 1u);
    // 30000000000 is above the 25769803776 total, so this free figure is dropped while the others
    // stand.
    EXPECT_EQ(report.devices[1].free_bytes, std::nullopt);
    // An unterminated driver version is as unknown as a failed one.
    EXPECT_EQ(report.driver_version, std::nullopt);
    EXPECT_STREQ(gpu_library_outcome(report), "devices");
}

TEST_F(NvmlStandIn, LibraryWithTheFiveCallsAloneGivesTheirFacts) {
    ::setenv("KELVO_STANDIN_DEVICES", "25769803776", 1);
    ::setenv("KELVO_STANDIN_BUSIDS", "00000000:01:00.0", 1);
    ::setenv("KELVO_STANDIN_DRIVER", "550.54.14", 1);
    GpuLibraryReport report;
    // The basic library offers only the five calls, so no detail or driver query is made even
    // though their variables are set. The free figure, 12 GiB here, comes from the memory query
    // alone.
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_BASIC, &report), 24 * gib);
    EXPECT_EQ(calls(),
              (Calls{"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
                     "nvmlDeviceGetMemoryInfo 0", "nvmlShutdown", "unload"}));
    ASSERT_EQ(report.devices.size(), 1u);
    EXPECT_TRUE(report.devices[0].handle);
    EXPECT_EQ(report.devices[0].free_bytes, 12 * gib);
    EXPECT_EQ(report.devices[0].pci_address, std::nullopt);
    EXPECT_EQ(report.devices[0].name, std::nullopt);
    EXPECT_EQ(report.driver_version, std::nullopt);
}

struct BusIdCase {
    const char* name;
    const char* bus_id;
    // A null address means the bus id should give none.
    const char* address;  // null: none
};

// An eight-digit domain is cut to four digits when its leading zeros allow it, and 00010000 keeps
// 10000. A four-digit domain stands as it is. Nine digits, no domain or a one-digit bus give none.
// The device must be at most 0x1f and the function at most 7, upper case is lowered, and any
// trailing text or an empty id gives none.
const std::vector<BusIdCase> bus_ids = {
    {"eight_digit_domain", "00000000:01:00.0", "0000:01:00.0"},
    {"upper_case_lowered", "00000000:AF:1E.7", "0000:af:1e.7"},
    {"wide_domain_kept", "00010000:01:00.0", "10000:01:00.0"},
    {"four_digit_domain", "0000:65:00.0", "0000:65:00.0"},
    {"legacy_short_domain", "0000:1:00.0", nullptr},
    {"no_domain", ":01:00.0", nullptr},
    {"nine_digit_domain", "000000000:01:00.0", nullptr},
    {"function_past_seven", "00000000:01:00.8", nullptr},
    {"device_past_31", "00000000:01:20.0", nullptr},
    {"not_hex", "0000000g:01:00.0", nullptr},
    {"trailing_text", "00000000:01:00.0 ", nullptr},
    {"empty", "", nullptr},
};

class BusId : public testing::TestWithParam<BusIdCase> {};

TEST_P(BusId, InTheKernelsForm) {
    const BusIdCase& c = GetParam();
    const std::optional<std::string> address = pci_address_from_bus_id(c.bus_id);
    // Checked apart, since a null const char* cannot be compared as a string.
    if (c.address == nullptr) {
        EXPECT_EQ(address, std::nullopt);
    } else {
        EXPECT_EQ(address, c.address);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, BusId, testing::ValuesIn(bus_ids), CaseName());

TEST(NvmlBufferText, UpToTheFirstNulInsideTheBuffer) {
    const char full[4] = {'a', 'b', 'c', 'd'};
    // Text is taken only when a NUL lies inside the given size. An empty result is unknown too.
    EXPECT_EQ(nvml_buffer_text(full, sizeof full), std::nullopt);
    const char ended[4] = {'a', 'b', '\0', 'd'};
    EXPECT_EQ(nvml_buffer_text(ended, sizeof ended), "ab");
    const char empty[4] = {};
    EXPECT_EQ(nvml_buffer_text(empty, sizeof empty), std::nullopt);
    // The capability reads "major.minor", and a negative major gives none.
    EXPECT_EQ(compute_capability_text(8, 6), "8.6");
    EXPECT_EQ(compute_capability_text(10, 0), "10.0");
    EXPECT_EQ(compute_capability_text(-1, 0), std::nullopt);
}

GpuCandidate card(std::uint64_t vendor, bool discrete, std::uint64_t vram) {
    GpuCandidate c;
    c.vendor_id = vendor;
    c.is_discrete = discrete;
    c.vram_bytes = vram;
    return c;
}

// Both NVIDIA candidates end up discrete. The one at 0 is raised to the largest library total, 24
// GiB, while the one at 32 GiB keeps its larger figure. Other vendors are not touched.
TEST_F(NvmlStandIn, EveryNvidiaCandidateGetsTheLargestTotal) {
    ::setenv("KELVO_STANDIN_DEVICES", "8589934592,25769803776", 1);
    std::vector<GpuCandidate> list = {card(0x10DE, true, 0), card(0x1002, true, 4 * gib),
                                      card(0x10DE, false, 32 * gib), card(0x8086, false, 0)};
    apply_nvml_vram_from(list, KELVO_NVML_FULL);
    EXPECT_EQ(list[0].vram_bytes, 24 * gib);
    EXPECT_TRUE(list[0].is_discrete);
    EXPECT_EQ(list[1].vram_bytes, 4 * gib);   // other vendors untouched
    EXPECT_EQ(list[2].vram_bytes, 32 * gib);  // keeps its own larger figure
    EXPECT_TRUE(list[2].is_discrete);
    EXPECT_FALSE(list[3].is_discrete);
}

TEST(MergeNvmlVram, ZeroChangesNothing) {
    std::vector<GpuCandidate> list = {card(0x10DE, false, 0)};
    // A figure of 0 leaves the candidate as it was, not even marked discrete.
    merge_nvml_vram(list, 0);
    EXPECT_FALSE(list[0].is_discrete);
    EXPECT_EQ(list[0].vram_bytes, 0u);
}

}  // namespace
