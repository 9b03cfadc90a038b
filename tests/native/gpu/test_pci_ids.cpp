/*
 * Tests the PCI id database lookup from several sides: pci_names_from over any PciIdsSource,
 * pci_names_in over a list of file paths, name_adapters_from, the two section scans and
 * decode_pci_name. A small database in the distributions' shape drives the table-driven lookups,
 * and a generated database of over a megabyte, read through CountingText, checks how much of a
 * large file a lookup reads. PlainReading re-reads the same text line by line and serves as the
 * reference answer for every vendor and device. The file tests use a TempDir fixture to cover
 * unreadable paths, path order, a sparse terabyte file and re-reading a database changed after its
 * names were kept.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "probe/gpu/pci_ids.hpp"
#include "tests/native/case_name.hpp"
#include "tests/native/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;  // vendor, device
// The empty name shared by all expected answers, for a vendor or device that has no name.
const std::optional<std::string> none;

// The distributions' shape: comments at the top and inside sections, subsystem
// lines (two tabs), the device classes after the last vendor.
const std::string database =
    "#\n"
    "#\tList of PCI ID's\n"
    "#\n"
    "# Syntax:\n"
    "# vendor  vendor_name\n"
    "#\tdevice  device_name\t\t\t\t<-- single tab\n"
    "#\t\tsubvendor subdevice  subsystem_name\t<-- two tabs\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t163f  VanGogh [AMD Custom GPU 0405]\n"
    "# Used in the Steam Deck\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "10de  NVIDIA Corporation\n"
    "\t0fef  GK107GLM [GRID K340]\n"
    "# S26361-D1243-V116\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "\t\t10de 1454  GeForce RTX 3090\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "1af4  Red Hat, Inc.\n"
    "\t1050  Virtio 1.0 GPU\n"
    "\t1000  Virtio network device\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
    "\t56a0  DG2 [Arc A770]\n"
    "\n"
    "# List of known device classes, subclasses and programming interfaces\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n"
    "\t\t00  VGA controller\n";
// Ids used throughout; rtx_3090 is a device id and only means that card under nvidia.
constexpr std::uint64_t nvidia = 0x10DE, rtx_3090 = 0x2204, intel = 0x8086;

// A database in memory that counts what is read from it.
class CountingText : public PciIdsSource {
public:
    explicit CountingText(std::string_view text) : text_(text) {}
    // Forwards to an in-memory PciIdsText and records each read. Only positive results count, so a
    // failed read (-1) or a read at the end (0) adds nothing. Overlapping reads are counted each
    // time, so bytes can exceed the text's size.
    ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) override {
        const ssize_t got = text_.read_at(buffer, size, offset);
        bytes += got > 0 ? static_cast<std::size_t>(got) : 0;
        // The furthest byte ever returned: offset plus what the read gave, never offset plus what
        // was asked.
        highest = std::max<std::uint64_t>(highest, offset + (got > 0 ? static_cast<std::uint64_t>(got) : 0));
        return got;
    }
    std::size_t bytes = 0;      // read in all
    std::uint64_t highest = 0;  // the end of the furthest read

private:
    PciIdsText text_;
};

// Keeps just the two names so that results compare against Names pairs.
Names pair_of(const PciNames& names) { return {names.vendor, names.device}; }

// An empty vector here means pci_names_from returned no value, which only a failed read gives in
// these tests. That keeps it apart from a full list of {none, none} answers.
std::vector<Names> look_up(PciIdsSource& source, std::uint64_t size, const std::vector<PciIdQuery>& queries) {
    const std::optional<std::vector<PciNames>> found = pci_names_from(source, size, queries);
    if (!found) return {};
    std::vector<Names> pairs;
    for (const PciNames& names : *found) pairs.push_back(pair_of(names));
    return pairs;
}

// The source's size is the text's own length; tests that need another size call the overload
// above.
std::vector<Names> look_up(std::string_view text, const std::vector<PciIdQuery>& queries) {
    PciIdsText source(text);
    return look_up(source, text.size(), queries);
}

// A failed lookup turns into a vendor name no case expects, so the failure shows up in the
// mismatch message instead of passing as {none, none}.
Names look_up_one(std::string_view text, PciIdQuery query) {
    const std::vector<Names> found = look_up(text, std::vector<PciIdQuery>{query});
    return found.empty() ? Names{"(a read failed)", none} : found[0];
}

// The next search starts after the inserted text, so a replacement that contains what it replaces
// cannot loop. Example: replacing "a" by "aa" in "a" gives "aa", and the search resumes at 2 and
// finds nothing.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Lower-case hex, padded to four digits, as the database writes ids. Eight bytes hold up to seven
// digits and the NUL, so a wider value such as 0x12204 prints as "12204".
std::string hex4(std::uint64_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

// One row of the lookup table; a device of nullopt asks for the vendor only, and expected is the
// (vendor, device) pair.
struct LookupCase {
    const char* name;
    std::uint64_t vendor;
    std::optional<std::uint64_t> device;
    Names expected;
};

// Cases that probe the section boundaries. 0e3a is only a subsystem id on a two-tab line, so it
// names no device. 46a6 belongs to Intel, so NVIDIA's section must not yield it. Red Hat lists
// 1050 before 1000, so the device scan cannot stop at the first larger id. Ids wider than 16 bits
// never match, even when their low digits would.
const std::vector<LookupCase> lookup_cases = {
    {"both", nvidia, rtx_3090, {"NVIDIA Corporation", "GA102 [GeForce RTX 3090]"}},
    {"after_a_comment_and_a_subsystem", nvidia, 0x2684, {"NVIDIA Corporation", "AD102 [GeForce RTX 4090]"}},
    {"after_a_comment_first_vendor",
     0x1002,
     0x744C,
     {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 31 [Radeon RX 7900 XT/7900 XTX]"}},
    {"last_vendor", intel, 0x46A6, {"Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]"}},
    {"last_device_of_the_last_vendor", intel, 0x56A0, {"Intel Corporation", "DG2 [Arc A770]"}},
    {"device_of_another_vendor", nvidia, 0x46A6, {"NVIDIA Corporation", none}},
    {"subsystem_line", 0x1002, 0x0E3A, {"Advanced Micro Devices, Inc. [AMD/ATI]", none}},
    {"no_device_id", nvidia, std::nullopt, {"NVIDIA Corporation", none}},
    {"first_device_of_a_section",
     0x1002,
     0x163F,
     {"Advanced Micro Devices, Inc. [AMD/ATI]", "VanGogh [AMD Custom GPU 0405]"}},
    {"absent_from_its_vendor", nvidia, 0x2205, {"NVIDIA Corporation", none}},
    {"section_out_of_order", 0x1AF4, 0x1000, {"Red Hat, Inc.", "Virtio network device"}},
    {"unknown_vendor", 0x1234, 0x0001, {none, none}},
    {"wide_vendor_id", 0x10DE0, 0x2204, {none, none}},
    {"wide_device_id", nvidia, 0x12204, {"NVIDIA Corporation", none}},
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, NamesFromTheDatabase) {
    const LookupCase& c = GetParam();
    EXPECT_EQ(look_up_one(database, {c.vendor, c.device}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PciIds, Lookup, testing::ValuesIn(lookup_cases), CaseName());

// Queries are answered in their own order, not the database's (Intel before NVIDIA), and a
// duplicate query gets the same answer again.
TEST(PciIds, EachQueryGetsItsOwnAnswerInOrder) {
    const std::vector<PciIdQuery> queries = {{intel, 0x56A0}, {nvidia, rtx_3090}, {0x10DE0, 1},
                                             {intel, 0x46A6}, {nvidia, rtx_3090}, {0x1234, 1}};
    const std::vector<Names> expected = {{"Intel Corporation", "DG2 [Arc A770]"},
                                         {"NVIDIA Corporation", "GA102 [GeForce RTX 3090]"},
                                         {none, none},
                                         {"Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]"},
                                         {"NVIDIA Corporation", "GA102 [GeForce RTX 3090]"},
                                         {none, none}};
    EXPECT_EQ(look_up(database, queries), expected);
}

// No database line can carry an id above 0xFFFF, so the test expects such queries to be answered
// without a single read.
TEST(PciIds, NoVendorOfSixteenBitsReadsNothing) {
    CountingText source(database);
    EXPECT_EQ(look_up(source, database.size(), {{0x10000, 1}, {0x10DE0, std::nullopt}}),
              (std::vector<Names>{{none, none}, {none, none}}));
    EXPECT_EQ(source.bytes, 0u);
}

// Every read fails, so the whole result has no value rather than unnamed pairs.
TEST(PciIds, AFailedReadGivesNothing) {
    class Failing : public PciIdsSource {
        ssize_t read_at(char*, std::size_t, std::uint64_t) override { return -1; }
    } source;
    EXPECT_FALSE(pci_names_from(source, 1000, {{nvidia, rtx_3090}}));
}

// A database in the distributions' shape, of about 1.4 MB like theirs: a
// thousand small vendors, NVIDIA's long section (100 KB) a quarter in and
// Intel's (300 KB) three quarters in, comments and subsystems throughout, the
// classes last.
std::string big_database() {
    // Vendors step by 64 from 0x0100. When NVIDIA or Intel falls strictly inside a step, the loop
    // jumps to that id and goes on in steps of 64 from there. Example: 0x10C0 < 0x10DE < 0x1100,
    // so the vendor becomes 0x10DE and the next one is 0x111E.
    std::ostringstream out;
    out << "# List of PCI ID's (generated)\n";
    for (std::uint64_t vendor = 0x0100; vendor < 0xFF00; vendor += 64) {
        if (vendor < nvidia && nvidia < vendor + 64) {
            vendor = nvidia;
        } else if (vendor < intel && intel < vendor + 64) {
            vendor = intel;
        }
        out << hex4(vendor) << "  Vendor " << hex4(vendor) << "\n";
        // NVIDIA's 2000 devices go up to id 16000 (0x3e80) and Intel's 6000 up to 48000 (0xbb80);
        // the others have 24, up to 192.
        const int devices = vendor == nvidia ? 2000 : vendor == intel ? 6000 : 24;
        // Device ids are multiples of 8, so an id such as 4 is missing from every section.
        for (std::uint64_t device = 1; device <= static_cast<std::uint64_t>(devices); ++device) {
            out << "\t" << hex4(device * 8) << "  Device " << hex4(device * 8) << " of " << hex4(vendor)
                << "\n";
            // Every third device gets a subsystem line whose ids look like a vendor and a device,
            // to tempt a scan that ignores the second tab.
            if (device % 3 == 0)
                out << "\t\t" << hex4(vendor) << " " << hex4(device) << "  Board " << device << "\n";
            if (device % 50 == 0) out << "# a comment inside the section\n";
        }
    }
    // The blank line that ends the vendors is what reordered() splits on.
    out << "\n# List of known device classes\nC 03  Display controller\n\t00  VGA compatible controller\n";
    return out.str();
}

// The hybrid laptop's two adapters in big_database(), near the ends of their sections.
const std::vector<PciIdQuery> big_wanted = {{nvidia, 1990 * 8}, {intel, 5990 * 8}};
// 1990 * 8 = 15920 = 0x3e30 and 5990 * 8 = 47920 = 0xbb30, ten devices before each section's end.
const std::vector<Names> big_expected = {{"Vendor 10de", "Device 3e30 of 10de"},
                                         {"Vendor 8086", "Device bb30 of 8086"}};

// The length of the vendor's section: from its line to the next line at the top level that is no comment.
std::size_t section_length(const std::string& text, std::uint64_t vendor) {
    // The vendor's line is searched after a line feed, so a device line or a subsystem line
    // carrying the same digits never matches. The length runs from that line feed to the line feed
    // that ends the section's last line.
    const std::size_t begin = text.find("\n" + hex4(vendor) + "  ");
    std::size_t end = begin + 1;
    // The loop has no body: the condition moves end to each next line feed while the following
    // line is a device, subsystem, comment or empty line.
    while ((end = text.find('\n', end + 1)) != std::string::npos && end + 1 < text.size() &&
           (text[end + 1] == '\t' || text[end + 1] == '#' || text[end + 1] == '\n')) {
    }
    return end - begin;
}

TEST(PciIds, ALargeDatabaseIsReadOnlyInTheWantedSectionsAndAroundThem) {
    const std::string text = big_database();
    // Larger than a mebibyte, so reading all of it would break the bound below.
    ASSERT_GT(text.size(), 1u << 20);
    CountingText source(text);
    EXPECT_EQ(look_up(source, text.size(), big_wanted), big_expected);
    // The two sections are read, and no more than a few pieces of what lies around them.
    const std::size_t sections = section_length(text, nvidia) + section_length(text, intel);
    EXPECT_GT(source.bytes, 0u);
    // Beyond the two sections themselves, at most 128 KiB may be read to locate them.
    EXPECT_LT(source.bytes, sections + (128 << 10));
}

// The database read line by line, as a person reads it: a vendor's first line
// names it and opens its section, which holds its devices' first lines up to
// the next line at the top level that is no comment.
struct PlainReading {
    // Each vendor's first name; a vendor line seen again is not overwritten.
    std::map<std::uint64_t, std::optional<std::string>> vendors;
    // Keyed by (vendor, device), so a range from lower_bound({vendor, 0}) walks one vendor's
    // devices in id order.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>> devices;

    explicit PlainReading(const std::string& text) {
        std::optional<std::uint64_t> open;  // the vendor whose section this is
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Comments and empty lines are skipped and leave the open section as it is, as in the
            // database's own layout.
            if (line.empty() || line[0] == '#') continue;
            // Any tab at the start makes a device line. A subsystem line has a second tab where
            // the first digit should be, so id_at rejects it and it is dropped.
            const bool device = line[0] == '\t';
            const std::optional<std::uint64_t> id = id_at(line, device ? 1 : 0);
            if (device) {
                // substr(7) skips the tab, four digits and two spaces. emplace keeps the first of
                // duplicate device ids.
                if (open && id) devices.emplace(std::make_pair(*open, *id), name(line.substr(7)));
                continue;
            }
            // Any other top-level line closes the section: a class line such as "C 03" fails
            // id_at, and a repeated vendor fails emplace, so devices after a duplicate vendor line
            // belong to no one.
            open = id && vendors.emplace(*id, name(line.substr(6))).second ? id : std::nullopt;
        }
    }

    // Mirrors what the lookup is expected to give: no vendor means no names at all, and a
    // vendor-only query leaves the device as none.
    Names answer(const PciIdQuery& query) const {
        const auto vendor = vendors.find(query.vendor_id);
        if (vendor == vendors.end()) return {none, none};
        const auto device =
            query.device_id ? devices.find({query.vendor_id, *query.device_id}) : devices.end();
        return {vendor->second, device != devices.end() ? device->second : none};
    }

private:
    // An id is exactly four lower-case hex digits followed by two spaces. Upper-case digits, one
    // space or a short line give nullopt.
    static std::optional<std::uint64_t> id_at(const std::string& line, std::size_t at) {
        if (line.size() < at + 6 || line.compare(at + 4, 2, "  ") != 0) return std::nullopt;
        std::uint64_t id = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = line[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
            id = id * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return id;
    }
    // The distributions' names are UTF-8 with no white space but ASCII's at their ends.
    static std::optional<std::string> name(const std::string& rest) {
        // Only ASCII white space is stripped here; names left empty become nullopt.
        const std::size_t begin = rest.find_first_not_of(" \t\r\v\f");
        if (begin == std::string::npos) return std::nullopt;
        return rest.substr(begin, rest.find_last_not_of(" \t\r\v\f") - begin + 1);
    }
};

// Four queries per vendor: the vendor alone, its first and last devices, and id 4, which no
// section holds. About a thousand vendors give over 3000 queries in one lookup.
TEST(PciIds, EveryVendorOfALargeDatabaseAndTheEndsOfItsSection) {
    const std::string text = big_database();
    const PlainReading plain(text);
    std::vector<PciIdQuery> queries;
    for (const auto& [vendor, name] : plain.vendors) {
        queries.push_back({vendor, std::nullopt});
        queries.push_back({vendor, 8});  // its first device
        queries.push_back({vendor, vendor == nvidia ? 16000 : vendor == intel ? 48000 : 192});  // its last
        queries.push_back({vendor, 4});  // a device it lacks
    }
    ASSERT_GT(queries.size(), 3000u);
    const std::vector<Names> found = look_up(text, queries);
    ASSERT_EQ(found.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // The message shows the failing query; a vendor-only query prints its device as 0000.
        ASSERT_EQ(found[i], plain.answer(queries[i]))
            << hex4(queries[i].vendor_id) << ":" << hex4(queries[i].device_id.value_or(0));
    }
}

// The vendors' sections of big_database() in another order, the classes left out.
std::string reordered(const std::string& text, bool reverse) {
    // The vendor part ends at the blank line before the classes, so the class lines are dropped;
    // its last line has no line feed.
    const std::string vendors = text.substr(0, text.find("\n\n"));
    std::vector<std::string> sections;
    std::size_t begin = vendors.find('\n') + 1;  // after the heading comment
    const std::string head = vendors.substr(0, begin - 1);
    while (begin < vendors.size()) {
        std::size_t end = begin;
        do {
            end = vendors.find('\n', end + 1);
        } while (end != std::string::npos && (vendors[end + 1] == '\t' || vendors[end + 1] == '#'));
        // The last section has no line feed after it and runs to the end of the vendor part.
        if (end == std::string::npos) end = vendors.size();
        sections.push_back(vendors.substr(begin, end - begin));
        begin = end + 1;
    }
    if (reverse) {
        std::reverse(sections.begin(), sections.end());
    } else {
        // A fixed seed keeps the shuffled order the same on every run.
        std::shuffle(sections.begin(), sections.end(), std::mt19937(7));
    }
    std::string out = head;
    for (const std::string& section : sections) out += "\n" + section;
    // The head, each section after a line feed, and one final line feed: the vendor part's exact
    // length plus one, which the test asserts.
    return out + "\n";
}

TEST(PciIds, AnUnsortedDatabaseGivesTheNamesItHolds) {
    const std::string text = big_database();
    for (const bool reverse : {true, false}) {
        const std::string unsorted = reordered(text, reverse);
        // Equal sizes show that no section was lost or duplicated by the split.
        ASSERT_EQ(unsorted.size(), text.find("\n\n") + 1);
        EXPECT_EQ(look_up(unsorted, big_wanted), big_expected) << (reverse ? "reversed" : "shuffled");
        // A vendor that is not there at all is read through to the end.
        EXPECT_EQ(look_up_one(unsorted, {0x0042, 8}), (Names{none, none}));
    }
}

// NVIDIA's section comes second, and over a megabyte of vendors follows AMD's line, so stopping
// after the wanted section keeps the read small.
TEST(PciIds, TheScanOfAnUnsortedDatabaseStopsAfterTheWantedSection) {
    // The example's sections reversed, then a megabyte of other vendors.
    std::string text =
        "8086  Intel Corporation\n\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
        "10de  NVIDIA Corporation\n\t2204  GA102 [GeForce RTX 3090]\n"
        "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n";
    for (std::uint64_t vendor = 0x9000; vendor <= 0xFFFF; ++vendor) {
        text += hex4(vendor) + "  Vendor " + std::to_string(vendor) + "\n\t0001  Device 1 of " +
                hex4(vendor) + "\n";
    }
    ASSERT_GT(text.size(), 1u << 20);
    CountingText source(text);
    EXPECT_EQ(look_up(source, text.size(), {{nvidia, rtx_3090}}),
              (std::vector<Names>{{"NVIDIA Corporation", "GA102 [GeForce RTX 3090]"}}));
    // Far less than the text's size: the scan must not run on through the vendors from 0x9000 up.
    EXPECT_LT(source.bytes, 256u << 10);
}

// Three mebibytes of random bytes with carriage returns turned into line feeds. The second text
// turns every tab into a line start followed by "10de  ", planting many NVIDIA vendor lines. Only
// the device name is checked, and the lookup must not fail.
TEST(PciIds, GarbageGivesNoNameAndNoError) {
    std::mt19937 random(3);
    std::string noise(3 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise = replaced(noise, "\r", "\n");
    for (const std::string& text : {noise, replaced(noise, "\t", "\n10de  ")}) {
        EXPECT_EQ(look_up_one(text, {nvidia, rtx_3090}).second, none);
    }
}

TEST(PciIds, TruncatedInTheMiddleOfALine) {
    // The text stops three bytes into "GeForce", in the middle of the RTX 3090's line.
    const std::string cut = database.substr(0, database.find("GeForce") + 3);
    // The cut line still gives its partial name, and Intel, which lies past the cut, gives
    // nothing.
    EXPECT_EQ(look_up_one(cut, {nvidia, rtx_3090}), (Names{"NVIDIA Corporation", "GA102 [GeF"}));
    EXPECT_EQ(look_up_one(cut, {intel, 1}), (Names{none, none}));
    // A file shorter than it said it was: what was not there is not read.
    PciIdsText source(cut);
    // The size passed is the whole database's while the source holds only the cut text, and the
    // answer is the same as with the true size.
    EXPECT_EQ(look_up(source, database.size(), {{nvidia, rtx_3090}}),
              (std::vector<Names>{{"NVIDIA Corporation", "GA102 [GeF"}}));
}

TEST(PciIds, ANameThatIsNotUtf8IsNone) {
    // Only the device name is garbled, so the vendor is still named.
    const std::string garbled = replaced(database, "GA102", "GA\xff\xfe");
    EXPECT_EQ(look_up_one(garbled, {nvidia, rtx_3090}), (Names{"NVIDIA Corporation", none}));
}

TEST(PciIds, ANameUpToTheLimitIsTakenAndALongerOneIsNot) {
    // A name of pci_name_limit - 1 bytes is taken, and one with "y" added is not. Intel's vendor
    // name is the longer one, so even its device is none.
    const std::string longest(pci_name_limit - 1, 'x');
    // Comments of some length before NVIDIA's device put its line at the ends of pieces.
    for (const std::size_t filler : std::initializer_list<std::size_t>{0, 12000, 16000, 16300}) {
        const std::string text = "10de  " + longest + "\n" +
                                 (filler ? "#" + std::string(filler, 'c') + "\n" : "") + "\t2204  " +
                                 longest + "\n8086  " + longest + "y\n\t46a6  " + longest + "y\n";
        EXPECT_EQ(look_up_one(text, {nvidia, rtx_3090}), (Names{longest, longest})) << filler;
        EXPECT_EQ(look_up_one(text, {intel, 0x46A6}), (Names{none, none})) << filler;
    }
}

// Huge reports every read as complete, filling NUL bytes past the database. NVIDIA's vendor line
// is renamed to 10dd, so a scan for 10de finds nothing and would run on, and highest must stay
// within pci_ids_limit.
TEST(PciIds, NothingPastTheLimitIsRead) {
    // A terabyte: the database, then nothing but NUL bytes; its vendor is never found.
    class Huge : public PciIdsSource {
    public:
        ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) override {
            std::fill(buffer, buffer + size, '\0');
            if (offset < text.size()) text.copy(buffer, std::min(size, text.size() - offset), offset);
            highest = std::max(highest, offset + size);
            return static_cast<ssize_t>(size);
        }
        std::string text = replaced(database, "10de  NVIDIA", "10dd  Other");
        std::uint64_t highest = 0;
    } source;
    EXPECT_EQ(look_up(source, 1ULL << 40, {{nvidia, rtx_3090}}), (std::vector<Names>{{none, none}}));
    EXPECT_LE(source.highest, pci_ids_limit);
}

// Files in a temporary directory.
class PciIdsFiles : public TempDir {
protected:
    PciIdsFiles() : TempDir("pci-ids") {}

    std::string write(const std::string& name, const std::string& text) const {
        return put(name, text).string();
    }
    // The list points into paths, which lives until the call returns; the single query's answer is
    // at index 0.
    static Names names(const std::vector<std::string>& paths, PciIdQuery query) {
        std::vector<const char*> list;
        list.reserve(paths.size());
        for (const std::string& path : paths) list.push_back(path.c_str());
        return pair_of(pci_names_in(list, {query}).at(0));
    }
};

TEST_F(PciIdsFiles, NoDatabaseGivesNoNames) {
    // The fifo, the directory and /dev/zero exist but are not regular files, and an empty path
    // list also gives no names.
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opened without a writer: must neither block nor fail
    fs::create_directory(dir / "directory");
    for (const std::string& path :
         {(dir / "missing").string(), (dir / "directory").string(), fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(names({path}, {nvidia, rtx_3090}), (Names{none, none})) << path;
    }
    EXPECT_EQ(names({}, {nvidia, rtx_3090}), (Names{none, none}));
}

// The unreadable entries come first and are passed over; of the two databases, whichever is listed
// first answers.
TEST_F(PciIdsFiles, TheFirstReadablePathServes) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "directory");
    const std::string first = write("first", database);
    const std::string second = write("second", replaced(database, "NVIDIA Corporation", "Second"));
    const std::vector<std::string> unreadable = {(dir / "missing").string(), (dir / "directory").string(),
                                                 fifo, "/dev/zero"};
    std::vector<std::string> paths = unreadable;
    paths.push_back(first);
    paths.push_back(second);
    EXPECT_EQ(names(paths, {nvidia, std::nullopt}).first, "NVIDIA Corporation");
    EXPECT_EQ(names({second, first}, {nvidia, std::nullopt}).first, "Second");
    // An empty or garbled database still serves: it names nothing.
    const std::string empty = write("empty", "");
    // An empty file is taken as the database and names nothing, so first is never consulted.
    EXPECT_EQ(names({empty, first}, {nvidia, std::nullopt}), (Names{none, none}));
}

TEST_F(PciIdsFiles, AHugeSparseFileIsReadOnlyUpToTheLimit) {
    const std::string path = write("huge", replaced(database, "10de  NVIDIA", "10dd  Other"));
    // The file is a terabyte long but only its head holds text.
    fs::resize_file(path, 1ULL << 40);  // sparse: a terabyte of NUL bytes
    EXPECT_EQ(names({path}, {nvidia, rtx_3090}), (Names{none, none}));
    // The renamed vendor near the start is still found in the same file.
    EXPECT_EQ(names({path}, {0x10DD, std::nullopt}).first, "Other Corporation");
}

// The names kept from a reading of a database are never those of a database
// changed since: written in place at the same size, renamed over, grown. The lookups take a time of day an
// hour ahead, so that each reading is kept.
TEST_F(PciIdsFiles, ADatabaseChangedSinceItsNamesWereKeptIsReadAgain) {
    const std::string path = write("pci.ids", database);
    const auto vendor = [&path](std::time_t now) {
        return pci_names_in({path.c_str()}, {{nvidia, std::nullopt}}, now).at(0).vendor;
    };
    // An hour ahead, so the file's change time never counts as written within the last two
    // seconds.
    const std::time_t later = std::time(nullptr) + 3600;
    EXPECT_EQ(vendor(later), "NVIDIA Corporation");
    // Asked again with nothing changed, the answer stays the same.
    EXPECT_EQ(vendor(later), "NVIDIA Corporation");

    // "Cooperation" is as long as "Corporation", so the file keeps its size.
    write("pci.ids", replaced(database, "NVIDIA Corporation", "NVIDIA Cooperation"));
    EXPECT_EQ(vendor(later), "NVIDIA Cooperation");

    write("renamed", replaced(database, "NVIDIA Corporation", "NVIDIA Renamed Over"));
    // Renamed over, the path now leads to another file of another size.
    fs::rename(dir / "renamed", path);
    EXPECT_EQ(vendor(later), "NVIDIA Renamed Over");

    // Grown by a line while its NVIDIA name is back to the first one.
    write("pci.ids", database + "# one more line\n");
    EXPECT_EQ(vendor(later), "NVIDIA Corporation");
}

// A database changed within the last two seconds is read again at every
// lookup: a write in the same tick of the kernel's file clock as the one
// before it may leave the file's change time as it was.
TEST_F(PciIdsFiles, ADatabaseJustWrittenIsReadAtEveryLookup) {
    // No time is passed here, so the lookup uses its default.
    const std::string path = write("pci.ids", database);
    const auto vendor = [&path] {
        return pci_names_in({path.c_str()}, {{nvidia, std::nullopt}}).at(0).vendor;
    };
    EXPECT_EQ(vendor(), "NVIDIA Corporation");
    // Written anew in place at the same size, at once: the same inode and
    // size, and likely the same times.
    write("pci.ids", replaced(database, "NVIDIA Corporation", "NVIDIA Cooperation"));
    EXPECT_EQ(vendor(), "NVIDIA Cooperation");
}

TEST_F(PciIdsFiles, AdaptersWithAVendorIdAreNamed) {
    const std::string path = write("pci.ids", database);
    // Only the ids set below are given; adapter 1 has a device id but no vendor id.
    std::vector<AdapterReport> adapters(4);
    adapters[0].vendor_id = intel;
    adapters[0].device_id = 0x46A6;
    adapters[1].device_id = rtx_3090;  // no vendor file
    adapters[2].vendor_id = nvidia;    // no device file
    adapters[3].vendor_id = 0x1234;
    adapters[3].device_id = 1;
    // Per the expectations below: only adapters with a vendor id get names, and an unknown vendor
    // gets none.
    name_adapters_from(adapters, {path.c_str()});
    const std::vector<Names> expected = {{"Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]"},
                                         {none, none},
                                         {"NVIDIA Corporation", none},
                                         {none, none}};
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        EXPECT_EQ((Names{adapters[i].vendor_name, adapters[i].device_name}), expected[i]) << i;
    }
}

// Every vendor and every device of the system's own database, where one is
// installed, against a plain reading of the file.
TEST(PciIdsInstalled, EveryVendorAndDeviceOfTheSystemDatabase) {
    const char* path = nullptr;
    // The two usual install paths; the first regular file is used.
    for (const char* candidate : {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"}) {
        if (fs::is_regular_file(candidate)) {
            path = candidate;
            break;
        }
    }
    if (path == nullptr) GTEST_SKIP() << "no PCI id database is installed";
    // Read whole and in binary, so PlainReading sees the same bytes as the lookup.
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const PlainReading plain(text);
    ASSERT_GT(plain.vendors.size(), 1000u);
    ASSERT_GT(plain.devices.size(), 10000u);
    std::size_t pairs = 0;
    for (const auto& [vendor, vendor_name] : plain.vendors) {
        std::vector<PciIdQuery> queries = {{vendor, std::nullopt}};
        // lower_bound({vendor, 0}) is the vendor's first device in the map's id order; the loop
        // stops at the next vendor's key.
        for (auto device = plain.devices.lower_bound({vendor, 0});
             device != plain.devices.end() && device->first.first == vendor; ++device) {
            queries.push_back({vendor, device->first.second});
        }
        // One lookup per vendor, holding the vendor alone and each of its devices.
        const std::vector<PciNames> found = pci_names_in({path}, queries);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const std::optional<std::uint64_t>& device = queries[i].device_id;
            ASSERT_EQ(pair_of(found[i]), plain.answer(queries[i]))
                << hex4(vendor) << ":" << (device ? hex4(*device) : "none");
        }
        pairs += queries.size();
    }
    std::printf("%zu vendor and device pairs of %s\n", pairs, path);
}

// A text to scan from offset 0, a device id as four characters or nullptr for none, and the
// expected offset of a line feed.
struct ScanCase {
    const char* name;
    std::string text;
    const char* device;
    std::size_t expected;  // the line feed found
};

// The offset found is the line feed before either the wanted device's line or the first top-level
// line that is no comment, and the end of the range if neither comes. In device_line, "\t46a5  a"
// fills bytes 2 to 9, so the line feed at 10 begins "\t46a6  b". In none_at_all nothing qualifies,
// and the answer is 14, the range's end. In a_line_feed_ends_the_range the run of tabs follows no
// line feed, so the first line feed, at 40, is the one found.
const std::vector<ScanCase> scan_cases = {
    {"device_line", "x\n\t46a5  a\n\t46a6  b\n", "46a6", 10},
    {"top_level_line_first", "x\n\t46a5  a\n1002  b\n\t46a6  c\n", "46a6", 10},
    {"comments_empty_lines_and_subsystems_pass", "x\n# c\n\n\t\t46a6  s\n\t46a6  d\n", "46a6", 16},
    {"one_space_is_no_device_line", "x\n\t46a6 a\n\t46a6  b\n", "46a6", 9},
    {"upper_case_is_another_id", "x\n\t46A6  a\n\t46a6  b\n", "46a6", 10},
    {"a_control_byte_begins_a_top_level_line", "x\n\t0001  a\n\x01 b\n", "46a6", 10},
    {"without_a_device_only_the_top_level", "x\n\t46a6  a\nC 03  c\n", nullptr, 10},
    {"none_at_all", "x\n\t46a5  a\n# c\n", "46a6", 14},
    {"a_line_feed_ends_the_range", std::string(40, '\t') + "\n\t46a6  z\n", "46a6", 40},
};

class SectionLine : public testing::TestWithParam<ScanCase> {};

TEST_P(SectionLine, FoundByBothScans) {
    const ScanCase& c = GetParam();
    // Sixteen NUL bytes past the text stay readable, so a scan that looks past the range end
    // remains inside the buffer.
    const std::string padded = c.text + std::string(16, '\0');
    const std::size_t to = c.text.size() - 1;  // the last line feed begins no line
    // Each case's expected value is clamped to the range end, which is what the scans return when
    // nothing is found before it.
    EXPECT_EQ(find_section_line(padded.data(), 0, to, c.device), std::min(c.expected, to));
    EXPECT_EQ(find_section_line_plain(padded.data(), 0, to, c.device), std::min(c.expected, to));
}

INSTANTIATE_TEST_SUITE_P(PciIds, SectionLine, testing::ValuesIn(scan_cases), CaseName());

// The plain scan is the reference: on random texts built of the bytes that matter, both scans must
// give the same offset for every range end from a random start.
TEST(PciIds, TheFastScanAgreesWithThePlainOneEverywhere) {
    // Short lines of the bytes that matter, at every alignment and range.
    const char alphabet[] = {'\n', '\n', '\t', '\t', '#', '4', '6', 'a', ' ', ' ', 'x', '\0'};
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 120, '\0');
        for (char& c : text) c = alphabet[random() % sizeof alphabet];
        const std::string padded = text + std::string(16, '\0');
        // "a6 4" is a device string that contains a space, and nullptr asks for top-level lines
        // only.
        for (const char* device : {"46a6", "a6 4", static_cast<const char*>(nullptr)}) {
            const std::size_t from = text.empty() ? 0 : random() % text.size();
            for (std::size_t to = from; to <= text.size(); ++to) {
                ASSERT_EQ(find_section_line(padded.data(), from, to, device),
                          find_section_line_plain(padded.data(), from, to, device))
                    << testing::PrintToString(text) << " from " << from << " to " << to;
            }
        }
    }
}

// A raw name as it follows an id, and what decode_pci_name is expected to give: nullopt when
// nothing valid is left.
struct NameCase {
    const char* name;
    std::string raw;
    std::optional<std::string> expected;
};

// White space at either end, ASCII or wider, is stripped, while the same characters inside a name
// are kept, as is a NUL. Invalid UTF-8 in any form rejects the whole name: a stray or bad
// continuation byte, an invalid lead byte, overlong forms, surrogates, code points past the last,
// and a sequence cut short.
const std::vector<NameCase> name_cases = {
    {"plain", "NVIDIA Corporation", "NVIDIA Corporation"},
    {"ascii_space_at_both_ends", " \t NVIDIA  Corporation \r", "NVIDIA  Corporation"},
    {"unicode_space_at_both_ends", "\xc2\xa0\xe3\x80\x80Name\xe2\x80\xa8\x1f\xc2\x85", "Name"},
    {"accents_kept", "Ger\xc3\xa4t \xe2\x82\xac", "Ger\xc3\xa4t \xe2\x82\xac"},
    {"four_byte_sequence", "\xf0\x9f\x96\xa5", "\xf0\x9f\x96\xa5"},
    {"nul_inside_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"empty", "", std::nullopt},
    {"only_space", " \t\xc2\xa0", std::nullopt},
    {"stray_continuation", "GA\x80", std::nullopt},
    {"invalid_lead", "GA\xff\xfe", std::nullopt},
    {"overlong_form", "\xc0\xa0", std::nullopt},
    {"overlong_three_bytes", "\xe0\x80\xa0", std::nullopt},
    {"surrogate", "\xed\xa0\x80", std::nullopt},
    {"past_the_last_code_point", "\xf4\x90\x80\x80", std::nullopt},
    {"cut_short", "Name \xe2\x82", std::nullopt},
    {"bad_second_continuation", "\xe2\x82\x41", std::nullopt},
    {"no_break_space_inside_kept", "a\xc2\xa0z", "a\xc2\xa0z"},
    {"next_to_space_but_no_space", "\xe2\x80\x8bName", "\xe2\x80\x8bName"},  // U+200B is no white space
};

class Name : public testing::TestWithParam<NameCase> {};

TEST_P(Name, DecodedAndStripped) { EXPECT_EQ(decode_pci_name(GetParam().raw), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(PciIds, Name, testing::ValuesIn(name_cases), CaseName());

}  // namespace
