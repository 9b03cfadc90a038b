"""kelvo.inventory() and kelvo --explain on simulated machines: every adapter
seen and why one was skipped, the GPU library's answer, the steps of the rules,
all from the one probe that _kelvo makes."""

import json
import os
from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = pytest.mark.native

MIB = 1 << 20
DESKTOP_CPU = cpuinfo_text(1, 8, 2)  # 8 cores, 16 threads
NO_GPU = FIXTURE_SYS / "container"

# The inventory and, from the same child, _kelvo's answers to hold it against.
INVENTORY = r"""
import json, _kelvo, kelvo
try:
    out = {"inventory": kelvo.inventory(), "kelvo": list(_kelvo.detect_kelvo()),
           "facts": _kelvo.detect_hw_facts()}
except Exception as error:
    out = {"error": type(error).__name__, "message": str(error)}
print(json.dumps(out))
"""

# A PCI id database in the distributions' format, with a few of its quirks:
# comments (inside sections too), subsystem lines, a vendor without devices, a
# class section at the end.
PCI_IDS = """\
# List of PCI IDs (test copy)
#\tvendor  vendor_name
#\t\tdevice  device_name
1002  Advanced Micro Devices, Inc. [AMD/ATI]
\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]
\t\t1043 16c2  Radeon Vega 8
# Used in the Steam Deck
\t163f  VanGogh [AMD Custom GPU 0405]
\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
10de  NVIDIA Corporation
\t2204  GA102 [GeForce RTX 3090]
# S26361-D1243-V116
\t25a2  GA107M [GeForce RTX 3050 Mobile]
1234  Vendor Without Devices
8086  Intel Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]
C 03  Display controller
\t00  VGA compatible controller
"""


def sim(sys_tree=NO_GPU, ram_gib=64.0, **kw) -> Machine:
    return Machine(cpuinfo=DESKTOP_CPU, sys=sys_tree, totalram=int(ram_gib * GIB), **kw)


def take(machine_run, machine: Machine) -> dict:
    result = machine_run.run(machine, INVENTORY)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert "error" not in out, out
    inventory = out["inventory"]
    # What holds on every machine: _kelvo's answer, the reason joined from
    # the steps, the last step's tier, exactly one chosen adapter when any counts.
    assert [inventory["tier"], inventory["reason"]] == out["kelvo"]
    assert inventory["facts"] == out["facts"]
    assert inventory["reason"] == "; ".join(s["text"] for s in inventory["rules"] if s["text"])
    assert inventory["rules"][-1]["tier"] == inventory["tier"]
    kept = [a for a in inventory["adapters"] if a["skipped"] is None]
    assert sum(a["chosen"] for a in inventory["adapters"]) == (1 if kept else 0)
    assert all(
        a["score"] is None and not a["discrete"] and a["vram_bytes"] == 0
        for a in inventory["adapters"]
        if a["skipped"] is not None
    )
    return inventory


def by_name(inventory: dict) -> dict[str, dict]:
    return {a["name"]: a for a in inventory["adapters"]}


def add_card(sys_root: Path, card: str, address: str, files: dict[str, str]) -> Path:
    """A card in the kernel's shape: class/drm/<card> links to the PCI function's
    drm/<card>, whose device link leads back to the function's directory."""
    function = sys_root / "devices" / "pci0000:00" / address
    (function / "drm" / card).mkdir(parents=True)
    for name, text in files.items():
        (function / name).write_text(text)
    (function / "drm" / card / "device").symlink_to(f"../../../{address}")
    drm = sys_root / "class" / "drm"
    drm.mkdir(parents=True, exist_ok=True)
    (drm / card).symlink_to(f"../../devices/pci0000:00/{address}/drm/{card}")
    return function


def amd(vram: int) -> dict[str, str]:
    return {"vendor": "0x1002\n", "device": "0x73bf\n", "mem_info_vram_total": f"{vram}\n"}


