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
constexpr std::uint64_t gib = 1ULL << 30;

// Runs the probe against the stand-in library, which behaves as the
// environment tells it and logs each call it receives.
class NvmlStandIn : public testing::Test {
protected:
    fs::path log = fs::temp_directory_path() / ("kelvo-nvml-" + std::to_string(::getpid()) + ".log");

    void SetUp() override {
        ::setenv("KELVO_STANDIN_LOG", log.c_str(), 1);
        for (const char* name : {"KELVO_STANDIN_INIT", "KELVO_STANDIN_COUNT", "KELVO_STANDIN_DEVICES"})
            ::unsetenv(name);
    }
    void TearDown() override {
        ::unsetenv("KELVO_STANDIN_LOG");
        fs::remove(log);
    }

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
    for (const unsigned int reported : {nvml_max_devices, nvml_max_devices + 1}) {
        ::setenv("KELVO_STANDIN_COUNT", std::to_string(reported).c_str(), 1);
        fs::remove(log);
        GpuLibraryReport report;
        EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 8 * gib);
        EXPECT_STREQ(gpu_library_outcome(report),
                     reported > nvml_max_devices ? "too-many-devices" : "devices");
        Calls expected = {"load", "nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0",
                          "nvmlDeviceGetMemoryInfo 0"};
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

struct FailureCase {
    const char* name;
    const char* init;
    const char* count;
    const char* devices;
    Calls calls;
    const char* outcome;  // gpu_library_outcome of the report
};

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

TEST_P(NvmlFailure, ContributesNothing) {
    const FailureCase& c = GetParam();
    if (c.init) ::setenv("KELVO_STANDIN_INIT", c.init, 1);
    if (c.count) ::setenv("KELVO_STANDIN_COUNT", c.count, 1);
    ::setenv("KELVO_STANDIN_DEVICES", c.devices, 1);
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_FULL, &report), 0u);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_STREQ(gpu_library_outcome(report), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Library, NvmlFailure, testing::ValuesIn(failures), CaseName());

TEST_F(NvmlStandIn, MissingSymbolUnloadsWithoutStarting) {
    ::setenv("KELVO_STANDIN_DEVICES", "8589934592", 1);
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from(KELVO_NVML_PARTIAL, &report), 0u);
    EXPECT_EQ(calls(), (Calls{"load", "unload"}));
    EXPECT_STREQ(gpu_library_outcome(report), "incomplete");
}

TEST_F(NvmlStandIn, MissingLibraryGivesNothing) {
    GpuLibraryReport report;
    EXPECT_EQ(probe_nvml_vram_from("/nonexistent/libnvidia-ml.so.1", &report), 0u);
    EXPECT_TRUE(calls().empty());
    EXPECT_STREQ(gpu_library_outcome(report), "not-found");
    EXPECT_STREQ(gpu_library_outcome(GpuLibraryReport{}), "not-needed");
}

GpuCandidate card(std::uint64_t vendor, bool discrete, std::uint64_t vram) {
    GpuCandidate c;
    c.vendor_id = vendor;
    c.is_discrete = discrete;
    c.vram_bytes = vram;
    return c;
}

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
    merge_nvml_vram(list, 0);
    EXPECT_FALSE(list[0].is_discrete);
    EXPECT_EQ(list[0].vram_bytes, 0u);
}

}  // namespace
