"""The adapters' names from the PCI id database, through kelvo.inventory() on a
simulated hybrid laptop (Intel 8086:46a6, NVIDIA 10de:25a2): read from the first
of the five database paths that holds a regular file, None wherever the database
is missing, unreadable, oversized, truncated, garbled or not a file at all. The
reader's own cases, each read counted, are in tests/native/gpu/test_pci_ids.cpp."""

import json
import os
import random
import re
from pathlib import Path

import pytest
from simulate import FIXTURE_SYS, GIB, PCI_IDS_PATHS, Machine, cpuinfo_text

pytestmark = pytest.mark.native

# The names of the laptop's two adapters, card0 first.
NAMES = r"""
import json, kelvo
print(json.dumps([[a["vendor"], a["device"]] for a in kelvo.inventory()["adapters"]]))
"""

# The distributions' shape: comments at the top and inside sections, subsystem
# lines (two tabs), the device classes after the last vendor.
DATABASE = b"""\
#\tList of PCI ID's
# Syntax:
# vendor  vendor_name
#\tdevice  device_name\t\t\t\t<-- single tab
1002  Advanced Micro Devices, Inc. [AMD/ATI]
\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
10de  NVIDIA Corporation
\t2204  GA102 [GeForce RTX 3090]
\t\t10de 1454  GeForce RTX 3090
# S26361-D1243-V116
\t25a2  GA107M [GeForce RTX 3050 Mobile]
8086  Intel Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]

# List of known device classes, subclasses and programming interfaces
C 03  Display controller
\t00  VGA compatible controller
"""
BOTH = [
    ["Intel Corporation", "Alder Lake-P GT2 [Iris Xe Graphics]"],
    ["NVIDIA Corporation", "GA107M [GeForce RTX 3050 Mobile]"],
]
NEITHER = [[None, None], [None, None]]


def laptop(**options) -> Machine:
    return Machine(
        cpuinfo=cpuinfo_text(1, 4, 2),
        sys=FIXTURE_SYS / "hybrid-laptop",
        totalram=16 * GIB,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(4 * GIB)},
        **options,
    )