def test_hybrid_laptop_names_both_adapters_and_the_library_answer(machine_run):
    machine = sim(
        FIXTURE_SYS / "hybrid-laptop",
        ram_gib=32,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(8 * GIB)},
        pci_ids=PCI_IDS,
    )
    inventory = take(machine_run, machine)
    assert inventory["adapters"] == [
        {
            "name": "card0",
            "pci_address": "0000:00:02.0",
            "vendor_id": 0x8086,
            "device_id": 0x46A6,
            "vendor": "Intel Corporation",
            "device": "Alder Lake-P GT2 [Iris Xe Graphics]",
            "discrete": False,
            "vram_bytes": 0,
            "shared_memory_bytes": None,
            "is_arc": False,
            "score": 1000,
            "chosen": False,
            "skipped": None,
        },
        {
            "name": "card1",
            "pci_address": "0000:01:00.0",
            "vendor_id": 0x10DE,
            "device_id": 0x25A2,
            "vendor": "NVIDIA Corporation",
            "device": "GA107M [GeForce RTX 3050 Mobile]",
            "discrete": True,
            "vram_bytes": 8 * GIB,
            "shared_memory_bytes": None,
            "is_arc": False,
            "score": 1_000_000_000 + 999_000_000 + 10_000,
            "chosen": True,
            "skipped": None,
        },
    ]
    assert inventory["gpu_library"] == {
        "status": "ok",
        "outcome": "devices",
        "detail": None,
        "vram_bytes": 8 * GIB,
        "devices": [{"index": 0, "total_bytes": 8 * GIB, "error": None}],
    }
    assert [(s["rule"], s["text"], s["tier"]) for s in inventory["rules"]] == [
        ("ram gate", "", None),
        ("graphics", "discrete GPU VRAM kelvo", "Developer"),
        ("ram cap", "RAM cap applied", "Developer"),
        ("cpu cap", "", "Developer"),
    ]
    assert inventory["next_tier"] == {
        "tier": "Workstation",
        "needs": ["video memory: 8.00 GiB short of 16 GiB"],
    }


def test_apu_shows_its_shared_memory_beside_the_carve_out(machine_run):
    inventory = take(machine_run, sim(FIXTURE_SYS / "amd-apu", ram_gib=16))
    (card,) = inventory["adapters"]
    assert (card["discrete"], card["vram_bytes"], card["shared_memory_bytes"]) == (True, 512 * MIB, 14 * GIB)
    assert card["vendor"] is None  # the simulated machine has no PCI id database, whatever the host has
    assert inventory["gpu_library"]["status"] == "not needed"


def test_every_skip_reason_and_the_display_order(machine_run, tmp_path):
    root = tmp_path / "sys"
    add_card(root, "card4", "0000:00:02.0", {"vendor": "0x8086\n", "device": "0x5690\n"})
    add_card(root, "card1", "0000:00:03.0", {"device": "0x1234\n"})  # no vendor file
    add_card(root, "card2", "0000:00:04.0", {"vendor": "zz\n"})
    add_card(root, "card3", "0000:00:05.0", {"vendor": "0x0000\n"})
    drm = root / "class" / "drm"
    (drm / "card0").symlink_to("../../devices/pci0000:00/0000:00:09.0/drm/card0")  # leads nowhere
    (drm / "card10").write_text("")
    (drm / "card4-DP-1").mkdir()
    inventory = take(machine_run, sim(root))
    cards = by_name(inventory)
    assert list(cards) == ["card0", "card1", "card2", "card3", "card4", "card10"]
    assert {name: a["skipped"] for name, a in cards.items()} == {
        "card0": "the link leads nowhere",
        "card1": "the vendor file is missing or unreadable",
        "card2": "the vendor file holds no number",
        "card3": "vendor id 0",
        "card4": None,
        "card10": "not a directory",
    }
    assert [cards[n]["vendor_id"] for n in cards] == [None, None, None, 0, 0x8086, None]
    assert cards["card1"]["device_id"] == 0x1234
    assert cards["card2"]["device_id"] is None
    assert cards["card4"]["is_arc"]
    assert cards["card4"]["chosen"]
    assert cards["card4"]["score"] == 3000
    assert inventory["facts"]["is_intel_arc"] is True


