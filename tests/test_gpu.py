"""kelvo.inventory()["gpus"] on simulated machines: every GPU wherever the kernel puts it (the
DRM class, NVIDIA's driver listing without nvidia-drm, WSL 2's /dev/dxg), with what the GPU
library and amdgpu say of each, and the tier this process can use counting them."""

import json
import shutil

import pytest
from simulate import FIXTURE_SYS, GIB, Machine, add_nvidia_driver_gpus, copy_tree, cpuinfo_text, nvidia_nodes

pytestmark = pytest.mark.native

WSL_RELEASE = "5.15.153.1-microsoft-standard-WSL2"

# The inventory and _kelvo's pair from the same child, and the stand-in's log between them.
INVENTORY = r"""
import json, os, _kelvo, kelvo
found = kelvo.inventory()
log = os.environ.get("KELVO_STANDIN_LOG")
inventory_calls = open(log).read().splitlines() if log and os.path.exists(log) else []
if log and os.path.exists(log):
    os.remove(log)
pair = list(_kelvo.detect_kelvo())
plain_calls = open(log).read().splitlines() if log and os.path.exists(log) else []
print(json.dumps({"inventory": found, "kelvo": pair, "inventory_calls": inventory_calls,
                  "plain_calls": plain_calls}))
"""

H100 = "NVIDIA H100 80GB HBM3"
SERVER_LIBRARY = {
    "KELVO_STANDIN_DEVICES": f"{24 * GIB},{80 * GIB}",
    "KELVO_STANDIN_FREE": f"{20 * GIB},{79 * GIB}",
    "KELVO_STANDIN_BUSIDS": "00000000:01:00.0,00000000:41:00.0",
    "KELVO_STANDIN_PCI_IDS": "233010de,233010de",
    "KELVO_STANDIN_NAMES": f"NVIDIA L4,{H100}",
    "KELVO_STANDIN_UUIDS": "GPU-5f3c0e4a-0000-0000-0000-000000000001,GPU-9b1d0e4a-0000-0000-0000-000000000002",
    "KELVO_STANDIN_CCS": "8.9,9.0",
    "KELVO_STANDIN_DRIVER": "550.54.14",
}


def run(machine_run, machine: Machine, tmp_path) -> dict:
    log = tmp_path / "nvml.log"
    machine.nvml_env = {**machine.nvml_env, "KELVO_STANDIN_LOG": str(log)}
    done = machine_run.run(machine, INVENTORY)
    assert done.returncode == 0, done.stderr
    out: dict = json.loads(done.stdout)
    # The machine's tier is _kelvo's, whatever the inventory sees beyond it.
    assert [out["inventory"]["tier"], out["inventory"]["reason"]] == out["kelvo"]
    return out


def server(tmp_path, library: dict[str, str], standin: str | None = "full", **kw) -> Machine:
    """A server whose kernel loads nvidia.ko without nvidia-drm: no card in /sys/class/drm, two
    GPUs in NVIDIA's driver listing (the second first in its folder), their nodes in its /dev."""
    sys_tree = tmp_path / "sys"
    (sys_tree / "class" / "drm").mkdir(parents=True)
    driver = add_nvidia_driver_gpus(sys_tree, ["0000:01:00.0", "0000:41:00.0"])
    return Machine(
        cpuinfo=cpuinfo_text(2, 16, 2),
        sys=sys_tree,
        totalram=512 * GIB,
        nvml=standin,
        nvml_env=library,
        proc_driver=driver,
        dev=nvidia_nodes(2),
        nprocs=64,
        affinity=64,
        **kw,
    )


