"""The names of the adapters' makers and models, from the system's PCI id database.

``pci_names()`` looks (vendor id, device id) pairs up in the first readable database of
``PCI_IDS_PATHS``; ``kelvo.inventory()`` fills the adapters' ``vendor`` and ``device`` with them.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Iterable, Sequence

__all__ = ["PCI_IDS_PATHS", "pci_names"]


# Where distributions install the PCI id database (pciutils, hwdata).
PCI_IDS_PATHS = (
    "/usr/share/hwdata/pci.ids",
    "/usr/share/misc/pci.ids",
    "/usr/share/pci.ids",
    "/usr/local/share/hwdata/pci.ids",
    "/usr/local/share/pci.ids",
)

# The database is about 1.4 MB; nothing past this many bytes is ever read, whatever the file holds.
_PCI_IDS_LIMIT = 16 << 20
# The first piece read at each step of the vendor search.
_WINDOW = 1024
# The linear scan's reads.
_CHUNK = 1 << 20
# Bytes read past a window, so that the line found in it mostly comes whole, name and all.
_TAIL = 256
# How far the vendor search reads on each side of a middle before it passes over it.
_REACH = 2048
# The largest piece in which a vendor's section is read.
_SECTION_PIECE = 32 << 10
# The longest line whose name is taken.
_LINE_LIMIT = 4096
_END = 0x10000  # the id of a line that ends the vendors or a vendor's section: above every id

# Matched at a line feed, the line after it: a vendor's ("10de  NVIDIA Corporation", group 1
# its id), or another line at the top level that is no comment (the device classes after the
# last vendor, "C 03  Display controller").
_VENDOR_LINE = re.compile(rb"\n(?:([0-9a-f]{4})  |[^\t#\n])")
# The linear scan's end of a vendor's section: a line at the top level that is no comment.
_TOP_LEVEL = re.compile(rb"^[^\t\n#]", re.MULTILINE)


def pci_names(
    ids: Iterable[tuple[int, int | None]],
    paths: Sequence[str] = PCI_IDS_PATHS,
) -> dict[tuple[int, int | None], tuple[str | None, str | None]]:
    """Vendor and device names for (vendor id, device id) pairs from the first PCI id
    database of ``paths`` that can be read; (None, None) for what it does not name.
    A missing, oversized, truncated or garbled database gives None, never an error.

    The database is sorted by vendor id: a vendor's line is found by a binary search
    over the file's lines, and its section is read from there up to the device's line
    (a device line begins with one tab; subsystems, with two, and comments belong to the
    section too). Nothing before the section is read. Where the vendor lines met are out
    of order, a scan of the file's first _PCI_IDS_LIMIT bytes takes over."""
    wanted = {(vendor, device) for vendor, device in ids}
    names: dict[tuple[int, int | None], tuple[str | None, str | None]] = {
        pair: (None, None) for pair in wanted
    }
    if any(0 <= vendor <= 0xFFFF for vendor, _ in wanted):
        for path in paths:
            found = _names_from(path, wanted)
            if found is not None:
                names.update(found)
                break
    return names


class _Unsorted(Exception):
    """The vendor lines that the search met are not in the order of their ids."""


def _names_from(
    path: str,
    wanted: set[tuple[int, int | None]],
) -> dict[tuple[int, int | None], tuple[str | None, str | None]] | None:
    """The names from one database, or None when it cannot be read."""
    try:
        # Non-blocking and regular files only: a FIFO or a device in its place
        # must not hang or flood the call.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            return None
        size = min(status.st_size, _PCI_IDS_LIMIT)
        vendors = {vendor for vendor, _ in wanted if 0 <= vendor <= 0xFFFF}
        names = {}
        try:
            for vendor in vendors:
                section = _find_vendor(fd, size, vendor)
                for pair in wanted:
                    if pair[0] == vendor:
                        names[pair] = _names_in(fd, size, section, pair[1])
        except _Unsorted:
            data = _read_until_found(fd, vendors)
            return {
                (vendor, device): _lookup(data, vendor, device)
                for vendor, device in wanted
                if vendor in vendors
            }
        return names
    except OSError:
        return None
    finally:
        os.close(fd)


def _read_lines(fd: int, start: int, end: int) -> bytes:
    """The bytes from start - 1 to _TAIL past end: a line feed at buffer[i] begins the line
    at start + i, and an id that begins before end is read whole. A line feed stands in
    for the byte before the file."""
    if start == 0:
        return b"\n" + os.pread(fd, end + _TAIL, 0)
    return os.pread(fd, end - start + 1 + _TAIL, start - 1)


def _line_id(match: re.Match[bytes]) -> int:
    return int(match[1], 16) if match[1] is not None else _END


def _name_after(fd: int, buffer: bytes, start: int, at: int) -> str | None:
    """The name that begins at buffer[at], read on from the file where the buffer ends first."""
    feed = buffer.find(b"\n", at)
    if feed >= 0:
        return _name(buffer[at:feed])
    text = os.pread(fd, _LINE_LIMIT, start - 1 + at)
    feed = text.find(b"\n")
    if feed < 0 and len(text) == _LINE_LIMIT:
        return None
    return _name(text[:feed] if feed >= 0 else text)