def test_a_tie_goes_to_the_first_listed_whatever_the_display_order(machine_run, tmp_path):
    root = tmp_path / "sys"
    for n in range(8):  # equal scores: each memory term reaches the cap
        add_card(root, f"card{n}", f"0000:0{n + 1}:00.0", amd((8 + n) * GIB))
    listed = [n for n in os.listdir(root / "class" / "drm")]
    inventory = take(machine_run, sim(root))
    assert [a["name"] for a in inventory["adapters"]] == [f"card{n}" for n in range(8)]
    (chosen,) = [a["name"] for a in inventory["adapters"] if a["chosen"]]
    assert chosen == listed[0]
    assert inventory["facts"]["vram_bytes"] == by_name(inventory)[chosen]["vram_bytes"]


def test_device_links_that_name_no_pci_function_or_lead_nowhere(machine_run, tmp_path):
    root = tmp_path / "sys"
    add_card(root, "card0", "0000:00:02.0", {"vendor": "0x1af4\n"})
    function = root / "devices" / "virtio0"
    (function / "drm" / "card1").mkdir(parents=True)
    (function / "vendor").write_text("0x1af4\n")
    (function / "drm" / "card1" / "device").symlink_to("../../../virtio0")
    (root / "class" / "drm" / "card1").symlink_to("../../devices/virtio0/drm/card1")
    odd = root / "devices" / "odd\udcff"
    (odd / "drm" / "card2").mkdir(parents=True)
    (odd / "vendor").write_text("0x1af4\n")
    (odd / "drm" / "card2" / "device").symlink_to("../../../odd\udcff")
    (root / "class" / "drm" / "card2").symlink_to("../../devices/odd\udcff/drm/card2")
    lost = root / "devices" / "pci0000:00" / "0000:00:07.0" / "drm" / "card3"
    lost.mkdir(parents=True)
    (lost / "device").symlink_to("../../../0000:00:09.0")  # leads nowhere
    (root / "class" / "drm" / "card3").symlink_to("../../devices/pci0000:00/0000:00:07.0/drm/card3")
    inventory = take(machine_run, sim(root))
    assert [a["pci_address"] for a in inventory["adapters"]] == ["0000:00:02.0", None, None, None]
    assert by_name(inventory)["card3"]["skipped"] == "the vendor file is missing or unreadable"


# The card recorded on a host of 32-bit PCI domains, as its kernel laid it out
# (in domain 0000), and moved behind a VMD controller into domain 10000, as
# such a controller's devices appear.
@pytest.mark.parametrize(
    "address, parent",
    [
        ("0000:00:02.0", "pci0000:00"),
        ("10000:e1:00.0", "pci0000:00/0000:00:0e.0/pci10000:e0/10000:e0:00.0"),
    ],
    ids=["as_recorded", "behind_vmd_in_domain_10000"],
)
def test_recorded_card_keeps_its_pci_address(machine_run, tmp_path, address, parent):
    source = simulate.CORPUS / "drm" / "hwloc-2pa-pcidomain32bits" / "sys"
    if not source.is_dir():
        pytest.skip(f"no recorded tree at {source}")
    root = simulate.rebuild_recorded_tree(source, tmp_path / "sys")
    function = root / "devices" / parent / address
    if address != "0000:00:02.0":
        function.parent.mkdir(parents=True)
        (root / "devices" / "pci0000:00" / "0000:00:02.0").rename(function)
        (function / "drm" / "card0" / "device").unlink()
        (function / "drm" / "card0" / "device").symlink_to(f"../../../{address}")
        (root / "class" / "drm" / "card0").unlink()
        (root / "class" / "drm" / "card0").symlink_to(f"../../devices/{parent}/{address}/drm/card0")
    (card,) = take(machine_run, sim(root))["adapters"]
    assert (card["name"], card["pci_address"], card["vendor_id"], card["skipped"]) == (
        "card0",
        address,
        0x1013,
        None,
    )