def test_server_without_nvidia_drm(machine_run, tmp_path):
    out = run(machine_run, server(tmp_path, SERVER_LIBRARY), tmp_path)
    found = out["inventory"]
    assert found["adapters"] == []
    assert found["facts"]["gpu_kind"] == 0  # _kelvo's answer sees no GPU
    assert found["gpus"][0] == {
        "card": None,
        "pci_address": "0000:01:00.0",
        "vendor_id": 0x10DE,
        "device_id": 0x2330,
        "name": "NVIDIA L4",
        "discrete": True,
        "driver": "nvidia",
        "driver_version": "550.54.14",
        "memory_total_bytes": 24 * GIB,
        "memory_free_bytes": 20 * GIB,
        "compute_capability": "8.9",
        "gfx_target": None,
        "uuid": "GPU-5f3c0e4a-0000-0000-0000-000000000001",
        "library_index": 0,
        "source": "nvidia driver",
        "device_node": "/dev/nvidia0",
        "usable": True,
        "why": None,
        "why_code": None,
        "node_group": None,
        "variable": None,
        "variable_value": None,
    }
    second = found["gpus"][1]
    assert (second["pci_address"], second["name"], second["memory_total_bytes"], second["library_index"]) == (
        "0000:41:00.0",
        H100,
        80 * GIB,
        1,
    )
    assert second["device_node"] == "/dev/nvidia1"
    # This process's tier counts them: each a discrete GPU with its own memory.
    effective = found["effective"]
    assert effective["facts"]["gpu_kind"] == 3
    assert effective["chosen_gpu"] == 0
    assert effective["facts"]["vram_bytes"] == 24 * GIB
    assert effective["chosen_adapter"] is None
    assert effective["lowered_by"]["gpu"] is None
    # The library for the inventory, with the calls that tell devices apart; none for _kelvo,
    # whose DRM scan finds no NVIDIA card.
    assert out["inventory_calls"][:7] == [
        "load",
        "nvmlInit_v2",
        "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2 0",
        "nvmlDeviceGetMemoryInfo 0",
        "nvmlDeviceGetPciInfo_v3 0",
        "nvmlDeviceGetName 0",
    ]
    assert out["inventory_calls"].count("load") == 1
    assert out["plain_calls"] == []


# name, stand-in, its behaviour beyond the devices' memory, then for each GPU the library index
# it matched, its name and its UUID
LIBRARIES = [
    # Without the PCI information call the library's order is the bus order: the counts agree.
    ("five_calls_alone", "basic", {}, [(0, None, None), (1, None, None)]),
    (
        "calls_fail",
        "full",
        {"KELVO_STANDIN_BUSIDS": "fail,fail", "KELVO_STANDIN_NAMES": f"fail,{H100}"},
        [(0, None, "GPU-a"), (1, H100, "GPU-b")],
    ),
    (
        "bus_id_unterminated_name_too_long",
        "full",
        {"KELVO_STANDIN_BUSIDS": "unterminated,unterminated", "KELVO_STANDIN_NAMES": "N" * 96 + "," + H100},
        [(0, None, "GPU-a"), (1, H100, "GPU-b")],
    ),
    # One device for two GPUs and no bus id: which one it is cannot be told.
    ("counts_disagree", "full", {"KELVO_STANDIN_DEVICES": str(80 * GIB)}, [(None, None, None)] * 2),
]


@pytest.mark.parametrize("name, standin, behaviour, expected", LIBRARIES, ids=[c[0] for c in LIBRARIES])
def test_library_answers(machine_run, tmp_path, name, standin, behaviour, expected):
    library = {
        "KELVO_STANDIN_DEVICES": f"{24 * GIB},{80 * GIB}",
        "KELVO_STANDIN_UUIDS": "GPU-a,GPU-b",
        **behaviour,
    }
    found = run(machine_run, server(tmp_path, library, standin), tmp_path)["inventory"]
    got = [(gpu["library_index"], gpu["name"], gpu["uuid"]) for gpu in found["gpus"]]
    assert got == expected
    for gpu, (index, _, _) in zip(found["gpus"], expected, strict=True):
        assert gpu["memory_total_bytes"] == (None if index is None else [24 * GIB, 80 * GIB][index])
        assert gpu["source"] == "nvidia driver"
    # The module's version stands in for the library's.
    assert {gpu["driver_version"] for gpu in found["gpus"]} == {"550.54.14"}


def test_server_without_the_library_lists_its_gpus(machine_run, tmp_path):
    found = run(machine_run, server(tmp_path, {}, None), tmp_path)["inventory"]
    assert found["gpu_library"]["status"] == "not found"
    assert [gpu["pci_address"] for gpu in found["gpus"]] == ["0000:01:00.0", "0000:41:00.0"]
    assert all(gpu["memory_total_bytes"] is None and gpu["usable"] for gpu in found["gpus"])
    # Discrete, memory unknown: the process's tier counts a discrete GPU of 0 bytes.
    assert found["effective"]["facts"]["gpu_kind"] == 3


