"""The graphics adapters this process can use, now, on simulated machines: the device nodes
in the machine's own /dev, the vendor driver's nodes, the variables of the compute
frameworks, and how every view shows them. The machine's own answer never changes."""

import os
import subprocess
import uuid
from pathlib import Path

import pytest
import simulate
from prometheus_client.parser import text_string_to_metric_families
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text, meminfo_text
from usable import RIG, plain, take, workstation

pytestmark = pytest.mark.native

CGROUP_V2 = {
    "mountinfo": "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n",
    "cgroup": "0::/\n",
}
MISSING = "/dev/dri/renderD128 is missing (no such device node in this process's /dev)"
NVIDIA_ADDRESS = "0000:01:00.0"
NVIDIA_INFORMATION = "Model: \t\t NVIDIA GeForce RTX 4090\nIRQ:   \t\t 187\nBus Location: \t 0000:01:00.0\nDevice Minor: \t 0\n"


def hybrid_laptop(**options) -> Machine:
    """An Intel iGPU (card0, renderD128) and an NVIDIA GA107M (card1, renderD129) that the GPU
    library gives 6 GiB; 8 cores, 31.25 GiB: a Developer."""
    settings = {
        "cpuinfo": cpuinfo_text(1, 8, 2),
        "sys": FIXTURE_SYS / "hybrid-laptop",
        "totalram": 33_554_432_000,
        "nprocs": 16,
        "affinity": 16,
        "nvml": "full",
        "nvml_env": {"KELVO_STANDIN_DEVICES": str(6 * GIB)},
    }
    return Machine(**{**settings, **options})


def nvidia_desktop(**options) -> Machine:
    """An NVIDIA AD102 (card0 at 0000:01:00.0, renderD128) with 24 GiB, 16 cores, 64 GiB: a Rig."""
    settings = {
        "cpuinfo": cpuinfo_text(1, 16, 2),
        "sys": FIXTURE_SYS / "nvidia-desktop",
        "totalram": 64 * GIB,
        "nprocs": 32,
        "affinity": 32,
        "nvml": "full",
        "nvml_env": {"KELVO_STANDIN_DEVICES": str(24 * GIB)},
    }
    return Machine(**{**settings, **options})


def card(found: dict, name: str) -> dict:
    (entry,) = [entry for entry in found["limits"]["adapters"] if entry["name"] == name]
    return entry


def answer(found: dict, key: str = "effective") -> tuple[str, str]:
    return found[key]["tier"], found[key]["reason"]


def without_render_node(tmp_path: Path) -> Path:
    tree = simulate.copy_tree(FIXTURE_SYS / "amd-workstation", tmp_path / "sys")
    function = tree / "devices" / "pci0000:00" / "0000:00:03.1" / "0000:0a:00.0"
    os.unlink(function / "drm" / "renderD128" / "device")
    os.rmdir(function / "drm" / "renderD128")
    os.unlink(tree / "class" / "drm" / "renderD128")
    return tree


def suspended(tmp_path: Path) -> Path:
    tree = simulate.copy_tree(FIXTURE_SYS / "amd-workstation", tmp_path / "sys")
    power = tree / "devices" / "pci0000:00" / "0000:00:03.1" / "0000:0a:00.0" / "power"
    power.mkdir()
    (power / "runtime_status").write_text("suspended\n")
    return tree


GPU_FACTS = ("gpu_kind", "vram_bytes", "has_discrete_gpu", "is_intel_arc")
WITHOUT_A_CARD = ("User", "no discrete GPU detected")