# One device that answers, then the indexes up to the probe's bound of 4096,
# which a library reporting more devices than it has fails to look up.
FIRST_OF_4096 = [{"index": 0, "total_bytes": 8 * GIB, "error": None}] + [
    {"index": i, "total_bytes": None, "error": "nvmlDeviceGetHandleByIndex_v2 returned 999"}
    for i in range(1, 4096)
]

# name, stand-in (None: not installed), its behaviour, status, detail, devices
LIBRARY = [
    ("not_installed", None, {}, "not found", "libnvidia-ml.so.1", []),
    (
        "a_function_missing",
        "partial",
        {"KELVO_STANDIN_DEVICES": str(GIB)},
        "incomplete",
        "nvmlDeviceGetMemoryInfo",
        [],
    ),
    ("start_fails", "full", {"KELVO_STANDIN_INIT": "fail"}, "init failed", "nvmlInit_v2 returned 999", []),
    ("count_fails", "full", {"KELVO_STANDIN_COUNT": "fail"}, "ok", "nvmlDeviceGetCount_v2 returned 999", []),
    ("no_devices", "full", {"KELVO_STANDIN_DEVICES": ""}, "ok", "no devices", []),
    (
        "each_device_answer",
        "full",
        {"KELVO_STANDIN_DEVICES": f"nomem,{8 * GIB},nullhandle,nohandle"},
        "ok",
        None,
        [
            {"index": 0, "total_bytes": None, "error": "nvmlDeviceGetMemoryInfo returned 999"},
            {"index": 1, "total_bytes": 8 * GIB, "error": None},
            {"index": 2, "total_bytes": None, "error": "nvmlDeviceGetHandleByIndex_v2 gave no handle"},
            {"index": 3, "total_bytes": None, "error": "nvmlDeviceGetHandleByIndex_v2 returned 999"},
        ],
    ),
    # A broken library's count: every index up to the bound is asked about, none past it.
    (
        "count_at_the_bound",
        "full",
        {"KELVO_STANDIN_DEVICES": str(8 * GIB), "KELVO_STANDIN_COUNT": "4096"},
        "ok",
        None,
        FIRST_OF_4096,
    ),
    (
        "count_past_the_bound",
        "full",
        {"KELVO_STANDIN_DEVICES": str(8 * GIB), "KELVO_STANDIN_COUNT": "4097"},
        "ok",
        "nvmlDeviceGetCount_v2 gave 4097 devices; only the first 4096 were asked",
        FIRST_OF_4096,
    ),
]


@pytest.mark.parametrize(
    "name, standin, behaviour, status, detail, devices", LIBRARY, ids=[c[0] for c in LIBRARY]
)
def test_gpu_library_status(machine_run, tmp_path, name, standin, behaviour, status, detail, devices):
    log = tmp_path / "nvml.log"
    machine = sim(
        FIXTURE_SYS / "nvidia-desktop", nvml=standin, nvml_env={**behaviour, "KELVO_STANDIN_LOG": str(log)}
    )
    library = take(machine_run, machine)["gpu_library"]
    assert library["status"] == status
    if detail is None:
        assert library["detail"] is None
    else:
        assert detail in library["detail"]
    assert library["devices"] == devices
    assert library["vram_bytes"] == max([d["total_bytes"] or 0 for d in devices], default=0)
    if standin is not None:
        # _kelvo's two calls and the inventory's one: each loads the library once
        # and asks about the devices the report lists.
        calls = log.read_text().splitlines()
        assert calls.count("load") == 3
        assert sum(c.startswith("nvmlDeviceGetHandleByIndex_v2 ") for c in calls) == 3 * len(devices)


