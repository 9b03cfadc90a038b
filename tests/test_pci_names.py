"""Names from the PCI id database: found where they are, None wherever the file
is missing, oversized, truncated, garbled or not a file at all."""

import os
import random
import re
from pathlib import Path

import pytest

from kelvo import _pci_names

# The distributions' shape: comments at the top and inside sections, subsystem
# lines (two tabs), the device classes after the last vendor.
DATABASE = b"""\
#
#\tList of PCI ID's
#
# Syntax:
# vendor  vendor_name
#\tdevice  device_name\t\t\t\t<-- single tab
#\t\tsubvendor subdevice  subsystem_name\t<-- two tabs
1002  Advanced Micro Devices, Inc. [AMD/ATI]
\t163f  VanGogh [AMD Custom GPU 0405]
# Used in the Steam Deck
\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
\t\t1002 0e3a  Radeon RX 6900 XT
\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]
10de  NVIDIA Corporation
\t0fef  GK107GLM [GRID K340]
# S26361-D1243-V116
\t2204  GA102 [GeForce RTX 3090]
\t\t10de 1454  GeForce RTX 3090
\t2684  AD102 [GeForce RTX 4090]
1af4  Red Hat, Inc.
\t1050  Virtio 1.0 GPU
\t1000  Virtio network device
8086  Intel Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]
\t56a0  DG2 [Arc A770]

# List of known device classes, subclasses and programming interfaces
C 03  Display controller
\t00  VGA compatible controller
\t\t00  VGA controller
"""
NVIDIA, RTX_3090 = 0x10DE, 0x2204


def names(tmp_path: Path, data: bytes, *ids: tuple[int, int | None]) -> dict:
    path = tmp_path / "pci.ids"
    path.write_bytes(data)
    return _pci_names.pci_names(ids, paths=[str(path)])


@pytest.mark.parametrize(
    "vendor, device, expected",
    [
        (NVIDIA, RTX_3090, ("NVIDIA Corporation", "GA102 [GeForce RTX 3090]")),
        (NVIDIA, 0x2684, ("NVIDIA Corporation", "AD102 [GeForce RTX 4090]")),
        (0x1002, 0x744C, ("Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 31 [Radeon RX 7900 XT/7900 XTX]")),
        (0x8086, 0x46A6, ("Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]")),
        (0x8086, 0x56A0, ("Intel Corporation", "DG2 [Arc A770]")),
        (NVIDIA, 0x46A6, ("NVIDIA Corporation", None)),  # another vendor's device id
        (0x1002, 0x0E3A, ("Advanced Micro Devices, Inc. [AMD/ATI]", None)),  # a subsystem id is no device
        (NVIDIA, None, ("NVIDIA Corporation", None)),
        (0x1002, 0x163F, ("Advanced Micro Devices, Inc. [AMD/ATI]", "VanGogh [AMD Custom GPU 0405]")),
        (NVIDIA, 0x2205, ("NVIDIA Corporation", None)),  # between two of its devices
        (0x1AF4, 0x1000, ("Red Hat, Inc.", "Virtio network device")),  # after a device with a larger id
        (0x1234, 0x0001, (None, None)),
        (0x10DE0, 0x2204, (None, None)),  # beyond 16 bits
    ],
    ids=[
        "both",
        "after a comment and a subsystem",
        "after a comment, first vendor",
        "last vendor",
        "last device of the last vendor",
        "device of another vendor",
        "subsystem line",
        "no device id",
        "first device of a section",
        "absent from its vendor",
        "section out of order",
        "unknown vendor",
        "wide vendor id",
    ],
)
def test_lookup(tmp_path: Path, vendor: int, device: int | None, expected: tuple) -> None:
    assert names(tmp_path, DATABASE, (vendor, device)) == {(vendor, device): expected}


def big_database() -> tuple[bytes, dict[tuple[int, int], tuple[str, str]]]:
    """A database of about 1.4 MB in the distributions' shape: a thousand small vendors,
    NVIDIA's long section (100 KB) a quarter in and Intel's (300 KB) three quarters in,
    the wanted devices near their ends, comments and subsystems throughout, the classes
    last; and the names it should give for a hybrid laptop's two adapters."""
    lines = [b"# List of PCI ID's (generated)"]
    for vendor in range(0x0100, 0xFF00, 64):
        if vendor < NVIDIA < vendor + 64:
            vendor = NVIDIA
        elif vendor < 0x8086 < vendor + 64:
            vendor = 0x8086
        lines.append(b"%04x  Vendor %04x" % (vendor, vendor))
        devices = {NVIDIA: 2000, 0x8086: 6000}.get(vendor, 24)
        for device in range(1, devices + 1):
            lines.append(b"\t%04x  Device %04x of %04x" % (device * 8, device * 8, vendor))
            if device % 3 == 0:
                lines.append(b"\t\t%04x %04x  Board %d" % (vendor, device, device))
            if device % 50 == 0:
                lines.append(b"# a comment inside the section")
    lines += [
        b"",
        b"# List of known device classes",
        b"C 03  Display controller",
        b"\t00  VGA compatible controller",
    ]
    wanted = {
        (NVIDIA, 1990 * 8): ("Vendor 10de", "Device 3e30 of 10de"),
        (0x8086, 5990 * 8): ("Vendor 8086", "Device bb30 of 8086"),
    }
    return b"\n".join(lines) + b"\n", wanted