# name, the workstation's sys tree (built in tmp_path) and options, its card's entry (node, usable,
# why, its code, the node's group), effective
RENDER_NODE_CASES = [
    ("the_node_opens", None, {}, ("/dev/dri/renderD128", True, None, None, None), RIG),
    (
        "no_dev_dri",
        None,
        {"dev": {}},
        ("/dev/dri/renderD128", False, MISSING, "missing", None),
        WITHOUT_A_CARD,
    ),
    (
        "mode_000_without_the_dac_capabilities",
        None,
        {"dev": {"dri/renderD128": (1, 3, 0o000)}, "drop_dac": True},
        (
            "/dev/dri/renderD128",
            False,
            "/dev/dri/renderD128 is refused by its permission bits (group root)",
            "permission",
            "root",
        ),
        WITHOUT_A_CARD,
    ),
    (
        # The memory driver has no minor 200: the open fails with ENXIO.
        "no_driver_behind_the_node",
        None,
        {"dev": {"dri/renderD128": (1, 200, 0o666)}},
        ("/dev/dri/renderD128", False, "/dev/dri/renderD128 has no driver behind it", "no-driver", None),
        WITHOUT_A_CARD,
    ),
    (
        # The same node passes the check that stands in for an open while the GPU sleeps: no open was made.
        "a_suspended_gpu_is_not_opened",
        suspended,
        {"dev": {"dri/renderD128": (1, 200, 0o666)}},
        ("/dev/dri/renderD128", True, None, None, None),
        RIG,
    ),
    (
        "a_suspended_gpu_without_its_node",
        suspended,
        {"dev": {}},
        ("/dev/dri/renderD128", False, MISSING, "missing", None),
        WITHOUT_A_CARD,
    ),
    ("no_render_node_listed", without_render_node, {"dev": {}}, (None, True, None, None, None), RIG),
]


@pytest.mark.parametrize(
    "name, tree, options, entry, effective", RENDER_NODE_CASES, ids=[c[0] for c in RENDER_NODE_CASES]
)
def test_render_node(machine_run, tmp_path, name, tree, options, entry, effective):
    machine = workstation(tree(tmp_path) if tree else FIXTURE_SYS / "amd-workstation", **options)
    found = take(machine_run, machine)
    assert answer(found) == effective
    (only,) = found["limits"]["adapters"]
    assert (
        only["name"],
        only["device_node"],
        only["usable"],
        only["why"],
        only["why_code"],
        only["node_group"],
    ) == (
        "card0",
        *entry,
    )
    assert (found["tier"], found["reason"]) == RIG  # the machine keeps its own answer
    assert found["adapters"][0]["chosen"]
    # Only the GPU facts change: to those of a machine without a card.
    machine_facts, process_facts = found["facts"], found["effective"]["facts"]
    assert {k: v for k, v in process_facts.items() if k not in GPU_FACTS} == {
        k: v for k, v in machine_facts.items() if k not in GPU_FACTS
    }
    usable = [machine_facts[k] for k in GPU_FACTS] if effective == RIG else [0, 0, False, False]
    assert [process_facts[k] for k in GPU_FACTS] == usable