def test_one_probe_and_one_library_load_per_call(machine_run, tmp_path):
    sysinfo_log, nvml_log = tmp_path / "sysinfo.log", tmp_path / "nvml.log"
    machine = sim(
        FIXTURE_SYS / "hybrid-laptop",
        nvml="full",
        env={"KELVO_SHIM_LOG": str(sysinfo_log)},
        nvml_env={"KELVO_STANDIN_DEVICES": f"{8 * GIB},nohandle", "KELVO_STANDIN_LOG": str(nvml_log)},
    )
    machine_run.run(machine, "import kelvo; kelvo.inventory()").check_returncode()
    assert sysinfo_log.read_text().splitlines() == ["sysinfo"]
    # The five calls, and after a device's memory what tells it apart, then the driver's version once.
    assert nvml_log.read_text().splitlines() == [
        "load",
        "nvmlInit_v2",
        "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2 0",
        "nvmlDeviceGetMemoryInfo 0",
        "nvmlDeviceGetPciInfo_v3 0",
        "nvmlDeviceGetName 0",
        "nvmlDeviceGetUUID 0",
        "nvmlDeviceGetCudaComputeCapability 0",
        "nvmlDeviceGetHandleByIndex_v2 1",
        "nvmlSystemGetDriverVersion",
        "nvmlShutdown",
        "unload",
    ]


def cli(machine_run, machine: Machine, *args: str):
    """The kelvo command with args on the simulated machine."""
    return machine_run.run(machine, f"import sys, kelvo; sys.exit(kelvo.main({list(args)!r}))")


# name, kernel release, whether the command says it is WSL
KERNELS = [
    ("wsl2", "5.15.153.1-microsoft-standard-WSL2", True),
    ("wsl1_capital_m", "4.4.0-19041-Microsoft", True),
    ("plain_linux", "6.1.0-18-amd64", False),
]


@pytest.mark.parametrize("name, release, wsl", KERNELS, ids=[k[0] for k in KERNELS])
def test_wsl_without_cards_says_the_tier_cannot_see_the_gpu(machine_run, name, release, wsl):
    machine = sim(NO_GPU, env={"KELVO_SHIM_RELEASE": release})
    assert take(machine_run, machine)["wsl"] is wsl  # the native side reads the release
    for args in ([], ["--explain"]):
        done = cli(machine_run, machine, *args)
        assert done.returncode == 0, done.stderr
        if wsl:
            assert "this is WSL" in done.stdout
            assert "cannot see a GPU" in done.stdout
        else:
            assert "WSL" not in done.stdout
    if not wsl:
        assert "none listed in /sys/class/drm" in done.stdout


def test_kernel_release_that_is_not_utf8_reads_with_replacement_characters(machine_run):
    inventory = take(machine_run, sim(NO_GPU, env={"KELVO_SHIM_RELEASE": "6.1-\udcff\udcfe"}))
    assert inventory["kernel_release"] == "6.1-\ufffd\ufffd"


def test_explain_shows_rules_adapters_library_and_next_tier(machine_run, tmp_path):
    root = tmp_path / "sys"
    add_card(root, "card0", "0000:0a:00.0", amd(16 * GIB))
    add_card(root, "card1", "0000:0b:00.0", {"vendor": "0\n"})
    done = cli(machine_run, sim(root, ram_gib=31.5), "--explain")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.splitlines()[0] == "Developer: discrete GPU VRAM kelvo; RAM cap applied"
    assert "graphics:     discrete (card0: 1002:73bf at 0000:0a:00.0)" in out
    assert "  graphics  video memory 16.00 GiB >= 16 GiB; discrete GPU VRAM kelvo -> Workstation" in out
    assert "  ram cap   memory 31.50 GiB < 32 GiB; RAM cap applied -> Developer" in out
    assert "skipped: vendor id 0" in out
    assert "not needed (no NVIDIA adapter" in out
    assert "next tier: Workstation, which needs:\n  - memory: 0.50 GiB short of 32 GiB\n" in out
    assert (
        cli(machine_run, sim(root), "--explain", "--json").stdout
        == cli(machine_run, sim(root), "--json").stdout
    )


