"""Names from the PCI id database: found where they are, None wherever the file
is missing, oversized, truncated, garbled or not a file at all."""

import os
from pathlib import Path

import pytest

from kelvo import machine

DATABASE = b"""\
# comment line
1002  Advanced Micro Devices, Inc. [AMD/ATI]
\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
\t\t1002 0e3a  Radeon RX 6900 XT
10de  NVIDIA Corporation
\t2204  GA102 [GeForce RTX 3090]
8086  Intel Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]
C 03  Display controller
"""
NVIDIA, RTX_3090 = 0x10DE, 0x2204


def names(tmp_path: Path, data: bytes, *ids: tuple[int, int | None]) -> dict:
    path = tmp_path / "pci.ids"
    path.write_bytes(data)
    return machine.pci_names(ids, paths=[str(path)])


@pytest.mark.parametrize(
    "vendor, device, expected",
    [
        (NVIDIA, RTX_3090, ("NVIDIA Corporation", "GA102 [GeForce RTX 3090]")),
        (0x8086, 0x46A6, ("Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]")),
        (NVIDIA, 0x46A6, ("NVIDIA Corporation", None)),  # another vendor's device id
        (0x1002, 0x0E3A, ("Advanced Micro Devices, Inc. [AMD/ATI]", None)),  # a subsystem id is no device
        (NVIDIA, None, ("NVIDIA Corporation", None)),
        (0x1234, 0x0001, (None, None)),
        (0x10DE0, 0x2204, (None, None)),  # beyond 16 bits
    ],
    ids=["both", "last vendor", "device of another vendor", "subsystem line", "no device id",
         "unknown vendor", "wide vendor id"],
)
def test_lookup(tmp_path: Path, vendor: int, device: int | None, expected: tuple) -> None:
    assert names(tmp_path, DATABASE, (vendor, device)) == {(vendor, device): expected}


def test_truncated_in_the_middle_of_a_line(tmp_path: Path) -> None:
    cut = DATABASE[:DATABASE.index(b"GeForce") + 3]
    assert names(tmp_path, cut, (NVIDIA, RTX_3090)) == {(NVIDIA, RTX_3090): ("NVIDIA Corporation", "GA102 [GeF")}
    assert names(tmp_path, cut, (0x8086, 1)) == {(0x8086, 1): (None, None)}


def test_a_name_that_is_not_utf8_is_none(tmp_path: Path) -> None:
    garbled = DATABASE.replace(b"GA102", b"GA\xff\xfe")
    assert names(tmp_path, garbled, (NVIDIA, RTX_3090)) == {(NVIDIA, RTX_3090): ("NVIDIA Corporation", None)}


def test_reading_stops_after_the_last_wanted_vendor(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(machine, "_CHUNK", 64)
    tail = b"".join(b"%04x  Vendor %d\n" % (v, v) for v in range(0x9000, 0xA000))
    path = tmp_path / "pci.ids"
    path.write_bytes(DATABASE + tail)
    data = machine._read_until_found(str(path), {NVIDIA})
    assert data is not None and len(data) < len(DATABASE) + 64


def test_a_huge_file_is_read_only_up_to_the_limit(tmp_path: Path) -> None:
    path = tmp_path / "pci.ids"
    with path.open("wb") as f:
        f.write(DATABASE.replace(b"10de  NVIDIA", b"10dd  Other"))
        f.truncate(1 << 40)  # sparse: a terabyte of NUL bytes, the vendor never found
    assert machine.pci_names([(NVIDIA, RTX_3090)], paths=[str(path)]) == {(NVIDIA, RTX_3090): (None, None)}


@pytest.mark.parametrize("kind", ["missing", "directory", "fifo", "device"])
def test_no_database_gives_no_names(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "pci.ids"
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # opened without a writer: must neither block nor fail
    elif kind == "device":
        path = Path("/dev/zero")
    assert machine.pci_names([(NVIDIA, RTX_3090)], paths=[str(path)]) == {(NVIDIA, RTX_3090): (None, None)}


def test_the_first_readable_path_serves(tmp_path: Path) -> None:
    (tmp_path / "b").write_bytes(DATABASE)
    paths = [str(tmp_path / "a"), str(tmp_path / "b")]
    assert machine.pci_names([(NVIDIA, None)], paths=paths)[(NVIDIA, None)][0] == "NVIDIA Corporation"