def test_gpu_nodes_missing_from_the_process_dev(machine_run, tmp_path):
    machine = server(tmp_path, SERVER_LIBRARY)
    machine.dev = {"nvidiactl": (1, 3, 0o666), "nvidia1": (1, 3, 0o666)}
    found = run(machine_run, machine, tmp_path)["inventory"]
    assert [(g["usable"], g["why_code"]) for g in found["gpus"]] == [(False, "missing"), (True, None)]
    assert found["gpus"][0]["why"] == "/dev/nvidia0 is missing (no such device node in this process's /dev)"
    assert found["effective"]["chosen_gpu"] == 1
    assert found["effective"]["facts"]["vram_bytes"] == 80 * GIB
    assert found["effective"]["lowered_by"]["gpu"] == "adapter-access"


UUID_1, UUID_2 = SERVER_LIBRARY["KELVO_STANDIN_UUIDS"].split(",")

# name, the variables, each GPU's usable and the why of those left out
CUDA_CASES = [
    (
        "uuid",
        {"CUDA_VISIBLE_DEVICES": UUID_2},
        [False, True],
        f'CUDA_VISIBLE_DEVICES="{UUID_2}" leaves this GPU out',
    ),
    ("uuid_prefix", {"CUDA_VISIBLE_DEVICES": "GPU-5f3c"}, [True, False], None),
    (
        "index_in_bus_order",
        {"CUDA_VISIBLE_DEVICES": "1", "CUDA_DEVICE_ORDER": "PCI_BUS_ID"},
        [False, True],
        'CUDA_VISIBLE_DEVICES="1" leaves this GPU out',
    ),
    # Which GPU index 1 is stays CUDA's own (fastest first): both usable.
    ("index_in_cudas_order", {"CUDA_VISIBLE_DEVICES": "1"}, [True, True], None),
    (
        "index_past_the_end",
        {"CUDA_VISIBLE_DEVICES": "2"},
        [False, False],
        'CUDA_VISIBLE_DEVICES="2" hides every NVIDIA GPU',
    ),
    ("empty", {"CUDA_VISIBLE_DEVICES": ""}, [False, False], 'CUDA_VISIBLE_DEVICES="" hides every NVIDIA GPU'),
    ("index_of_40_digits", {"CUDA_VISIBLE_DEVICES": "9" * 40}, [True, True], None),
]


@pytest.mark.parametrize("name, env, usable, why", CUDA_CASES, ids=[c[0] for c in CUDA_CASES])
def test_cuda_visible_devices(machine_run, tmp_path, name, env, usable, why):
    found = run(machine_run, server(tmp_path, SERVER_LIBRARY, env=env), tmp_path)["inventory"]
    assert [gpu["usable"] for gpu in found["gpus"]] == usable
    hidden = [gpu for gpu in found["gpus"] if not gpu["usable"]]
    for gpu in hidden:
        assert (gpu["why_code"], gpu["variable"], gpu["variable_value"]) == (
            "hidden-by-variable",
            "CUDA_VISIBLE_DEVICES",
            env["CUDA_VISIBLE_DEVICES"],
        )
        if why is not None:
            assert gpu["why"] == why
    effective = found["effective"]
    kept = [i for i, u in enumerate(usable) if u]
    assert effective["chosen_gpu"] == (kept[0] if kept else None)
    # Lowered where the GPU it can use is not the one the same choice over every GPU makes.
    assert effective["lowered_by"]["gpu"] == (None if kept[:1] == [0] else "adapter-access")


WSL_LIBRARY = {
    "KELVO_STANDIN_DEVICES": str(16 * GIB),
    "KELVO_STANDIN_BUSIDS": "00000000:01:00.0",
    "KELVO_STANDIN_PCI_IDS": "270410de",
    "KELVO_STANDIN_NAMES": "NVIDIA GeForce RTX 4080",
    "KELVO_STANDIN_DRIVER": "553.05",
}


