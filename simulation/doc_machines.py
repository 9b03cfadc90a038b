"""The simulated machines whose outputs the documentation shows.

A marker in README.md or docs/*.md names one of MACHINES; tests/test_docs.py
runs the block's commands there and compares what they print with what the
block shows, and tools/docs writes the real outputs into the blocks. Nothing of
the host reaches these outputs: each machine sets its memory (the total, what is
available and what is installed), its cpuinfo, its /sys, its device nodes, its
CPU count and affinity, its kernel release, its cgroups (a /proc/self of its own)
and its PCI id database, and the GPU library is the tests' stand-in or none.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text, meminfo_text

# A PCI id database in the distributions' format: the vendors and devices of the
# fixture trees, except the desktop's AD102 (10de:2684), which is shown by its ids.
PCI_IDS = """\
# List of PCI IDs (the documentation's copy)
#\tvendor  vendor_name
#\t\tdevice  device_name
1002  Advanced Micro Devices, Inc. [AMD/ATI]
\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]
\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
\t7448  Navi 31 [Radeon Pro W7900]
10de  NVIDIA Corporation
\t2204  GA102 [GeForce RTX 3090]
\t25a2  GA107M [GeForce RTX 3050 Mobile]
8086  Intel Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]
C 03  Display controller
\t00  VGA compatible controller
"""

RELEASE = "6.1.0-18-amd64"
WSL2_RELEASE = "5.15.153.1-microsoft-standard-WSL2"
# A cgroup v2 hierarchy mounted at /sys/fs/cgroup, the process in its root group:
# the limits are the files of the machine's /sys/fs/cgroup, none unless it has them.
CGROUP_V2 = {
    "mountinfo": "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n",
    "cgroup": "0::/\n",
}


def dimms(*sizes_gib: int) -> str:
    """udev's record of the DMI device for memory modules of these sizes, beside two empty slots."""
    lines = ["I:4180561", "E:MODALIAS=dmi:bvnAmericanMegatrendsInc.:bvr1.20:"]
    for slot, size in enumerate(sizes_gib):
        lines += [f"E:MEMORY_DEVICE_{slot}_SIZE={size * GIB}", f"E:MEMORY_DEVICE_{slot}_FORM_FACTOR=SODIMM"]
    for slot in range(len(sizes_gib), len(sizes_gib) + 2):
        lines.append(f"E:MEMORY_DEVICE_{slot}_PRESENT=0")
    return "\n".join([*lines, "G:systemd", ""])


def _machine(sys_tree: Path, ram_bytes: int, cores: int, threads: int, **options) -> Machine:
    """A machine of one socket whose process may run on every CPU, with 8 GiB of its memory in
    use, unless options say otherwise."""
    cpus = cores * threads
    settings = {
        "cpuinfo": cpuinfo_text(1, cores, threads),
        "sys": sys_tree,
        "totalram": ram_bytes,
        "meminfo": meminfo_text(ram_bytes, ram_bytes - 8 * GIB),
        "nprocs": cpus,
        "affinity": cpus,
        "proc_self": dict(CGROUP_V2),
        "pci_ids": PCI_IDS,
        # The help wraps at the terminal's width; the text is decoded as UTF-8.
        "env": {"KELVO_SHIM_RELEASE": RELEASE, "COLUMNS": "80", "LC_ALL": "C.UTF-8"},
    }
    settings.update(options)
    return Machine(**settings)


def hybrid_laptop(workdir: Path) -> Machine:
    """A laptop of 8 cores and 16 threads with 32 GiB installed, of which the kernel manages
    31.25 GiB (what the firmware keeps is not its), an Intel iGPU (card0) and an NVIDIA
    GA107M (card1), for which the GPU library answers 6 GiB."""
    return _machine(
        FIXTURE_SYS / "hybrid-laptop",
        33_554_432_000,
        8,
        2,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(6 * GIB)},
        udev_record=dimms(16, 16),
    )


def nvidia_desktop_without_library(workdir: Path) -> Machine:
    """A desktop of 8 cores and 16 threads with 64 GiB of memory and an NVIDIA AD102 that
    the PCI id database does not name, without the NVIDIA management library."""
    return _machine(FIXTURE_SYS / "nvidia-desktop", 64 * GIB, 8, 2)


def rig_in_container(workdir: Path) -> Machine:
    """A Rig (16 cores, 32 threads, 64 GiB, an NVIDIA AD102 with 24 GiB), the process in a
    container whose cgroup allows 16 GiB of memory, 9 GiB of them in use (1 GiB of that
    inactive file pages), and 4 CPUs."""
    tree = simulate.copy_tree(FIXTURE_SYS / "nvidia-desktop", workdir / "sys")
    cgroup = tree / "fs" / "cgroup"
    cgroup.mkdir(parents=True)
    (cgroup / "memory.max").write_text(f"{16 * GIB}\n")
    (cgroup / "memory.current").write_text(f"{9 * GIB}\n")
    (cgroup / "memory.stat").write_text(f"anon {7 * GIB}\nfile {2 * GIB}\ninactive_file {GIB}\n")
    (cgroup / "cpu.max").write_text("400000 100000\n")
    return _machine(
        tree,
        64 * GIB,
        16,
        2,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
    )


def amd_workstation_container_without_dri(workdir: Path) -> Machine:
    """An AMD workstation (16 cores, 32 threads, 96 GiB installed of which the kernel manages
    94.17 GiB, a Radeon with 32 GiB: a Rig), the process in a container started without
    --device /dev/dri: /sys lists the card, but the container's /dev has no render node."""
    return _machine(
        FIXTURE_SYS / "amd-workstation", 101_120_000_000, 16, 2, dev={}, udev_record=dimms(48, 48)
    )


def wsl2(workdir: Path) -> Machine:
    """WSL 2 on a laptop of 8 cores and 16 threads with 31.25 GiB: its kernel lists no
    graphics adapter in /sys/class/drm."""
    machine = _machine(FIXTURE_SYS / "container", 33_554_432_000, 8, 2)
    machine.env["KELVO_SHIM_RELEASE"] = WSL2_RELEASE
    return machine


# The names the markers use.
MACHINES: dict[str, Callable[[Path], Machine]] = {
    "amd-workstation-container-without-dri": amd_workstation_container_without_dri,
    "hybrid-laptop": hybrid_laptop,
    "nvidia-desktop-without-library": nvidia_desktop_without_library,
    "rig-in-container": rig_in_container,
    "wsl2": wsl2,
}


def build(name: str, workdir: Path) -> Machine:
    """The machine of that name, its files made in workdir."""
    return MACHINES[name](workdir)
