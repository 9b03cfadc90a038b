"""Faulty sources, end to end on simulated machines: a failing GPU library,
oversized and odd sysfs files, huge cpuinfo texts, looping and misplaced DRM
entries. Each ends in the fact's default or in the documented exception,
never in a crash, a hang or unbounded memory."""

import json
import os
import shutil
from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = pytest.mark.native

MIB = 1 << 20
SERVER_CPU = cpuinfo_text(2, 16, 2)  # 32 cores, 64 threads
NVIDIA_CARD = "devices/pci0000:00/0000:00:01.0/0000:01:00.0"
AMD_CARD = "devices/pci0000:00/0000:00:03.1/0000:0a:00.0"


def server(sys_tree: Path, **kw) -> Machine:
    return Machine(cpuinfo=SERVER_CPU, sys=sys_tree, totalram=64 * GIB, **kw)


def test_failing_sysinfo_leaves_every_other_probe_running(machine_run):
    machine = server(
        FIXTURE_SYS / "nvidia-desktop",
        sysinfo_fails=True,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
    )
    result = machine_run(machine)
    assert result["facts"] == {
        "ram_bytes": 0,
        "physical_cores": 32,
        "logical_threads": 64,
        "gpu_kind": 3,
        "vram_bytes": 24 * GIB,
        "has_discrete_gpu": True,
        "is_apple_silicon": False,
        "is_intel_arc": False,
    }
    assert result["kelvo"] == ["Mini", "RAM < ~7.5GB"]


# --- The GPU library stand-in failing in each way the probe must survive ---

START = ["load", "nvmlInit_v2", "nvmlDeviceGetCount_v2"]
END = ["nvmlShutdown", "unload"]


def lookups(*indexes: int, memory=()) -> list[str]:
    """Handle lookups of the given devices, each followed by its memory query
    when its index is in memory."""
    events = []
    for index in indexes:
        events.append(f"nvmlDeviceGetHandleByIndex_v2 {index}")
        if index in memory:
            events.append(f"nvmlDeviceGetMemoryInfo {index}")
    return events


# name, stand-in, its behaviour, VRAM the card gets, calls of one probe
LIBRARY_FAULTS = [
    (
        "start_fails_no_shutdown",
        "full",
        {"KELVO_STANDIN_INIT": "fail", "KELVO_STANDIN_DEVICES": str(24 * GIB)},
        0,
        ["load", "nvmlInit_v2", "unload"],
    ),
    (
        "missing_symbol_never_started",
        "partial",
        {"KELVO_STANDIN_DEVICES": str(24 * GIB)},
        0,
        ["load", "unload"],
    ),
    (
        "count_fails",
        "full",
        {"KELVO_STANDIN_COUNT": "fail", "KELVO_STANDIN_DEVICES": str(24 * GIB)},
        0,
        START + END,
    ),
    ("zero_devices", "full", {"KELVO_STANDIN_DEVICES": ""}, 0, START + END),
    (
        "every_lookup_fails",
        "full",
        {"KELVO_STANDIN_DEVICES": "nohandle,nohandle"},
        0,
        START + lookups(0, 1) + END,
    ),
    (
        "null_handle_never_queried",
        "full",
        {"KELVO_STANDIN_DEVICES": "nullhandle"},
        0,
        START + lookups(0) + END,
    ),
    (
        "memory_query_fails",
        "full",
        {"KELVO_STANDIN_DEVICES": "nomem"},
        0,
        START + lookups(0, memory={0}) + END,
    ),
    (
        "failing_devices_beside_answering_ones",
        "full",
        {"KELVO_STANDIN_DEVICES": f"nomem,{8 * GIB},nullhandle,{16 * GIB},nohandle"},
        16 * GIB,
        START + lookups(0, 1, 2, 3, 4, memory={0, 1, 3}) + END,
    ),
    # A failing call leaves a plausible 24 GiB behind, more than the device that answers.
    (
        "failed_memory_query_total_ignored",
        "full",
        {"KELVO_STANDIN_DEVICES": f"nomem:{24 * GIB},{16 * GIB}"},
        16 * GIB,
        START + lookups(0, 1, memory={0, 1}) + END,
    ),
    (
        "failed_lookup_handle_never_queried",
        "full",
        {"KELVO_STANDIN_DEVICES": f"nohandle:{24 * GIB},{16 * GIB}"},
        16 * GIB,
        START + lookups(0, 1, memory={1}) + END,
    ),
]


@pytest.mark.parametrize(
    "name, standin, behaviour, vram, calls", LIBRARY_FAULTS, ids=[c[0] for c in LIBRARY_FAULTS]
)
def test_gpu_library_fault(machine_run, tmp_path, name, standin, behaviour, vram, calls):
    log = tmp_path / "nvml.log"
    machine = server(
        FIXTURE_SYS / "nvidia-desktop", nvml=standin, nvml_env={**behaviour, "KELVO_STANDIN_LOG": str(log)}
    )
    result = machine_run(machine)
    assert "error" not in result, result
    assert result["facts"]["gpu_kind"] == 3 and result["facts"]["has_discrete_gpu"] is True
    assert result["facts"]["vram_bytes"] == vram
    assert result["kelvo"] == ["Workstation" if vram else "User", "discrete GPU VRAM kelvo"]
    # Three calls, each loading the library afresh and unloading it again.
    assert log.read_text().splitlines() == calls * 3


