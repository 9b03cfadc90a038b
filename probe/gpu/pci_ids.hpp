#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/drm_scan.hpp"

// Names of the adapters' makers and models from the PCI id database, a text
// file that distributions ship (pciutils, hwdata). Its lines:
//
//   10de  NVIDIA Corporation                 a vendor: 4 hex digits, two spaces, its name
//   \t2204  GA102 [GeForce RTX 3090]         one of its devices: a tab first
//   \t\t10de 1454  GeForce RTX 3090          a subsystem: two tabs
//   # a comment                              anywhere, inside sections too
//   C 03  Display controller                 the device classes, after the last vendor
//
// A vendor's section runs from its line to the next line at the top level that is
// no comment. The file is sorted by vendor id, so a vendor's line is found by
// bisection over byte offsets, and its section is read from there up to the device.

// Where distributions install the database, in the order tried.
inline constexpr std::array<const char*, 5> pci_ids_paths = {
    "/usr/share/hwdata/pci.ids",       "/usr/share/misc/pci.ids",  "/usr/share/pci.ids",
    "/usr/local/share/hwdata/pci.ids", "/usr/local/share/pci.ids",
};

// The database is about 1.4 MB; nothing past this many bytes is ever read,
// whatever the file holds.
inline constexpr std::uint64_t pci_ids_limit = 16 << 20;

// A name is the rest of its line after the id, at most this many bytes less one.
inline constexpr std::size_t pci_name_limit = 4096;

// A vendor and, optionally, one of its devices, as the adapter's sysfs files give them.
struct PciIdQuery {
    std::uint64_t vendor_id = 0;
    std::optional<std::uint64_t> device_id;
};

// What the database says of one query: each name when it has one that is
// UTF-8, stripped of white space and not empty.
struct PciNames {
    std::optional<std::string> vendor;
    std::optional<std::string> device;
};

// The bytes of one database, read at offsets.
class PciIdsSource {
public:
    virtual ~PciIdsSource() = default;
    // Up to size bytes from offset into buffer, as pread(2) does: the bytes
    // read, 0 at the end, -1 on an error.
    virtual ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) = 0;
};

// A database text in memory.
class PciIdsText : public PciIdsSource {
public:
    explicit PciIdsText(std::string_view text) : text_(text) {}
    ssize_t read_at(char* buffer, std::size_t size, std::uint64_t offset) override;

private:
    std::string_view text_;
};

// The names for each query, in order, from a database of `size` bytes (only
// the first pci_ids_limit of them count); nothing when a read fails. Where the
// vendor lines that the search meets are out of order, a scan from the start
// of the file takes over, and the answers are those of a plain reading.
std::optional<std::vector<PciNames>> pci_names_from(PciIdsSource& source, std::uint64_t size,
                                                    const std::vector<PciIdQuery>& queries);

// The names from the first of `paths` that opens as a regular file (opened
// without blocking, so that a FIFO cannot hang the call nor a device flood it)
// and reads without error; no names without one. Nothing is opened when no
// query's vendor id has 16 bits. The names of a file not changed since it was
// last read (its device, inode, size and change time alike), for the same
// queries, are those kept from that reading, where the file had changed more
// than two seconds before `now` (seconds since the epoch, time(2)'s).
std::vector<PciNames> pci_names_in(const std::vector<const char*>& paths,
                                   const std::vector<PciIdQuery>& queries);
std::vector<PciNames> pci_names_in(const std::vector<const char*>& paths,
                                   const std::vector<PciIdQuery>& queries, std::time_t now);

// Fills the vendor and device names of every adapter with a vendor id, from
// the database of the first readable of `paths`.
void name_adapters_from(std::vector<AdapterReport>& adapters, const std::vector<const char*>& paths);

// The same from the system's database.
void name_adapters(std::vector<AdapterReport>& adapters);

// The offset of the first line feed in text[from, to) that ends a vendor's
// section or, with a device (4 lower-case hex digits), begins its line: the
// byte after it is no tab, '#' or line feed, or the line reads "\t<device>  ".
// 8 bytes past `to` must be readable. `to` when there is none.
std::size_t find_section_line(const char* text, std::size_t from, std::size_t to, const char* device);

// The same, one line feed at a time (memchr): what find_section_line does
// where the processor has no AVX2, and its reference in the tests.
std::size_t find_section_line_plain(const char* text, std::size_t from, std::size_t to, const char* device);

// A name's bytes as the database gives them: UTF-8, with leading and trailing
// white space (Unicode's, as Python's str.strip() sees it) removed; nothing
// when they are no UTF-8 or nothing is left.
std::optional<std::string> decode_pci_name(std::string_view raw);