@pytest.mark.parametrize("dxg", [True, False], ids=["with_dxg", "without_dxg"])
def test_wsl(machine_run, tmp_path, dxg):
    sys_tree = copy_tree(FIXTURE_SYS / "container", tmp_path / "sys")
    machine = Machine(
        cpuinfo=cpuinfo_text(1, 8, 2),
        sys=sys_tree,
        totalram=32 * GIB,
        nvml="full",
        nvml_env=WSL_LIBRARY,
        env={"KELVO_SHIM_RELEASE": WSL_RELEASE},
        dev={"dxg": (1, 3, 0o666)} if dxg else {},
    )
    out = run(machine_run, machine, tmp_path)
    found = out["inventory"]
    assert found["wsl"] is True
    assert found["facts"]["gpu_kind"] == 0
    if not dxg:
        # Nothing passes a GPU through: the library is not loaded.
        assert found["gpus"] == []
        assert found["gpu_library"]["status"] == "not needed"
        assert out["inventory_calls"] == []
        return
    [gpu] = found["gpus"]
    assert gpu["source"] == "gpu library"
    assert (gpu["card"], gpu["pci_address"], gpu["vendor_id"], gpu["device_id"]) == (
        None,
        "0000:01:00.0",
        0x10DE,
        0x2704,
    )
    assert (gpu["name"], gpu["driver"], gpu["driver_version"]) == ("NVIDIA GeForce RTX 4080", None, "553.05")
    assert (gpu["memory_total_bytes"], gpu["library_index"]) == (16 * GIB, 0)
    assert (gpu["device_node"], gpu["usable"]) == ("/dev/dxg", True)
    assert found["effective"]["facts"]["vram_bytes"] == 16 * GIB
    assert out["plain_calls"] == []  # _kelvo never loads the library here


def amd_tree(tmp_path):
    """Two amdgpu cards, their KFD topology nodes listed in another order than the cards (node 0
    the CPU, node 1 card1's, node 2 card0's)."""
    sys_tree = copy_tree(FIXTURE_SYS / "amd-workstation", tmp_path / "sys")
    drm = sys_tree / "class" / "drm"
    card0 = (drm / "card0").resolve().parent.parent
    (card0 / "mem_info_vram_used").write_text(f"{GIB}\n")
    second = card0.parent / "0000:0b:00.0"
    (second / "drm" / "card1").mkdir(parents=True)
    (second / "drm" / "renderD129").mkdir()
    (second / "drm" / "card1" / "device").symlink_to("../..")
    for name, text in {
        "vendor": "0x1002\n",
        "device": "0x73bf\n",
        "mem_info_vram_total": f"{16 * GIB}\n",
    }.items():
        (second / name).write_text(text)
    (drm / "card1").symlink_to("../../devices/pci0000:00/0000:00:03.1/0000:0b:00.0/drm/card1")
    drivers = sys_tree / "bus" / "pci" / "drivers" / "amdgpu"
    drivers.mkdir(parents=True)
    for function in (card0, second):
        (function / "driver").symlink_to("../../../../bus/pci/drivers/amdgpu")
    (sys_tree / "module" / "amdgpu").mkdir(parents=True)
    (sys_tree / "module" / "amdgpu" / "version").write_text("6.7.0\n")
    nodes = sys_tree / "class" / "kfd" / "kfd" / "topology" / "nodes"
    for node, text in {
        "0": "cpu_cores_count 16\nsimd_count 0\ndrm_render_minor 0\ngfx_target_version 0\n",
        "1": "simd_count 144\ndrm_render_minor 129\ngfx_target_version 100300\n",
        "2": "simd_count 192\ndrm_render_minor 128\ngfx_target_version 110000\n",
    }.items():
        (nodes / node).mkdir(parents=True)
        (nodes / node / "properties").write_text(text)
    return sys_tree


def test_amd_cards_by_render_minor(machine_run, tmp_path):
    machine = Machine(cpuinfo=cpuinfo_text(1, 16, 2), sys=amd_tree(tmp_path), totalram=64 * GIB)
    found = run(machine_run, machine, tmp_path)["inventory"]
    got = [
        (g["card"], g["gfx_target"], g["driver"], g["driver_version"], g["memory_free_bytes"])
        for g in found["gpus"]
    ]
    total = found["gpus"][0]["memory_total_bytes"]
    assert got == [
        ("card0", "gfx1100", "amdgpu", "6.7.0", total - GIB),
        ("card1", "gfx1030", "amdgpu", "6.7.0", None),  # no mem_info_vram_used
    ]
    assert [g["compute_capability"] for g in found["gpus"]] == [None, None]
    assert found["gpu_library"]["status"] == "not needed"
    # The node labels name a gfx target only where every AMD GPU has the same.
    nfd = machine_run.run(machine, "import sys, kelvo; sys.exit(kelvo.main(['--format', 'nfd']))").stdout
    labels = dict(line.split("/", 1)[1].split("=", 1) for line in nfd.splitlines())
    assert (labels["gpu-count"], labels["gfx-target"], labels["cuda-compute-capability"]) == ("2", "", "")