# --- Odd "vendor" and memory files of an adapter ---


def contents(data: bytes):
    return lambda path: path.write_bytes(data)


def fifo(path: Path):
    os.mkfifo(path)  # no writer: a blocking open or read would never return


def directory(path: Path):
    path.mkdir()


def link_to(target: str):
    return lambda path: path.symlink_to(target)


BLANKS_8M = b" \t\r\n" * (2 * MIB)

# name, tree, file in the adapter's directory, how it is made, gpu_kind, vram_bytes
ADAPTER_FILES = [
    # Trimming strips the blanks on either side, whatever their length.
    ("vendor_then_8_mib_of_blanks", "nvidia-desktop", "vendor", contents(b"0x10de" + BLANKS_8M), 3, 0),
    ("8_mib_of_blanks_then_vendor", "nvidia-desktop", "vendor", contents(BLANKS_8M + b"0x10de\n"), 3, 0),
    # Leading zeros never overflow; the number ends at the first non-digit.
    ("8_mib_of_zeros_then_vendor", "nvidia-desktop", "vendor", contents(b"0" * (8 * MIB) + b"10de\n"), 3, 0),
    ("vendor_then_8_mib_of_text", "nvidia-desktop", "vendor", contents(b"0x10de" + b"z" * (8 * MIB)), 3, 0),
    # A form feed is no blank to the trimming, but the number conversion skips it.
    (
        "8_mib_of_form_feeds_then_vendor",
        "nvidia-desktop",
        "vendor",
        contents(b"\f" * (8 * MIB) + b"0x10de"),
        3,
        0,
    ),
    # Out of range: no vendor, so the card is skipped.
    ("8_mib_of_hex_digits", "nvidia-desktop", "vendor", contents(b"f" * (8 * MIB) + b"\n"), 0, 0),
    # Not regular files: never read, so nothing blocks or streams forever.
    ("vendor_is_a_fifo", "nvidia-desktop", "vendor", fifo, 0, 0),
    ("vendor_is_a_directory", "nvidia-desktop", "vendor", directory, 0, 0),
    ("vendor_is_an_endless_device", "nvidia-desktop", "vendor", link_to("/dev/zero"), 0, 0),
    (
        "amd_memory_after_8_mib_of_blanks",
        "amd-workstation",
        "mem_info_vram_total",
        contents(BLANKS_8M + b"17179869184\n"),
        3,
        16 * GIB,
    ),
    ("amd_memory_is_a_fifo", "amd-workstation", "mem_info_vram_total", fifo, 1, 0),
]


@pytest.mark.parametrize(
    "name, tree, filename, make, gpu_kind, vram", ADAPTER_FILES, ids=[c[0] for c in ADAPTER_FILES]
)
def test_adapter_file(machine_run, tmp_path, name, tree, filename, make, gpu_kind, vram):
    copy = simulate.copy_tree(FIXTURE_SYS / tree, tmp_path / "sys")
    target = copy / (NVIDIA_CARD if tree == "nvidia-desktop" else AMD_CARD) / filename
    target.unlink()
    make(target)
    result = machine_run(server(copy))
    assert "error" not in result, result
    assert (result["facts"]["gpu_kind"], result["facts"]["vram_bytes"]) == (gpu_kind, vram)


# --- cpuinfo texts of hundreds of megabytes ---

# One probe; the peak resident size that it added to the interpreter's.
PROBE_WITH_PEAK = r"""
import json, resource, _kelvo
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
facts = _kelvo.detect_hw_facts()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"facts": facts, "peak_growth_kib": after - before}))
"""

HUGE = 300 * MIB
# Well below the file's size: the text is streamed, never held whole.
PEAK_GROWTH_BOUND_KIB = 100 * 1024


def many_blocks(out) -> tuple[int, int]:
    """Writes blocks of 500 two-thread cores until HUGE bytes, each chunk under
    its own physical id; returns (cores, threads)."""
    chunk = cpuinfo_text(1, 500, 2)
    written = package = 0
    while written < HUGE:
        text = chunk.replace("physical id\t: 0\n", f"physical id\t: {package}\n").encode()
        out.write(text)
        written += len(text)
        package += 1
    return package * 500, package * 1000


