/*
 * Tests the DRM scan end to end: which entries of a class/drm directory become GPU candidates, how
 * each candidate's fields are parsed from its PCI function's files, how card names sort, which PCI
 * addresses a report keeps, and how candidates are scored and one is chosen. Most tests build a
 * tree in a temporary directory with the DrmTree fixture's add_card and then call scan or
 * scan_drm_gpus_in, so every tree starts empty. The scoring and choice tests build GpuCandidate
 * values directly through the candidate helper. The last test runs the scan over machine trees
 * stored under the source directory's fixtures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/drm_scan.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/drm_tree.hpp"

namespace {

namespace fs = std::filesystem;
// One gibibyte, 1073741824 bytes; 16 * gib is 17179869184, well above the 999,000,000 memory cap
// that GpuScore shows.
constexpr std::uint64_t gib = 1ULL << 30;

// A class/drm directory that does not exist gives an empty list, not an exception.
TEST_F(DrmTree, MissingDirectoryIsNoError) { EXPECT_TRUE(scan_drm_gpus_in(dir / "absent").empty()); }

TEST_F(DrmTree, OnlyCardNamesCount) {
    // Both ids are present and valid, so each card below is rejected for its name alone.
    const std::map<std::string, std::string> nvidia = {{"vendor", "0x10de\n"}, {"device", "0x2684\n"}};
    // Connector names such as card0-DP-1, render and control nodes, "card" with no number and
    // "card" followed by a non-digit must all be passed over.
    for (const char* name : {"card0-DP-1", "card1-HDMI-A-1", "renderD128", "controlD64", "card", "cardx1"}) {
        add_card(name, nvidia);
    }
    // A plain file in the listing, here the kind of version file the DRM class directory holds,
    // must not be taken for a card.
    std::ofstream(drm / "version") << "drm 1.1.0 20060810\n";
    // card7 has a valid name, but with no device link and no id files it must still give no
    // candidate.
    fs::create_directory(drm / "card7");  // a card directory without a device
    EXPECT_TRUE(scan().empty());
}

TEST_F(DrmTree, DanglingLinkAndPlainFileAreSkipped) {
    // The link's target does not exist, so following it fails; the scan must skip the entry rather
    // than stop.
    fs::create_directory_symlink("../../devices/gone/drm/card3", drm / "card3");
    std::ofstream(drm / "card4") << "not a directory\n";
    add_card("card0", {{"vendor", "0x1002\n"}});
    // Only card0 survives: card3 dangles and card4 is a regular file, not a directory.
    ASSERT_EQ(scan().size(), 1u);
}

// One row of the vendor table: the files written into the PCI function directory and the fields
// the single resulting candidate must carry.
struct VendorCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::uint64_t vendor, device;
    bool discrete, arc;
    std::uint64_t vram;
};

// From these rows: vendor and device are hex with an optional 0x or 0X prefix, leading blanks
// skipped and trailing text ignored, and an unparsable device gives 0. An NVIDIA card is discrete
// even without memory. An AMD card is discrete only when mem_info_vram_total parses as a nonzero
// decimal, so "0x10" reads as 0 and an overflowing value also gives 0. Memory is taken for AMD
// only. Intel sets arc for device ids 0x56xx and 0x57xx and never for 0x58xx or 0x9axx.
const std::vector<VendorCase> vendor_cases = {
    {"nvidia_discrete_without_memory",
     {{"vendor", "0x10de\n"}, {"device", "0x2684\n"}},
     0x10DE,
     0x2684,
     true,
     false,
     0},
    {"vendor_without_prefix", {{"vendor", "10de"}, {"device", "2684"}}, 0x10DE, 0x2684, true, false, 0},
    {"vendor_upper_prefix_and_blanks", {{"vendor", " \t0X10DE\r\n"}}, 0x10DE, 0, true, false, 0},
    {"vendor_trailing_text_ignored",
     {{"vendor", "0x8086 intel\n"}, {"device", "0x5690zz"}},
     0x8086,
     0x5690,
     false,
     true,
     0},
    {"amd_memory_in_bytes",
     {{"vendor", "0x1002\n"}, {"device", "0x744c\n"}, {"mem_info_vram_total", "17163091968\n"}},
     0x1002,
     0x744c,
     true,
     false,
     17163091968},
    {"amd_apu_carve_out_counts",
     {{"vendor", "0x1002\n"}, {"mem_info_vram_total", "536870912\n"}},
     0x1002,
     0,
     true,
     false,
     536870912},
    {"amd_memory_missing", {{"vendor", "0x1002\n"}}, 0x1002, 0, false, false, 0},
    {"amd_memory_zero", {{"vendor", "0x1002\n"}, {"mem_info_vram_total", "0\n"}}, 0x1002, 0, false, false, 0},
    {"amd_memory_letters",
     {{"vendor", "0x1002\n"}, {"mem_info_vram_total", "lots\n"}},
     0x1002,
     0,
     false,
     false,
     0},
    {"amd_memory_empty", {{"vendor", "0x1002\n"}, {"mem_info_vram_total", ""}}, 0x1002, 0, false, false, 0},
    {"amd_memory_overflow",
     {{"vendor", "0x1002\n"}, {"mem_info_vram_total", "99999999999999999999999\n"}},
     0x1002,
     0,
     false,
     false,
     0},
    {"amd_memory_is_decimal",
     {{"vendor", "0x1002\n"}, {"mem_info_vram_total", "0x10\n"}},
     0x1002,
     0,
     false,
     false,
     0},
    {"intel_arc_0x56", {{"vendor", "0x8086\n"}, {"device", "0x56a0\n"}}, 0x8086, 0x56a0, false, true, 0},
    {"intel_arc_0x57", {{"vendor", "0x8086\n"}, {"device", "0x57ff\n"}}, 0x8086, 0x57ff, false, true, 0},
    {"intel_not_arc_0x9a", {{"vendor", "0x8086\n"}, {"device", "0x9a49\n"}}, 0x8086, 0x9a49, false, false, 0},
    {"intel_not_arc_0x58", {{"vendor", "0x8086\n"}, {"device", "0x5800\n"}}, 0x8086, 0x5800, false, false, 0},
    {"intel_device_missing", {{"vendor", "0x8086\n"}}, 0x8086, 0, false, false, 0},
    {"intel_memory_file_ignored",
     {{"vendor", "0x8086\n"}, {"mem_info_vram_total", "8589934592\n"}},
     0x8086,
     0,
     false,
     false,
     0},
    {"other_vendor",
     {{"vendor", "0x1af4\n"}, {"device", "0x1050\n"}, {"mem_info_vram_total", "8589934592\n"}},
     0x1AF4,
     0x1050,
     false,
     false,
     0},
    {"device_unparsable", {{"vendor", "0x10de\n"}, {"device", "none\n"}}, 0x10DE, 0, true, false, 0},
};

// Combines the tree fixture with a parameter, so each vendor row gets a fresh temporary directory.
class VendorRules : public DrmTree, public testing::WithParamInterface<VendorCase> {};

TEST_P(VendorRules, BuildTheCandidate) {
    const VendorCase& c = GetParam();
    // Every row uses one card, so each row's files are the only input to the candidate.
    add_card("card0", c.files);
    const std::vector<GpuCandidate> found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].vendor_id, c.vendor);
    EXPECT_EQ(found[0].device_id, c.device);
    EXPECT_EQ(found[0].is_discrete, c.discrete);
    EXPECT_EQ(found[0].is_arc, c.arc);
    EXPECT_EQ(found[0].vram_bytes, c.vram);
}

// CaseName gives each instance the row's name, so a failing row is reported under a readable name.
INSTANTIATE_TEST_SUITE_P(Scan, VendorRules, testing::ValuesIn(vendor_cases), CaseName());

TEST_F(DrmTree, CardWithoutUsableVendorIsSkipped) {
    // Each card below lacks a usable vendor: no vendor file, a blank one, vendor 0, a value past
    // 64 bits, or a word. None of them may become a candidate.
    add_card("card0", {{"device", "0x2684\n"}});
    add_card("card1", {{"vendor", "\n"}, {"device", "0x2684\n"}});
    add_card("card2", {{"vendor", "0x0\n"}});
    add_card("card3", {{"vendor", "0x10000000000000000\n"}});  // out of range
    add_card("card4", {{"vendor", "vendor\n"}});
    EXPECT_TRUE(scan().empty());
}

// The expected order is read from the directory itself, since directory iteration order is not
// alphabetical and varies between file systems.
TEST_F(DrmTree, KeepsListingOrder) {
    add_card("card0", {{"vendor", "0x8086\n"}});
    add_card("card1", {{"vendor", "0x10de\n"}});
    add_card("card12", {{"vendor", "0x1002\n"}});
    std::vector<std::uint64_t> expected;
    for (const fs::directory_entry& entry : fs::directory_iterator(drm)) {
        const std::string name = entry.path().filename();
        // Maps each listed name back to the vendor its card was given, so expected follows
        // whatever order the file system lists.
        expected.push_back(name == "card0" ? 0x8086 : name == "card1" ? 0x10DE : 0x1002);
    }
    std::vector<std::uint64_t> vendors;
    for (const GpuCandidate& c : scan()) vendors.push_back(c.vendor_id);
    EXPECT_EQ(vendors, expected);
}

// card3 below is a dangling link. It appears in the report with no candidate index but yields no
// candidate.
TEST_F(DrmTree, ReportListsCardsByNumberAndKeepsTheirCandidates) {
    // card02 has card2's number.
    const std::map<std::string, std::uint64_t> vendor_of = {
        {"card10", 0x1002}, {"card2", 0x10DE}, {"card02", 0x1AF4}, {"card1", 0x8086}};
    // Iterating the std::map adds the cards in key order, not in any order the scan depends on.
    for (const auto& [name, vendor] : vendor_of) {
        char text[16];
        // "0x%04llx\n" turns 0x1002 into "0x1002\n", seven characters plus the terminator, well
        // inside 16.
        std::snprintf(text, sizeof text, "0x%04llx\n", static_cast<unsigned long long>(vendor));
        add_card(name, {{"vendor", text}});
    }
    // card3's number sorts it between card2 and card10 in the report even though it produces no
    // candidate.
    fs::create_directory_symlink("../../devices/gone/drm/card3", drm / "card3");  // skipped, still listed
    // Taken before the scan, so the expected orders below come from the same listing the scan
    // sees.
    const std::vector<std::string> order = listed();
    std::vector<AdapterReport> report;
    const std::vector<GpuCandidate> candidates = scan_drm_gpus_in(drm, &report);

    // The candidates keep the listing order.
    std::vector<std::uint64_t> listed_vendors;
    for (const std::string& name : order) {
        // vendor_of has no card3 entry, so the skipped link must be left out here or at() would
        // throw.
        if (name != "card3") listed_vendors.push_back(vendor_of.at(name));
    }
    std::vector<std::uint64_t> vendors;
    vendors.reserve(candidates.size());
    for (const GpuCandidate& c : candidates) vendors.push_back(c.vendor_id);
    EXPECT_EQ(vendors, listed_vendors);

    // The report goes by number; card2 and card02 stay in their listing order.
    std::vector<std::string> names;
    names.reserve(report.size());
    for (const AdapterReport& card : report) names.push_back(card.name);
    // card2 and card02 share number 2, so their relative order in the report is whatever the
    // listing gave; the report sort must be stable for equal numbers.
    const bool card2_first =
        std::find(order.begin(), order.end(), "card2") < std::find(order.begin(), order.end(), "card02");
    EXPECT_EQ(names, (card2_first ? std::vector<std::string>{"card1", "card2", "card02", "card3", "card10"}
                                  : std::vector<std::string>{"card1", "card02", "card2", "card3", "card10"}));
    // Each kept card's candidate index must point into candidates at an entry with the same
    // vendor, so the report and the candidate list agree.
    for (const AdapterReport& card : report) {
        SCOPED_TRACE(card.name);
        if (card.name == "card3") {
            // A skipped card carries no candidate index.
            EXPECT_FALSE(card.candidate);
            continue;
        }
        ASSERT_TRUE(card.candidate);
        // ASSERT rather than EXPECT, so an out-of-range index stops before candidates is indexed.
        ASSERT_LT(*card.candidate, candidates.size());
        EXPECT_EQ(candidates[*card.candidate].vendor_id, card.vendor_id);
    }
}

// A pair of card names and the expected answers of card_number_less in both directions.
struct CardOrderCase {
    const char* name;
    const char* a;
    const char* b;
    bool less, greater;
};

// The number after "card" is compared as a value, so leading zeros are ignored: card010 is 10 and
// comes after card9 (9), while card02 and card2 are equal and neither is less.
const std::vector<CardOrderCase> card_order_cases = {
    {"by_number_not_by_text", "card2", "card10", true, false},
    {"one_digit_numbers", "card0", "card1", true, false},
    {"same_length_numbers", "card19", "card20", true, false},
    {"leading_zeros_do_not_count", "card010", "card9", false, true},
    {"leading_zeros_make_equals", "card02", "card2", false, false},
    {"zero_and_zeros", "card0", "card000", false, false},
    {"same_name", "card7", "card7", false, false},
};

class CardOrder : public testing::TestWithParam<CardOrderCase> {};

TEST_P(CardOrder, ByNumber) {
    const CardOrderCase& c = GetParam();
    AdapterReport a, b;
    a.name = c.a;
    b.name = c.b;
    // Both directions are checked. For equal numbers both must be false, which is what a strict
    // weak order needs for a stable sort.
    EXPECT_EQ(card_number_less(a, b), c.less);
    EXPECT_EQ(card_number_less(b, a), c.greater);
}

INSTANTIATE_TEST_SUITE_P(Scan, CardOrder, testing::ValuesIn(card_order_cases), CaseName());

// What a card's device link may lead to, and the address the report keeps:
// domain (4 to 8 hex digits, 5 and more behind a VMD controller or on a host
// of 32-bit domains), bus, device and function, as the kernel writes them.
struct AddressCase {
    // Names the row in test output.
    const char* name;
    // The directory name add_card gives the card's PCI function, which is also the address the
    // report may keep.
    const char* function;
    // True when the report's pci_address should equal function; false when it should be empty.
    bool is_address;
};

// The rows require a domain of 4 to 8 lowercase hex digits, a colon-separated bus and device, a
// dot, and a function of 0 to 7. Capital hex, a missing function or a name that is not an address
// all give no address.
const std::vector<AddressCase> address_cases = {
    {"domain_of_four_digits", "0000:0a:00.0", true},
    {"domain_of_five_digits_behind_vmd", "10000:e1:00.0", true},
    {"domain_of_eight_digits", "fffffffe:01:1f.7", true},
    {"domain_of_nine_digits", "100000000:e1:00.0", false},
    {"domain_of_three_digits", "000:0a:00.0", false},
    {"function_past_seven", "0000:0a:00.8", false},
    {"capital_hex_digits", "0000:0A:00.0", false},
    {"no_function", "0000:0a:00", false},
    {"not_a_pci_function", "virtio0", false},
};

// Each address row gets its own temporary tree, so the directory name passed to add_card cannot
// collide.
class AddressForms : public DrmTree, public testing::WithParamInterface<AddressCase> {};

TEST_P(AddressForms, ReportKeepsOnlyPciAddresses) {
    const AddressCase& c = GetParam();
    add_card("card0", {{"vendor", "0x1af4\n"}}, c.function);
    std::vector<AdapterReport> report;
    // The card is kept as a candidate whatever its address looks like; only the report's
    // pci_address depends on the form.
    EXPECT_EQ(scan_drm_gpus_in(drm, &report).size(), 1u);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].pci_address, c.is_address ? std::optional<std::string>(c.function) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Scan, AddressForms, testing::ValuesIn(address_cases), CaseName());

// A missing file gives an empty optional rather than 0, so a caller can tell an absent id from a
// zero one.
TEST(ReadHexU64, MissingFileGivesNothing) { EXPECT_FALSE(read_hex_u64("/nonexistent/vendor")); }

TEST(IsCardName, AdaptersOnly) {
    // Only "card" followed by one or more ASCII digits counts. Leading zeros are allowed.
    for (const char* name : {"card0", "card1", "card12", "card0000"}) EXPECT_TRUE(is_card_name(name)) << name;
    // A non-ASCII digit, a space, a sign, a capital letter or a prefix each disqualify a name, and
    // so does the empty string.
    for (const char* name : {"card", "card0-DP-1", "card1-HDMI-A-1", "renderD128", "controlD64", "version",
                             "Card0", "card 0", "card0 ", "card-1", "card\xd9\xa1", "xcard0", ""}) {
        EXPECT_FALSE(is_card_name(name)) << name;
    }
}

// Builds a candidate with only the fields the scoring reads; device_id is left at its default.
GpuCandidate candidate(std::uint64_t vendor, bool discrete, std::uint64_t vram, bool arc = false) {
    GpuCandidate c;
    c.vendor_id = vendor;
    c.is_discrete = discrete;
    c.vram_bytes = vram;
    c.is_arc = arc;
    return c;
}

// The terms are additive. Discrete adds 1,000,000,000. Memory adds its byte count, capped at
// 999,000,000. NVIDIA adds 10,000, AMD 5,000 and arc 3,000. For example, AMD discrete with 16 GiB
// gives 1e9 + 999e6 + 5,000.
TEST(GpuScore, Terms) {
    EXPECT_EQ(gpu_score(candidate(0x1002, true, 512ULL << 20)), 1'000'000'000u + (512ULL << 20) + 5'000u);
    EXPECT_EQ(gpu_score(candidate(0x1002, true, 16 * gib)), 1'000'000'000u + 999'000'000u + 5'000u);
    EXPECT_EQ(gpu_score(candidate(0x10de, true, 0)), 1'000'000'000u + 10'000u);
    EXPECT_EQ(gpu_score(candidate(0x8086, false, 0, true)), 3'000u);
    EXPECT_EQ(gpu_score(candidate(0x1af4, false, 0)), 0u);
    // ~0ULL memory is capped at 999,000,000 rather than wrapping or overflowing the sum.
    EXPECT_EQ(gpu_score(candidate(0x1af4, false, ~0ULL)), 999'000'000u);
    // The capped memory term stays below the discrete term.
    EXPECT_LT(gpu_score(candidate(0x10de, false, ~0ULL, true)), gpu_score(candidate(0x1af4, true, 0)));
}

// A candidate list and the index choose_best_gpu_index must return for it.
struct ChoiceCase {
    const char* name;
    std::vector<GpuCandidate> list;
    std::size_t chosen;
};

// Worked case for the NVIDIA rows: 8 GiB and 16 GiB both cap at 999,000,000, so NVIDIA's 10,000
// beats AMD's 5,000 whichever comes first. With NVIDIA at 0 memory, AMD's 16 GiB adds 999,000,000
// and wins. Equal scores go to the lower index.
const std::vector<ChoiceCase> choice_cases = {
    {"tie_goes_to_first_listed", {candidate(0x1002, true, 8 * gib), candidate(0x1002, true, 16 * gib)}, 0},
    {"amd_with_memory_beats_nvidia_without",
     {candidate(0x10de, true, 0), candidate(0x1002, true, 16 * gib)},
     1},
    {"nvidia_bonus_decides_when_capped_nvidia_first",
     {candidate(0x10de, true, 8 * gib), candidate(0x1002, true, 16 * gib)},
     0},
    {"nvidia_bonus_decides_when_capped_nvidia_last",
     {candidate(0x1002, true, 16 * gib), candidate(0x10de, true, 8 * gib)},
     1},
    {"amd_integrated_beats_arc", {candidate(0x8086, false, 0, true), candidate(0x1002, false, 0)}, 1},
    {"arc_beats_plain_intel", {candidate(0x8086, false, 0), candidate(0x8086, false, 0, true)}, 1},
    {"discrete_beats_everything_integrated",
     {candidate(0x8086, false, 0, true), candidate(0x1af4, true, 0)},
     1},
    {"single", {candidate(0x1af4, false, 0)}, 0},
};

class ChooseBestGpu : public testing::TestWithParam<ChoiceCase> {};

// Only the index is checked; the rows already fix which of the equal or unequal scores must win.
TEST_P(ChooseBestGpu, FirstWithHighestScore) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(choose_best_gpu_index(c.list), c.chosen);
}

// Named Choice so these instances are listed apart from the scan suites above.
INSTANTIATE_TEST_SUITE_P(Choice, ChooseBestGpu, testing::ValuesIn(choice_cases), CaseName());

// The machine trees the end-to-end tests mount over /sys.
TEST(FixtureTrees, ScanAsTheKernelLaysThemOut) {
    // The fixture trees are kept in the source tree at a path fixed when the tests are built, not
    // created per test.
    const fs::path sys = fs::path(KELVO_SOURCE_DIR) / "tests" / "fixtures" / "sys";
    // Each machine tree has its own class/drm directory under sys/<machine>.
    const auto scan_machine = [&](const char* machine) {
        return scan_drm_gpus_in(sys / machine / "class" / "drm");
    };
    // The container tree has no DRM cards, so its scan is empty.
    EXPECT_TRUE(scan_machine("container").empty());
    const auto desktop = scan_machine("nvidia-desktop");
    ASSERT_EQ(desktop.size(), 1u);
    EXPECT_EQ(desktop[0].device_id, 0x2684u);
    const auto workstation = scan_machine("amd-workstation");
    ASSERT_EQ(workstation.size(), 1u);
    // The AMD workstation's memory comes through as its exact decimal byte count.
    EXPECT_EQ(workstation[0].vram_bytes, 34342961152u);
    const auto arc = scan_machine("intel-arc");
    ASSERT_FALSE(arc.empty());
    // On the Arc machine the chosen candidate, not simply the first one listed, must be the Arc
    // device.
    EXPECT_EQ(arc[choose_best_gpu_index(arc)].device_id, 0x56a0u);
    // Both adapters of the hybrid laptop are kept as candidates.
    EXPECT_EQ(scan_machine("hybrid-laptop").size(), 2u);
}

}  // namespace
