"""The installed module, unmodified, on simulated machines."""

import json
import os
import platform
from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = pytest.mark.native

DESKTOP_CPU = cpuinfo_text(1, 8, 2)  # 8 cores, 16 threads
SERVER_CPU = cpuinfo_text(2, 16, 2)  # 32 cores, 64 threads
NO_GPU = FIXTURE_SYS / "container"


def sim(sys_tree=NO_GPU, cpuinfo=DESKTOP_CPU, ram_gib=64.0, **kw):
    return Machine(cpuinfo=cpuinfo, sys=sys_tree, totalram=int(ram_gib * GIB), **kw)


def facts(**expected):
    return expected


# name, machine, expected facts (a subset), tier, reason
MACHINES = [
    # Memory.
    (
        "ram_one_byte_below_gate",
        Machine(cpuinfo=DESKTOP_CPU, sys=NO_GPU, totalram=15 * GIB // 2 - 1),
        facts(ram_bytes=15 * GIB // 2 - 1),
        "Mini",
        "RAM < ~7.5GB",
    ),
    (
        "ram_at_gate",
        sim(ram_gib=7.5),
        facts(ram_bytes=15 * GIB // 2),
        "User",
        "no discrete GPU detected; RAM cap applied",
    ),
    (
        "ram_in_pages",
        Machine(cpuinfo=DESKTOP_CPU, sys=NO_GPU, totalram=16 * GIB // 4096, mem_unit=4096),
        facts(ram_bytes=16 * GIB),
        "User",
        "no discrete GPU detected; RAM cap applied",
    ),
    (
        "ram_beyond_signed_64_bits",
        Machine(cpuinfo=DESKTOP_CPU, sys=NO_GPU, totalram=2**63 + 5),
        facts(ram_bytes=2**63 + 5),
        "User",
        "no discrete GPU detected",
    ),
    (
        "sysinfo_fails",
        Machine(cpuinfo=DESKTOP_CPU, sys=NO_GPU, sysinfo_fails=True),
        facts(ram_bytes=0, physical_cores=8, logical_threads=16),
        "Mini",
        "RAM < ~7.5GB",
    ),
    # CPU topology.
    (
        "two_sockets_with_hyperthreads",
        sim(cpuinfo=SERVER_CPU),
        facts(physical_cores=32, logical_threads=64),
        "User",
        "no discrete GPU detected",
    ),
    (
        "no_package_ids",
        sim(cpuinfo=cpuinfo_text(1, 4, 2, ids=False)),
        facts(physical_cores=0, logical_threads=8),
        "User",
        "no discrete GPU detected; CPU cap applied",
    ),
    (
        "package_ids_of_2_pow_64_are_no_ids",
        sim(cpuinfo=cpuinfo_text(1, 4, 2).replace("physical id\t: 0", "physical id\t: 18446744073709551616")),
        facts(physical_cores=0, logical_threads=8),
        "User",
        "no discrete GPU detected; CPU cap applied",
    ),
    (
        "empty_cpuinfo_no_fallback",
        sim(cpuinfo="", nprocs=0),
        facts(physical_cores=0, logical_threads=0),
        "User",
        "no discrete GPU detected",
    ),
    (
        "empty_cpuinfo_falls_back",
        sim(cpuinfo="", nprocs=24),
        facts(physical_cores=0, logical_threads=24),
        "User",
        "no discrete GPU detected",
    ),
    (
        "last_block_without_blank_line",
        sim(cpuinfo=cpuinfo_text(1, 6, 1, final_blank=False).rstrip("\n")),
        facts(physical_cores=6, logical_threads=6),
        "User",
        "no discrete GPU detected",
    ),
    # Graphics adapters.
    (
        "nvidia_desktop_with_library",
        sim(
            FIXTURE_SYS / "nvidia-desktop",
            SERVER_CPU,
            nvml="full",
            nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
        ),
        facts(gpu_kind=3, has_discrete_gpu=True, vram_bytes=24 * GIB, is_intel_arc=False),
        "Rig",
        "discrete GPU VRAM kelvo",
    ),
    (
        "nvidia_desktop_without_library",
        sim(FIXTURE_SYS / "nvidia-desktop", SERVER_CPU),
        facts(gpu_kind=3, has_discrete_gpu=True, vram_bytes=0),
        "User",
        "discrete GPU VRAM kelvo",
    ),
    (
        "nvidia_library_missing_a_symbol",
        sim(
            FIXTURE_SYS / "nvidia-desktop",
            SERVER_CPU,
            nvml="partial",
            nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
        ),
        facts(gpu_kind=3, vram_bytes=0),
        "User",
        "discrete GPU VRAM kelvo",
    ),
    (
        "nvidia_library_fails_to_start",
        sim(
            FIXTURE_SYS / "nvidia-desktop",
            SERVER_CPU,
            nvml="full",
            nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB), "KELVO_STANDIN_INIT": "fail"},
        ),
        facts(gpu_kind=3, vram_bytes=0),
        "User",
        "discrete GPU VRAM kelvo",
    ),
    (
        "hybrid_laptop",
        sim(
            FIXTURE_SYS / "hybrid-laptop",
            ram_gib=32,
            nvml="full",
            nvml_env={"KELVO_STANDIN_DEVICES": str(8 * GIB)},
        ),
        facts(gpu_kind=3, has_discrete_gpu=True, vram_bytes=8 * GIB, is_intel_arc=False),
        "Developer",
        "discrete GPU VRAM kelvo; RAM cap applied",
    ),
    (
        "amd_workstation",
        sim(FIXTURE_SYS / "amd-workstation", SERVER_CPU, ram_gib=128),
        facts(gpu_kind=3, has_discrete_gpu=True, vram_bytes=34342961152),
        "Rig",
        "discrete GPU VRAM kelvo",
    ),
    (
        "amd_apu_carve_out",
        sim(FIXTURE_SYS / "amd-apu", ram_gib=16),
        facts(gpu_kind=3, has_discrete_gpu=True, vram_bytes=512 << 20),
        "User",
        "discrete GPU VRAM kelvo; RAM cap applied",
    ),
    (
        "intel_arc_32_gib",
        sim(FIXTURE_SYS / "intel-arc", ram_gib=32),
        facts(gpu_kind=1, has_discrete_gpu=False, vram_bytes=0, is_intel_arc=True),
        "Developer",
        "integrated GPU kelvo; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied",
    ),
    (
        "intel_arc_16_gib",
        sim(FIXTURE_SYS / "intel-arc", ram_gib=16),
        facts(gpu_kind=1, is_intel_arc=True),
        "User",
        "integrated GPU kelvo; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied",
    ),
    (
        "container_without_drm",
        sim(NO_GPU),
        facts(gpu_kind=0, vram_bytes=0, has_discrete_gpu=False, is_intel_arc=False),
        "User",
        "no discrete GPU detected",
    ),
    (
        "unknown_vendor_only",
        sim(FIXTURE_SYS / "unknown-vendor"),
        facts(gpu_kind=1, vram_bytes=0, is_intel_arc=False),
        "User",
        "integrated GPU kelvo",
    ),
]


@pytest.mark.parametrize("name, machine, expected, tier, reason", MACHINES, ids=[m[0] for m in MACHINES])
def test_simulated_machine(machine_run, name, machine, expected, tier, reason):
    result = machine_run(machine)
    assert "error" not in result, result
    assert {key: result["facts"][key] for key in expected} == expected
    assert result["facts"]["is_apple_silicon"] is False
    assert result["kelvo"] == [tier, reason]
    assert result["word"] == tier


def test_library_found_by_name_and_called_in_order(machine_run, tmp_path):
    log = tmp_path / "nvml.log"
    machine = sim(
        FIXTURE_SYS / "hybrid-laptop",
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": f"{8 * GIB},nohandle,{4 * GIB}", "KELVO_STANDIN_LOG": str(log)},
    )
    machine_run.run(machine, "import _kelvo; _kelvo.detect_hw_facts()").check_returncode()
    assert log.read_text().split("\n") == [
        "load",
        "nvmlInit_v2",
        "nvmlDeviceGetCount_v2",
        "nvmlDeviceGetHandleByIndex_v2 0",
        "nvmlDeviceGetMemoryInfo 0",
        "nvmlDeviceGetHandleByIndex_v2 1",
        "nvmlDeviceGetHandleByIndex_v2 2",
        "nvmlDeviceGetMemoryInfo 2",
        "nvmlShutdown",
        "unload",
        "",
    ]


@pytest.mark.parametrize("tree", ["amd-workstation", "intel-arc", "container"])
def test_library_not_loaded_without_an_nvidia_card(machine_run, tmp_path, tree):
    log = tmp_path / "nvml.log"
    machine = sim(
        FIXTURE_SYS / tree,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(8 * GIB), "KELVO_STANDIN_LOG": str(log)},
    )
    machine_run.run(machine, "import _kelvo; _kelvo.detect_kelvo()").check_returncode()
    assert not log.exists()


@pytest.mark.parametrize(
    "recorded, vendor_kind", [("ghw-amd-ryzen-1600", 1), ("hwloc-2pa-pcidomain32bits", 1)]
)
def test_recorded_sysfs_trees(machine_run, tmp_path, recorded, vendor_kind):
    source = simulate.CORPUS / "drm" / recorded / "sys"
    if not source.is_dir():
        pytest.skip(f"no recorded tree at {source}")
    tree = simulate.rebuild_recorded_tree(source, tmp_path / "sys")
    result = machine_run(sim(tree))
    assert result["facts"]["gpu_kind"] == vendor_kind
    assert result["facts"]["vram_bytes"] == 0
    assert result["kelvo"] == ["User", "integrated GPU kelvo"]


def _denied(tmp_path, relative: str, tree="nvidia-desktop") -> Path:
    copy = simulate.copy_tree(FIXTURE_SYS / tree, tmp_path / "sys")
    os.chmod(copy / relative, 0)
    return copy


@pytest.mark.parametrize(
    "relative",
    [
        "class/drm",  # the listing itself
        "devices/pci0000:00/0000:00:01.0",  # the card link's target cannot be examined
    ],
)
def test_filesystem_errors_reach_python_as_runtime_error(machine_run, tmp_path, relative):
    machine = sim(_denied(tmp_path, relative), drop_dac=True)
    result = machine_run(machine)
    assert result["error"] == "RuntimeError"
    assert "Permission denied" in result["message"]


def test_unreadable_vendor_file_skips_the_card(machine_run, tmp_path):
    tree = _denied(tmp_path, "devices/pci0000:00/0000:00:01.0/0000:01:00.0/vendor")
    result = machine_run(sim(tree, drop_dac=True))
    assert result["facts"]["gpu_kind"] == 0
    assert result["kelvo"][1] == "no discrete GPU detected"


def test_unreadable_cpuinfo_falls_back(machine_run, tmp_path):
    cpuinfo = tmp_path / "cpuinfo-denied"
    cpuinfo.write_text(DESKTOP_CPU)
    cpuinfo.chmod(0)
    result = machine_run(sim(cpuinfo=cpuinfo, nprocs=3, drop_dac=True))
    assert (result["facts"]["physical_cores"], result["facts"]["logical_threads"]) == (0, 3)


# The facts, the tier and the inventory's facts, from one child.
FACTS_AND_INVENTORY = r"""
import json, _kelvo, kelvo
print(json.dumps({"facts": _kelvo.detect_hw_facts(), "kelvo": list(_kelvo.detect_kelvo()),
                  "inventory": kelvo.inventory()["facts"]}))
"""


CAPPED = "discrete GPU VRAM kelvo; CPU cap applied"


@pytest.mark.arm
@pytest.mark.parametrize(
    "cores, threads, arm_tier, arm_reason",
    [
        (8, 1, "Rig", "discrete GPU VRAM kelvo"),  # 8 threads: without the tree, the thread count caps it
        (4, 2, "User", CAPPED),  # each core counted once
    ],
    ids=["eight_cores", "four_cores_two_threads_each"],
)
def test_arm_cores_come_from_the_topology_tree_on_arm_builds(
    machine_run, tmp_path, cores, threads, arm_tier, arm_reason
):
    """The arm64 kernel's cpuinfo names no core. An aarch64 build counts the
    cores of the kernel's topology tree; an x86-64 build keeps its cpuinfo
    count of 0 and reads no tree, so fewer than 12 threads cap the CPU. The
    inventory gives the same facts."""
    tree = simulate.add_cpu_topology(
        simulate.copy_tree(FIXTURE_SYS / "nvidia-desktop", tmp_path / "sys"), cores, threads
    )
    machine = sim(
        tree,
        simulate.arm_cpuinfo_text(cores * threads),
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
    )
    done = machine_run.run(machine, FACTS_AND_INVENTORY)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    on_arm = platform.machine() == "aarch64"
    assert result["facts"]["physical_cores"] == (cores if on_arm else 0)
    assert result["facts"]["logical_threads"] == cores * threads
    assert result["kelvo"] == ([arm_tier, arm_reason] if on_arm else ["User", CAPPED])
    assert result["inventory"] == result["facts"]