def stream(*parts):
    """Writes the parts in order: bytes as they are, a (pattern, size) pair as
    the pattern repeated to size bytes, in blocks of a megabyte."""

    def write(out):
        for part in parts:
            if isinstance(part, bytes):
                out.write(part)
                continue
            pattern, size = part
            block = pattern * (MIB // len(pattern))
            for _ in range(size // len(block)):
                out.write(block)

    return write


# name, how the text is written, (physical_cores, logical_threads); get_nprocs() says 5.
# Each text but the first ends in a line of 300 MiB without a line feed.
HUGE_CPUINFO = [
    ("300_mib_of_blocks", many_blocks, None),
    # The value of a processor line is never looked at, however long.
    ("processor_line_with_300_mib_value", stream(b"processor\t: ", (b"7", HUGE)), (0, 1)),
    # The key is trimmed on both sides, however many blanks surround it.
    (
        "key_inside_300_mib_of_blanks",
        stream((b" \t", HUGE // 2), b"processor", (b" \t", HUGE // 2), b": 0"),
        (0, 1),
    ),
    # Leading zeros do not overflow the id: it is 5, and the block counts.
    (
        "id_with_300_mib_of_leading_zeros",
        stream(b"processor\t: 0\ncore id\t\t: 3\nphysical id\t: ", (b"0", HUGE), b"5"),
        (1, 1),
    ),
    # An id beyond 32 bits does not parse: the block's earlier id stays.
    (
        "id_of_300_mib_of_digits",
        stream(b"processor\t: 0\ncore id\t\t: 3\nphysical id\t: 1\nphysical id\t: ", (b"9", HUGE)),
        (1, 1),
    ),
    # No colon anywhere: nothing counts, and the thread count falls back.
    ("300_mib_without_a_colon", stream((b"x", HUGE)), (0, 5)),
]


@pytest.fixture
def huge_file(tmp_path):
    path = tmp_path / "cpuinfo-huge"
    yield path
    path.unlink(missing_ok=True)  # a few hundred megabytes: not kept for later runs


@pytest.mark.parametrize("name, write, expected", HUGE_CPUINFO, ids=[c[0] for c in HUGE_CPUINFO])
def test_huge_cpuinfo_is_streamed(machine_run, huge_file, name, write, expected):
    with open(huge_file, "wb", buffering=MIB) as out:
        counted = write(out)
    expected = expected or counted
    done = machine_run.run(
        Machine(cpuinfo=huge_file, sys=FIXTURE_SYS / "container", nprocs=5), PROBE_WITH_PEAK
    )
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert (result["facts"]["physical_cores"], result["facts"]["logical_threads"]) == expected
    assert result["peak_growth_kib"] < PEAK_GROWTH_BOUND_KIB


@pytest.mark.parametrize("kind", ["fifo", "endless_device"])
def test_cpuinfo_that_is_no_file_falls_back(machine_run, tmp_path, kind):
    # Only a regular file is read: a FIFO without a writer would block the
    # open, a device would never end.
    cpuinfo = Path("/dev/zero")
    if kind == "fifo":
        cpuinfo = tmp_path / "cpuinfo-fifo"
        fifo(cpuinfo)
    result = machine_run(Machine(cpuinfo=cpuinfo, sys=FIXTURE_SYS / "container", nprocs=5))
    assert (result["facts"]["physical_cores"], result["facts"]["logical_threads"]) == (0, 5)


# --- DRM entries that loop or are not what they should be ---


def replace(path: Path, make):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()
    make(path)


# name, tree, entry below class/drm to replace ("" for class/drm itself), what
# takes its place, and the error raised (None: no GPU, the rest probed)
DRM_FAULTS = [
    ("card_link_to_itself", "nvidia-desktop", "card0", link_to("card0"), "Too many levels of symbolic links"),
    (
        "two_card_links_to_each_other",
        "nvidia-desktop",
        "card0",
        lambda path: (path.symlink_to("card1"), (path.parent / "card1").symlink_to("card0")),
        "Too many levels of symbolic links",
    ),
    ("drm_is_a_regular_file", "nvidia-desktop", "", contents(b"drm\n"), "Not a directory"),
    ("drm_is_a_link_to_itself", "nvidia-desktop", "", link_to("drm"), "Too many levels of symbolic links"),
    ("drm_is_a_dangling_link", "nvidia-desktop", "", link_to("../devices/gone/drm"), None),
]


@pytest.mark.parametrize("name, tree, entry, make, error", DRM_FAULTS, ids=[c[0] for c in DRM_FAULTS])
def test_drm_entry_fault(machine_run, tmp_path, name, tree, entry, make, error):
    copy = simulate.copy_tree(FIXTURE_SYS / tree, tmp_path / "sys")
    replace(copy / "class" / "drm" / entry if entry else copy / "class" / "drm", make)
    result = machine_run(server(copy))
    if error is None:
        assert "error" not in result, result
        assert result["facts"]["gpu_kind"] == 0 and result["facts"]["has_discrete_gpu"] is False
        assert result["facts"]["ram_bytes"] == 64 * GIB and result["facts"]["physical_cores"] == 32
        assert result["kelvo"] == ["User", "no discrete GPU detected"]
    else:
        assert result["error"] == "RuntimeError", result
        assert error in result["message"] and "/sys/class/drm" in result["message"]