def test_a_database_larger_than_one_read_names_both_wanted_vendors(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    data, wanted = big_database()
    assert len(data) > 1 << 20
    path = tmp_path / "pci.ids"
    path.write_bytes(data)
    reads: list[int] = []
    pread = os.pread
    monkeypatch.setattr(_pci_names.os, "pread", lambda fd, n, at: reads.append(n) or pread(fd, n, at))
    assert _pci_names.pci_names(list(wanted), paths=[str(path)]) == wanted
    # The two sections are read, and no more than a few pieces of what lies around them.
    sections = sum(len(m[0]) for m in re.finditer(rb"\n(10de|8086)  .*?(?=\n[^\t#])", data, re.DOTALL))
    assert 0 < sum(reads) < sections + (128 << 10)


@pytest.mark.parametrize("order", ["reversed", "shuffled"])
def test_an_unsorted_database_gives_the_names_it_holds(tmp_path: Path, order: str) -> None:
    data, wanted = big_database()
    head, *sections = re.split(rb"\n(?=[0-9a-f]{4}  )", data.split(b"\n\n")[0])
    sections.sort(reverse=True) if order == "reversed" else random.Random(7).shuffle(sections)
    assert names(tmp_path, b"\n".join([head, *sections]) + b"\n", *wanted) == wanted


def test_garbage_gives_no_names_and_no_error(tmp_path: Path) -> None:
    noise = random.Random(3).randbytes(3 << 20).replace(b"\r", b"\n")
    for data in (noise, noise.replace(b"\t", b"\n10de  ")):
        assert names(tmp_path, data, (NVIDIA, RTX_3090))[(NVIDIA, RTX_3090)][1] is None


def test_truncated_in_the_middle_of_a_line(tmp_path: Path) -> None:
    cut = DATABASE[: DATABASE.index(b"GeForce") + 3]
    assert names(tmp_path, cut, (NVIDIA, RTX_3090)) == {
        (NVIDIA, RTX_3090): ("NVIDIA Corporation", "GA102 [GeF")
    }
    assert names(tmp_path, cut, (0x8086, 1)) == {(0x8086, 1): (None, None)}


def test_a_name_that_is_not_utf8_is_none(tmp_path: Path) -> None:
    garbled = DATABASE.replace(b"GA102", b"GA\xff\xfe")
    assert names(tmp_path, garbled, (NVIDIA, RTX_3090)) == {(NVIDIA, RTX_3090): ("NVIDIA Corporation", None)}


def test_reading_stops_after_the_last_wanted_vendor(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_pci_names, "_CHUNK", 64)
    tail = b"".join(b"%04x  Vendor %d\n" % (v, v) for v in range(0x9000, 0xA000))
    path = tmp_path / "pci.ids"
    path.write_bytes(DATABASE + tail)
    fd = os.open(path, os.O_RDONLY)
    try:
        data = _pci_names._read_until_found(fd, {NVIDIA})
    finally:
        os.close(fd)
    assert data is not None and len(data) < len(DATABASE) + 64


def test_a_huge_file_is_read_only_up_to_the_limit(tmp_path: Path) -> None:
    path = tmp_path / "pci.ids"
    with path.open("wb") as f:
        f.write(DATABASE.replace(b"10de  NVIDIA", b"10dd  Other"))
        f.truncate(1 << 40)  # sparse: a terabyte of NUL bytes, the vendor never found
    assert _pci_names.pci_names([(NVIDIA, RTX_3090)], paths=[str(path)]) == {(NVIDIA, RTX_3090): (None, None)}


@pytest.mark.parametrize("kind", ["missing", "directory", "fifo", "device"])
def test_no_database_gives_no_names(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "pci.ids"
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # opened without a writer: must neither block nor fail
    elif kind == "device":
        path = Path("/dev/zero")
    assert _pci_names.pci_names([(NVIDIA, RTX_3090)], paths=[str(path)]) == {(NVIDIA, RTX_3090): (None, None)}


def test_the_first_readable_path_serves(tmp_path: Path) -> None:
    (tmp_path / "b").write_bytes(DATABASE)
    paths = [str(tmp_path / "a"), str(tmp_path / "b")]
    assert _pci_names.pci_names([(NVIDIA, None)], paths=paths)[(NVIDIA, None)][0] == "NVIDIA Corporation"