# Memory exactly at a rung: the RAM cap compares it with the rung above, which it falls short of.
@pytest.mark.parametrize(
    "ram_gib, line",
    [
        (24, "  ram cap   memory 24.00 GiB < 32 GiB; RAM cap applied -> Developer"),
        (32, "  ram cap   memory 32.00 GiB < 64 GiB; RAM cap applied -> Workstation"),
    ],
    ids=["24_gib", "32_gib"],
)
def test_explain_names_the_rung_the_memory_falls_short_of(machine_run, tmp_path, ram_gib, line):
    root = tmp_path / "sys"
    add_card(root, "card0", "0000:0a:00.0", amd(24 * GIB))
    done = cli(machine_run, sim(root, ram_gib=ram_gib), "--explain")
    assert done.returncode == 0, done.stderr
    assert line in done.stdout.splitlines()


def test_listing_errors_raise_exactly_as_the_module_does(machine_run, tmp_path):
    tree = simulate.copy_tree(FIXTURE_SYS / "nvidia-desktop", tmp_path / "sys")
    os.chmod(tree / "class" / "drm", 0)
    code = r"""
import json, _kelvo, kelvo
def error(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]
print(json.dumps([error(_kelvo.detect_hw_facts), error(kelvo.inventory)]))
"""
    done = machine_run.run(sim(tree, drop_dac=True), code)
    module, inventory = json.loads(done.stdout)
    assert module[0] == "RuntimeError"
    assert "Permission denied" in module[1]
    assert inventory == module


# name, stand-in (None: not installed), its behaviour, the plain report's video memory
VIDEO_MEMORY = [
    ("not_installed", None, {}, "unknown (the NVIDIA management library was not found)"),
    (
        "a_function_missing",
        "partial",
        {"KELVO_STANDIN_DEVICES": str(GIB)},
        "unknown (the NVIDIA management library lacks nvmlDeviceGetMemoryInfo)",
    ),
    (
        "start_fails",
        "full",
        {"KELVO_STANDIN_INIT": "fail"},
        "unknown (the NVIDIA management library did not start: nvmlInit_v2 returned 999)",
    ),
    (
        "no_devices",
        "full",
        {"KELVO_STANDIN_DEVICES": ""},
        "unknown (the NVIDIA management library lists no devices)",
    ),
    (
        "the_device_fails",
        "full",
        {"KELVO_STANDIN_DEVICES": "nomem"},
        "unknown (the NVIDIA management library did not answer: nvmlDeviceGetMemoryInfo returned 999)",
    ),
    # The free part: the stand-in's half of the total.
    ("answers", "full", {"KELVO_STANDIN_DEVICES": str(24 * GIB)}, "24.00 GiB, 12.00 GiB free"),
]


@pytest.mark.parametrize("name, standin, behaviour, shown", VIDEO_MEMORY, ids=[c[0] for c in VIDEO_MEMORY])
def test_nvidia_video_memory_the_library_could_not_give_reads_unknown(
    machine_run, name, standin, behaviour, shown
):
    done = cli(
        machine_run, sim(FIXTURE_SYS / "nvidia-desktop", nvml=standin, nvml_env=behaviour), "--explain"
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert f"video memory: {shown}" in lines
    (row,) = [line for line in lines if line.startswith("  * ")]  # the chosen adapter in the table
    cell = "unknown" if shown.startswith("unknown") else shown.split(", ")[0]
    assert f"  {cell}  " in row