@pytest.fixture
def devices_hierarchy(tmp_path):
    """A cgroup v1 devices hierarchy: the machine's at /sys/fs/cgroup/devices, else one mounted
    for the test. A cgroup v2 machine leaves the v1 devices controller free, and the kernel
    checks an open against it as well as against v2's BPF programs."""
    known = Path("/sys/fs/cgroup/devices")
    if (known / "devices.deny").is_file():
        yield known
        return
    mounted = tmp_path / "devices-hierarchy"
    mounted.mkdir()
    done = subprocess.run(
        ["mount", "-t", "cgroup", "-o", "devices", "kelvo-devices", str(mounted)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        pytest.skip(f"no cgroup v1 devices hierarchy here, and none can be mounted: {done.stderr.strip()}")
    try:
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=True)


def test_a_node_that_the_device_cgroup_denies(machine_run, devices_hierarchy):
    hierarchy = devices_hierarchy
    group = hierarchy / f"kelvo-test-{uuid.uuid4().hex[:12]}"
    try:
        group.mkdir()
    except OSError as error:
        pytest.skip(f"cannot make a devices group under {hierarchy}: {error}")
    try:
        # /dev/zero's numbers: a node that opens, but not in this group. Reads and writes
        # only: the node is made by the process after it joined the group.
        (group / "devices.deny").write_text("c 1:5 rw\n")
        node = {"dev": {"dri/renderD128": (1, 5, 0o666)}}
        allowed = take(machine_run, workstation(**node))
        denied = take(machine_run, workstation(devices_cgroup=group, **node))
        report = plain(machine_run, workstation(devices_cgroup=group, **node))
    finally:
        group.rmdir()
    assert card(allowed, "card0")["usable"]
    assert card(denied, "card0") == {
        "name": "card0",
        "device_node": "/dev/dri/renderD128",
        "usable": False,
        "why": "/dev/dri/renderD128 is denied by the device cgroup",
        "why_code": "device-cgroup",
        "node_group": None,
        "variable": None,
        "variable_value": None,
    }
    assert answer(denied) == WITHOUT_A_CARD
    assert answer(allowed) == RIG
    assert report[:2] == [
        "Rig: discrete GPU VRAM kelvo",
        "this process: User (card0 denied by the device cgroup)",
    ]


# The vendor driver's nodes in a container of its runtime: /dev/nvidiactl and /dev/nvidia0, no /dev/dri.
NVIDIA_CASES = [
    (
        "both_nodes",
        {"nvidiactl": (1, 3, 0o666), "nvidia0": (1, 3, 0o666)},
        ("/dev/nvidia0", True, None),
        RIG,
    ),
    (
        "without_the_gpus_node",
        {"nvidiactl": (1, 3, 0o666)},
        ("/dev/nvidia0", False, "/dev/nvidia0 is missing (no such device node in this process's /dev)"),
        WITHOUT_A_CARD,
    ),
    (
        "without_the_control_node",
        {"nvidia0": (1, 3, 0o666), "dri/renderD128": (1, 3, 0o666)},
        ("/dev/nvidia0", False, "/dev/nvidiactl is missing (no such device node in this process's /dev)"),
        WITHOUT_A_CARD,
    ),
]


@pytest.mark.parametrize("name, nodes, entry, effective", NVIDIA_CASES, ids=[c[0] for c in NVIDIA_CASES])
@pytest.mark.parametrize("own_proc", [False, True], ids=["proc_driver_mounted", "in_a_proc_of_its_own"])
def test_nvidia_driver_nodes(machine_run, name, nodes, entry, effective, own_proc):
    driver = {f"nvidia/gpus/{NVIDIA_ADDRESS}/information": NVIDIA_INFORMATION}
    options = {"proc_self": dict(CGROUP_V2)} if own_proc else {}
    found = take(machine_run, nvidia_desktop(dev=nodes, proc_driver=driver, **options))
    only = card(found, "card0")
    assert (only["device_node"], only["usable"], only["why"]) == entry
    assert answer(found) == effective
    assert (found["tier"], found["reason"]) == RIG


def test_an_nvidia_card_without_its_drivers_file_is_checked_by_its_render_node(machine_run):
    found = take(machine_run, nvidia_desktop(dev={"nvidiactl": (1, 3, 0o666), "nvidia0": (1, 3, 0o666)}))
    assert card(found, "card0") == {
        "name": "card0",
        "device_node": "/dev/dri/renderD128",
        "usable": False,
        "why": MISSING,
        "why_code": "missing",
        "node_group": None,
        "variable": None,
        "variable_value": None,
    }


# name, the machine, the variable, the card it concerns, hidden, the effective answer
VARIABLE_CASES = [
    (
        "cuda_empty_hides_the_nvidia_card",
        hybrid_laptop,
        {"CUDA_VISIBLE_DEVICES": ""},
        "card1",
        'CUDA_VISIBLE_DEVICES="" hides every NVIDIA GPU',
        ("User", "integrated GPU kelvo; RAM cap applied"),
    ),
    (
        "cuda_minus_one_hides_the_nvidia_card",
        hybrid_laptop,
        {"CUDA_VISIBLE_DEVICES": "-1"},
        "card1",
        'CUDA_VISIBLE_DEVICES="-1" hides every NVIDIA GPU',
        ("User", "integrated GPU kelvo; RAM cap applied"),
    ),
    (
        "cuda_index_keeps_it",
        hybrid_laptop,
        {"CUDA_VISIBLE_DEVICES": "0"},
        "card1",
        None,
        ("Developer", "discrete GPU VRAM kelvo; RAM cap applied"),
    ),
    (
        "cuda_uuid_keeps_it",
        hybrid_laptop,
        {"CUDA_VISIBLE_DEVICES": "GPU-8a1c5e2f-0000-0000-0000-000000000000"},
        "card1",
        None,
        ("Developer", "discrete GPU VRAM kelvo; RAM cap applied"),
    ),
    (
        "rocr_hides_the_amd_card",
        workstation,
        {"ROCR_VISIBLE_DEVICES": "-1"},
        "card0",
        'ROCR_VISIBLE_DEVICES="-1" hides every AMD GPU',
        WITHOUT_A_CARD,
    ),
    (
        "hip_hides_the_amd_card",
        workstation,
        {"HIP_VISIBLE_DEVICES": ""},
        "card0",
        'HIP_VISIBLE_DEVICES="" hides every AMD GPU',
        WITHOUT_A_CARD,
    ),
    (
        "gpu_device_ordinal_hides_the_amd_card",
        workstation,
        {"GPU_DEVICE_ORDINAL": "-1"},
        "card0",
        'GPU_DEVICE_ORDINAL="-1" hides every AMD GPU',
        WITHOUT_A_CARD,
    ),
    (
        "gpu_device_ordinal_takes_indices_only",
        workstation,
        {"GPU_DEVICE_ORDINAL": "GPU-4f2e0d1c-0000-0000-0000-000000000000"},
        "card0",
        'GPU_DEVICE_ORDINAL="GPU-4f2e0d1c-0000-0000-0000-000000000000" hides every AMD GPU',
        WITHOUT_A_CARD,
    ),
    (
        "hip_uuid_keeps_it",
        workstation,
        {"HIP_VISIBLE_DEVICES": "GPU-4f2e0d1c-0000-0000-0000-000000000000"},
        "card0",
        None,
        RIG,
    ),
    ("cuda_leaves_the_amd_card_alone", workstation, {"CUDA_VISIBLE_DEVICES": ""}, "card0", None, RIG),
]


@pytest.mark.parametrize(
    "name, build, variables, name_of_card, why, effective", VARIABLE_CASES, ids=[c[0] for c in VARIABLE_CASES]
)
def test_framework_variables(machine_run, name, build, variables, name_of_card, why, effective):
    machine = build(env=dict(variables))
    found = take(machine_run, machine)
    entry = card(found, name_of_card)
    assert (entry["usable"], entry["why"]) == (why is None, why)
    # The variable that hides it by name and whole value, as the native side found it.
    hiding = next(iter(variables.items())) if why is not None else (None, None)
    assert (entry["why_code"], entry["variable"], entry["variable_value"]) == (
        "hidden-by-variable" if why is not None else None,
        *hiding,
    )
    assert answer(found) == effective
    # The other vendor's cards, and the machine's own answer, stay as they are.
    assert all(other["usable"] for other in found["limits"]["adapters"] if other["name"] != name_of_card)
    assert found["tier"] == ("Developer" if build is hybrid_laptop else "Rig")
    second = plain(machine_run, machine)[1]
    if why is None:
        assert not second.startswith("this process")
    else:
        variable = next(iter(variables))
        assert second == f"this process: {effective[0]} ({name_of_card} hidden by {variable})"


# ---- the process line ---------------------------------------------------------------------


def test_the_process_line_names_a_hidden_card_that_changes_nothing(machine_run):
    # The iGPU's node is missing, the NVIDIA card still wins: the same tier, and the line says so.
    machine = hybrid_laptop(dev={"dri/renderD129": (1, 3, 0o666)})
    found = take(machine_run, machine)
    assert answer(found) == ("Developer", "discrete GPU VRAM kelvo; RAM cap applied")
    assert found["effective"]["facts"] == found["facts"]
    assert (card(found, "card0")["usable"], card(found, "card0")["why_code"]) == (False, "missing")
    assert card(found, "card1")["usable"]
    assert plain(machine_run, machine)[1] == "this process: Developer (card0 missing from /dev)"


def test_the_process_line_names_an_affinity_that_lowers_no_tier(machine_run):
    # taskset -c 0 on a machine that is User anyway.
    machine = hybrid_laptop(affinity=1, env={"CUDA_VISIBLE_DEVICES": "-1"})
    lines = plain(machine_run, machine)
    assert lines[1] == "this process: User (CPU affinity 1 CPU (0), card1 hidden by CUDA_VISIBLE_DEVICES)"
    machine = workstation(affinity=1, env={"ROCR_VISIBLE_DEVICES": "0"})
    assert plain(machine_run, machine)[1] == "this process: User (CPU affinity 1 CPU (0))"


def adapter_rows(explain: list[str]) -> list[str]:
    """The adapters section of --explain, up to the blank line after it."""
    start = explain.index("adapters:") + 1
    return explain[start : explain.index("", start)]


# name, the machine, the machine's card, the process's card, what lowered its GPU, the marks
CHOSEN_CASES = [
    ("the_same_card", hybrid_laptop, {}, "card1", "card1", None, {"card1": "*"}),
    (
        "the_discrete_card_hidden",
        hybrid_laptop,
        {"env": {"CUDA_VISIBLE_DEVICES": ""}},
        "card1",
        "card0",
        "adapter-access",
        {"card1": "*", "card0": "+"},
    ),
    (
        "the_igpu_missing_changes_nothing",
        hybrid_laptop,
        {"dev": {"dri/renderD129": (1, 3, 0o666)}},
        "card1",
        "card1",
        None,
        {"card1": "*"},
    ),
    (
        "no_card_left",
        workstation,
        {"env": {"ROCR_VISIBLE_DEVICES": "-1"}},
        "card0",
        None,
        "adapter-access",
        {"card0": "*"},
    ),
]


@pytest.mark.parametrize(
    "name, build, options, machine_card, process_card, lowered, marks",
    CHOSEN_CASES,
    ids=[c[0] for c in CHOSEN_CASES],
)
def test_explain_marks_the_card_each_answer_uses(
    machine_run, name, build, options, machine_card, process_card, lowered, marks
):
    machine = build(**options)
    found = take(machine_run, machine)
    assert (found["chosen_adapter"], found["effective"]["chosen_adapter"]) == (machine_card, process_card)
    assert found["effective"]["lowered_by"]["gpu"] == lowered
    rows = adapter_rows(plain(machine_run, machine, "--explain"))
    cards = [a["name"] for a in found["adapters"]]
    # The header, a row a card with its mark in the first column, then the legend.
    shown = {
        row.split()[1]: row.split()[0] for row in rows[1 : 1 + len(cards)] if not row.startswith("     ")
    }
    assert shown == marks
    legend = ["  (* the adapter the tier uses)"]
    if "+" in marks.values():
        legend.append("  (+ the adapter this process's tier uses)")
    assert rows[1 + len(cards) :] == legend


# ---- every view on one machine ------------------------------------------------------------

LAPTOP_RECORD = f"E:MEMORY_DEVICE_0_SIZE={16 * GIB}\nE:MEMORY_DEVICE_1_SIZE={16 * GIB}\n"


def limited_laptop(tmp_path: Path) -> Machine:
    """The hybrid laptop with 32 GiB installed, its NVIDIA card hidden by CUDA_VISIBLE_DEVICES, in a
    group of 16 GiB of which 10 GiB are in use, 2 GiB of them inactive file pages."""
    tree = simulate.copy_tree(FIXTURE_SYS / "hybrid-laptop", tmp_path / "sys")
    group = tree / "fs" / "cgroup"
    group.mkdir(parents=True)
    (group / "memory.max").write_text(f"{16 * GIB}\n")
    (group / "memory.current").write_text(f"{10 * GIB}\n")
    (group / "memory.stat").write_text(f"anon {8 * GIB}\ninactive_file {2 * GIB}\n")
    machine = hybrid_laptop(
        env={"CUDA_VISIBLE_DEVICES": "", "COLUMNS": "80"},
        proc_self=dict(CGROUP_V2),
        udev_record=LAPTOP_RECORD,
        meminfo=meminfo_text(33_554_432_000, 20 * GIB),
    )
    machine.sys = tree
    return machine


def test_every_view_on_one_machine(machine_run, tmp_path):
    machine = limited_laptop(tmp_path)
    found = take(machine_run, machine)
    assert found["memory"] == {
        "available_bytes": 20 * GIB,
        "available_source": "/proc/meminfo",
        "installed_bytes": 32 * GIB,
        "installed_source": "/run/udev/data/+dmi:id",
    }
    assert found["limits"]["memory_available_bytes"] == 8 * GIB
    assert [(c["name"], c["usable"]) for c in found["limits"]["adapters"]] == [
        ("card0", True),
        ("card1", False),
    ]
    assert answer(found) == ("User", "integrated GPU kelvo; RAM cap applied")
    assert (found["tier"], found["facts"]["vram_bytes"]) == ("Developer", 6 * GIB)

    report = plain(machine_run, machine)
    assert report[:3] == [
        "Developer: discrete GPU VRAM kelvo; RAM cap applied",
        "this process: User (memory limit 16.00 GiB, card1 hidden by CUDA_VISIBLE_DEVICES)",
        "memory:       31.25 GiB (32.00 GiB installed)",
    ]

    explain = plain(machine_run, machine, "--explain")
    for line in (
        "  ram gate  memory the kernel manages 31.25 GiB (32.00 GiB installed) >= 7.5 GiB -> passes",
        "  ram cap   memory the kernel manages 31.25 GiB (32.00 GiB installed) < 32 GiB; RAM cap applied"
        " -> Developer",
        "  - memory: 0.75 GiB short of 32 GiB (the rules compare the 31.25 GiB the kernel manages; "
        "32.00 GiB installed)",
        "  memory available now: 8.00 GiB (from memory.max, memory.current and memory.stat of "
        "/sys/fs/cgroup); the machine's: 20.00 GiB (from /proc/meminfo)",
        "  adapters it can use:",
        "    card0  /dev/dri/renderD128  yes",
        '    card1  /dev/dri/renderD129  no: CUDA_VISIBLE_DEVICES="" hides every NVIDIA GPU',
        "  tier for this process: User: integrated GPU kelvo; RAM cap applied",
    ):
        assert line in explain, line
    assert explain[1] == report[1]

    samples = {}
    done = machine_run.run(machine, "import kelvo; kelvo.main(['--format', 'prometheus'])")
    assert done.returncode == 0, done.stderr
    for family in text_string_to_metric_families(done.stdout):
        assert family.documentation, family.name
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    assert samples[("kelvo_installed_memory_bytes", ())] == 32 * GIB
    assert samples[("kelvo_memory_available_bytes", ())] == 20 * GIB
    assert samples[("kelvo_process_memory_available_bytes", ())] == 8 * GIB
    assert samples[("kelvo_adapter_usable", (("card", "card0"),))] == 1
    assert samples[("kelvo_adapter_usable", (("card", "card1"),))] == 0
    assert samples[("kelvo_effective_tier", ())] == 1

    labels = dict(
        line.split("/", 1)[1].split("=", 1) for line in plain(machine_run, machine, "--format", "nfd")
    )
    assert (labels["memory-gib"], labels["installed-memory-gib"], labels["effective-tier"]) == (
        "31",
        "32",
        "User",
    )