def test_several_nvidia_cards_each_with_its_own_memory(machine_run, tmp_path):
    """Two NVIDIA cards in the DRM class: the machine's answer gives both the largest total, as
    _kelvo does; each GPU has its own, and so has this process's answer."""
    sys_tree = copy_tree(FIXTURE_SYS / "nvidia-desktop", tmp_path / "sys")
    drm = sys_tree / "class" / "drm"
    first = (drm / "card0").resolve().parent.parent
    second = first.parent / "0000:02:00.0"
    (second / "drm" / "card1").mkdir(parents=True)
    (second / "drm" / "card1" / "device").symlink_to("../..")
    (second / "vendor").write_text("0x10de\n")
    (second / "device").write_text("0x2504\n")
    (drm / "card1").symlink_to("../../devices/pci0000:00/0000:00:01.0/0000:02:00.0/drm/card1")
    library = {
        "KELVO_STANDIN_DEVICES": f"{24 * GIB},{12 * GIB}",
        "KELVO_STANDIN_BUSIDS": "00000000:01:00.0,00000000:02:00.0",
    }
    machine = Machine(
        cpuinfo=cpuinfo_text(1, 8, 2), sys=sys_tree, totalram=64 * GIB, nvml="full", nvml_env=library
    )
    out = run(machine_run, machine, tmp_path)
    found = out["inventory"]
    assert [a["vram_bytes"] for a in found["adapters"]] == [24 * GIB, 24 * GIB]
    assert [(g["card"], g["memory_total_bytes"]) for g in found["gpus"]] == [
        ("card0", 24 * GIB),
        ("card1", 12 * GIB),
    ]
    assert found["effective"]["facts"]["vram_bytes"] == 24 * GIB
    # _kelvo's own calls are the five, whatever the library has.
    assert out["plain_calls"] == [
        "load",
        "nvmlInit_v2",
        "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2 0",
        "nvmlDeviceGetMemoryInfo 0",
        "nvmlDeviceGetHandleByIndex_v2 1",
        "nvmlDeviceGetMemoryInfo 1",
        "nvmlShutdown",
        "unload",
    ]


def test_reports_name_the_gpus_the_machines_tier_cannot_see(machine_run, tmp_path):
    machine = server(tmp_path, SERVER_LIBRARY, env={"CUDA_VISIBLE_DEVICES": UUID_2})
    done = machine_run.run(machine, "import sys, kelvo; sys.exit(kelvo.main([]))")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # The machine's tier is _kelvo's, blind to them; this process's counts the one it may use.
    assert lines[0].startswith("User: ")
    assert lines[1] == "this process: Rig (0000:01:00.0 hidden by CUDA_VISIBLE_DEVICES)"
    assert "GPUs:         1 × NVIDIA L4, 24.00 GiB; 1 × NVIDIA H100 80GB HBM3, 80.00 GiB" in lines
    assert lines[-1] == (
        "note: the machine's tier cannot see 2 GPUs outside /sys/class/drm (listed by NVIDIA's driver "
        "without nvidia-drm); this process's tier counts each one it can use"
    )
    explained = machine_run.run(machine, "import sys, kelvo; sys.exit(kelvo.main(['--explain']))").stdout
    assert "  1: NVIDIA H100 80GB HBM3 (this process's tier uses it)" in explained.splitlines()
    assert "    compute_capability: 9.0" in explained.splitlines()


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_kelvo_reads_none_of_the_inventorys_gpu_files(machine_run, tmp_path):
    """_kelvo's three calls on the server read what they always read: no listing of NVIDIA's
    driver, no PCI function, module, KFD node or /dev/dxg, and the GPU library not at all."""
    log = tmp_path / "strace.log"
    machine = server(tmp_path, SERVER_LIBRARY)
    code = "import _kelvo; _kelvo.detect_hw_facts(); _kelvo.detect_kelvo(); _kelvo.detect_kelvo_word()"
    launcher = ("strace", "-f", "-qq", "-e", "trace=%file", "-o", str(log))
    done = machine_run.run(machine, code, launcher=launcher)
    assert done.returncode == 0, done.stderr
    traced = log.read_text()
    assert "/sys/class/drm" in traced  # the trace holds the module's own reads
    for path in ("/proc/driver", "/sys/bus/pci", "/sys/module", "/sys/class/kfd", "/dev/dxg", "libnvidia-ml"):
        assert path not in traced, path