def names(machine_run, machine: Machine) -> list:
    done = machine_run.run(machine, NAMES, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def at_paths(tmp_path: Path, files: dict[int, object]) -> dict[str, Path]:
    """Mounts that put a file of their own at each of the database paths (by index):
    bytes, "directory", "fifo" or "device" (a link to /dev/zero); a folder over
    /usr/share and one over /usr/local/share, so that every other path holds nothing."""
    roots = {"/usr/share": tmp_path / "share", "/usr/local/share": tmp_path / "local-share"}
    for root in roots.values():
        root.mkdir()
    for index, content in files.items():
        mount = next(prefix for prefix in roots if PCI_IDS_PATHS[index].startswith(prefix + "/"))
        path = roots[mount] / PCI_IDS_PATHS[index][len(mount) + 1 :]
        path.parent.mkdir(parents=True, exist_ok=True)
        if content == "directory":
            path.mkdir()
        elif content == "fifo":
            os.mkfifo(path)  # opened without a writer: must neither block nor fail
        elif content == "device":
            path.symlink_to("/dev/zero")
        else:
            path.write_bytes(content)
    return roots


def renamed(index: int) -> bytes:
    return DATABASE.replace(b"Corporation", b"Corporation %d" % index)


@pytest.mark.parametrize("index", range(len(PCI_IDS_PATHS)), ids=PCI_IDS_PATHS)
def test_the_first_path_that_holds_a_database_serves(machine_run, tmp_path, index):
    kinds = ["device", "fifo", "directory", None]  # the paths before it hold none, or nothing at all
    files: dict[int, object] = {i: kinds[i % 4] for i in range(index) if kinds[i % 4] is not None}
    files.update({i: renamed(i) for i in range(index, len(PCI_IDS_PATHS))})
    found = names(machine_run, laptop(mounts=at_paths(tmp_path, files)))
    assert found == [
        [f"Intel Corporation {index}", "Alder Lake-P GT2 [Iris Xe Graphics]"],
        [f"NVIDIA Corporation {index}", "GA107M [GeForce RTX 3050 Mobile]"],
    ]


def test_no_database_at_any_path_gives_no_names(machine_run, tmp_path):
    kinds = ["fifo", "device", "directory", "fifo"]
    assert names(machine_run, laptop(mounts=at_paths(tmp_path, dict(enumerate(kinds))))) == NEITHER


def reversed_sections(data: bytes) -> bytes:
    head, *sections = re.split(rb"\n(?=[0-9a-f]{4}  )", data.split(b"\n\n")[0])
    return b"\n".join([head, *reversed(sections)]) + b"\n"


@pytest.mark.parametrize(
    "database, expected",
    [
        (DATABASE, BOTH),
        (reversed_sections(DATABASE), BOTH),
        (
            DATABASE[: DATABASE.index(b"GeForce RTX 3050") + 3],
            [[None, None], ["NVIDIA Corporation", "GA107M [GeF"]],
        ),
        (DATABASE.replace(b"GA107M", b"GA\xff\xfe"), [BOTH[0], ["NVIDIA Corporation", None]]),
        (random.Random(3).randbytes(3 << 20).replace(b"\r", b"\n"), NEITHER),
        (b"", NEITHER),
    ],
    ids=["sorted", "unsorted", "truncated", "not UTF-8", "garbage", "empty"],
)
def test_the_database_given(machine_run, database, expected):
    assert names(machine_run, laptop(pci_ids=database)) == expected


def test_a_huge_sparse_database_is_read_only_up_to_the_limit(machine_run, tmp_path):
    roots = at_paths(tmp_path, {1: DATABASE.replace(b"10de  NVIDIA", b"10dd  Other")})
    with (roots["/usr/share"] / "misc" / "pci.ids").open("r+b") as f:
        f.truncate(1 << 40)  # a terabyte of NUL bytes after the text, the vendor never found
    assert names(machine_run, laptop(mounts=roots)) == [BOTH[0], [None, None]]


# Opens of the database that the facts' calls and then one inventory make, from inotify.
OPENS = rf"""
import ctypes, json, os, _kelvo, kelvo
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
path = next(p for p in {PCI_IDS_PATHS!r} if os.path.isfile(p))
assert libc.inotify_add_watch(watch, path.encode(), 0x20) >= 0  # IN_OPEN
def opens():
    try:
        return len(os.read(watch, 1 << 16)) // 16  # events of a file watch carry no name
    except BlockingIOError:
        return 0
_kelvo.detect_hw_facts(); _kelvo.detect_kelvo(); _kelvo.detect_kelvo_word()
plain = opens()
kelvo.inventory()
print(json.dumps([plain, opens()]))
"""


def test_only_the_inventory_opens_the_database(machine_run):
    done = machine_run.run(laptop(pci_ids=DATABASE), OPENS, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [0, 1]


def test_a_machine_without_a_database_names_nothing(machine_run):
    assert names(machine_run, laptop()) == NEITHER  # the simulated machine has none, whatever the host has


INSTALLED = next((Path(p) for p in PCI_IDS_PATHS[:2] if os.path.isfile(p)), None)


@pytest.mark.skipif(INSTALLED is None, reason="no PCI id database is installed")
def test_the_installed_database_names_the_laptop(machine_run):
    assert INSTALLED is not None
    data = INSTALLED.read_bytes()

    def plain(vendor: str, device: str) -> list:
        section = re.search(rb"^%b  (.*)\n((?:[\t#\n].*\n)*)" % vendor.encode(), data, re.MULTILINE)
        assert section is not None
        line = re.search(rb"^\t%b  (.*)$" % device.encode(), section[2], re.MULTILINE)
        return [section[1].decode().strip(), line[1].decode().strip() if line else None]

    assert names(machine_run, laptop(pci_ids=data)) == [plain("8086", "46a6"), plain("10de", "25a2")]