def _vendor_line(fd: int, start: int, end: int, last: bool) -> tuple[int, int, bytes, int, int] | None:
    """The first (with last, the last) line at the top level that begins in [start, end):
    its offset and id (_END for one that is no vendor's, such as a class), then the bytes
    read, where they begin and where the name begins in them; None when there is none."""
    buffer = _read_lines(fd, start, end)
    match = None
    for match in _VENDOR_LINE.finditer(buffer, 0, end - start + 1):  # noqa: B007 (the last one is kept)
        if not last:
            break
    if match is None:
        return None
    whole = _VENDOR_LINE.match(buffer, match.start())  # the id in full, past end
    assert whole is not None
    return start + match.start(), _line_id(whole), buffer, start, whole.end()


def _find_vendor(fd: int, size: int, vendor: int) -> tuple[int, str | None] | None:
    """Where the vendor's line begins and the vendor's name, found by bisection over byte
    offsets: the vendor lines nearest the middle of the range say on which side the vendor
    lies. The file is read on both sides of the middle in pieces of doubling length, up to
    _REACH bytes each way; a middle deeper inside a section than that (Intel's is a quarter
    of the file) is passed over, and the search goes on to its left, where that section's
    own line is."""
    lo, hi = 0, size  # the vendor's line begins in [lo, hi), if the file has it
    lo_id, hi_id = -1, _END  # the ids of the lines seen before lo and at hi
    holes: list[tuple[int, int]] = []  # ranges that hold no vendor line, the nearest last
    while True:
        while holes and holes[-1][0] <= lo:
            lo = max(lo, holes.pop()[1])
        top = holes[-1][0] if holes else hi
        if lo >= top:
            return None
        middle = lo if top - lo <= 2 * _WINDOW else (lo + top) // 2
        ahead = behind = middle
        window = _WINDOW
        line, after = None, False
        while ahead < top or behind > lo:
            if ahead < top:
                line, after = _vendor_line(fd, ahead, min(top, ahead + window), False), True
                ahead = min(top, ahead + window)
                if line is not None:
                    break
            if behind > lo:
                line, after = _vendor_line(fd, max(lo, behind - window), behind, True), False
                behind = max(lo, behind - window)
                if line is not None:
                    break
            if ahead - behind >= 2 * _REACH:
                break
            window *= 2
        if line is None:
            holes.append((behind, ahead))
            continue
        offset, line_id, buffer, start, name_at = line
        if line_id == vendor:
            return offset, _name_after(fd, buffer, start, name_at)
        if line_id < vendor:
            if line_id <= lo_id:
                raise _Unsorted
            # Nothing between the line and the pieces read after it.
            lo, lo_id = (offset + 1 if after else ahead), line_id
        else:
            if line_id > hi_id:
                raise _Unsorted
            hi, hi_id = (behind if after else offset), line_id
            while holes and holes[0][0] >= hi:
                holes.pop(0)


def _find_device(fd: int, start: int, size: int, device: int) -> str | None:
    """The device's name in the section whose lines begin at start: the section is read on
    in pieces of doubling length up to the device's line or the section's end (a line at
    the top level that is no comment)."""
    pattern = re.compile(rb"\n\t%04x  |\n[^\t#\n]" % device)
    window = _WINDOW * 8
    while start < size:
        end = min(size, start + window)
        buffer = _read_lines(fd, start, end)
        match = pattern.search(buffer, 0, end - start + _TAIL)
        if match is not None and match.start() < end - start:
            return _name_after(fd, buffer, start, match.end()) if match.end() - match.start() == 8 else None
        start, window = end, min(window * 2, _SECTION_PIECE)
    return None


def _names_in(
    fd: int, size: int, section: tuple[int, str | None] | None, device: int | None
) -> tuple[str | None, str | None]:
    if section is None:
        return None, None
    offset, vendor_name = section
    if device is None or not 0 <= device <= 0xFFFF:
        return vendor_name, None
    return vendor_name, _find_device(fd, offset + 1, size, device)


def _header(data: bytes, vendor: int) -> re.Match[bytes] | None:
    return re.search(rb"^%04x  ([^\n]*)$" % vendor, data, re.MULTILINE)


def _read_until_found(fd: int, vendors: set[int]) -> bytes:
    """The linear scan of the open database: its text from the start up to the end of the
    last wanted vendor's section, at most _PCI_IDS_LIMIT bytes. OSError passes on."""
    data = b""
    while len(data) < _PCI_IDS_LIMIT:
        chunk = os.pread(fd, min(_CHUNK, _PCI_IDS_LIMIT - len(data)), len(data))
        if not chunk:
            break
        data += chunk
        if all(_section_complete(data, vendor) for vendor in vendors):
            break
    return data


def _section_complete(data: bytes, vendor: int) -> bool:
    header = _header(data, vendor)
    return header is not None and _TOP_LEVEL.search(data, header.end() + 1) is not None


def _lookup(data: bytes, vendor: int, device: int | None) -> tuple[str | None, str | None]:
    header = _header(data, vendor)
    if header is None:
        return None, None
    end = _TOP_LEVEL.search(data, header.end() + 1)
    section = data[header.end() : end.start() if end else len(data)]
    device_name = None
    if device is not None and 0 <= device <= 0xFFFF:
        line = re.search(rb"^\t%04x  ([^\n]*)$" % device, section, re.MULTILINE)
        device_name = _name(line[1]) if line else None
    return _name(header[1]), device_name


def _name(raw: bytes) -> str | None:
    try:
        return raw.decode("utf-8").strip() or None
    except UnicodeDecodeError:
        return None
