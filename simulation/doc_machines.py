"""The simulated machines whose outputs the documentation shows.

A marker in README.md or docs/*.md names one of MACHINES; tests/test_docs.py
runs the block's commands there and compares what they print with what the
block shows, and tools/docs writes the real outputs into the blocks. Nothing of
the host reaches these outputs: each machine sets its memory (the total, what is
available and what is installed), its cpuinfo, its /sys, its device nodes, its
CPU count and affinity, its kernel's release and machine (x86_64: the x86-64 level
holds under an emulated arm64 build too), its cgroups (a /proc/self of its own)
and its PCI id database, and the GPU library is the tests' stand-in or none.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text, hybrid_cpuinfo_text, meminfo_text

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


# A Zen 4's flags line: x86-64-v4, with AVX-512's VNNI and BF16 words.
ZEN4_FLAGS = (
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse "
    "sse2 ht syscall nx mmxext fxsr_opt pdpe1gb rdtscp lm constant_tsc rep_good amd_lbr_v2 nopl "
    "nonstop_tsc cpuid extd_apicid aperfmperf rapl pni pclmulqdq monitor ssse3 fma cx16 sse4_1 "
    "sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand lahf_lm cmp_legacy svm extapic "
    "cr8_legacy abm sse4a misalignsse 3dnowprefetch osvw ibs skinit wdt tce topoext perfctr_core "
    "perfctr_nb bpext perfctr_llc mwaitx cpb cat_l3 cdp_l3 hw_pstate ssbd mba perfmon_v2 ibrs ibpb "
    "stibp ibrs_enhanced vmmcall fsgsbase bmi1 avx2 smep bmi2 erms invpcid cqm rdt_a avx512f "
    "avx512dq rdseed adx smap avx512ifma clflushopt clwb avx512cd sha_ni avx512bw avx512vl "
    "xsaveopt xsavec xgetbv1 xsaves cqm_llc cqm_occup_llc avx512_bf16 clzero irperf xsaveerptr "
    "rdpru wbnoinvd cppc arat npt lbrv svm_lock nrip_save tsc_scale vmcb_clean flushbyasid "
    "decodeassists pausefilter pfthreshold avic v_vmsave_vmload vgif x2avic v_spec_ctrl vnmi "
    "avx512vbmi umip pku ospke avx512_vbmi2 gfni vaes vpclmulqdq avx512_vnni avx512_bitalg "
    "avx512_vpopcntdq rdpid overflow_recov succor smca fsrm flush_l1d"
)

# The same processor as a guest of a hypervisor sees it: the hypervisor flag, no
# virtualisation of its own, and fewer of the host's monitoring features.
ZEN4_GUEST_FLAGS = (
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse "
    "sse2 ht syscall nx mmxext fxsr_opt pdpe1gb rdtscp lm constant_tsc rep_good nopl tsc_reliable "
    "nonstop_tsc cpuid extd_apicid pni pclmulqdq ssse3 fma cx16 sse4_1 sse4_2 movbe popcnt aes "
    "xsave avx f16c rdrand hypervisor lahf_lm cmp_legacy cr8_legacy abm sse4a misalignsse "
    "3dnowprefetch osvw topoext ssbd ibrs ibpb stibp vmmcall fsgsbase bmi1 avx2 smep bmi2 erms "
    "invpcid avx512f avx512dq rdseed adx smap avx512ifma clflushopt clwb avx512cd sha_ni avx512bw "
    "avx512vl xsaveopt xsavec xgetbv1 xsaves avx512_bf16 clzero xsaveerptr rdpru arat avx512vbmi "
    "umip avx512_vbmi2 gfni vaes vpclmulqdq avx512_vnni avx512_bitalg avx512_vpopcntdq rdpid fsrm"
)


def _bind_driver(tree: Path, card: str, driver: str) -> None:
    """Gives a card's PCI function of a copied /sys tree its driver link, into bus/pci/drivers."""
    function = (tree / "class" / "drm" / card / "device").resolve()
    drivers = tree / "bus" / "pci" / "drivers" / driver
    drivers.mkdir(parents=True, exist_ok=True)
    (function / "driver").symlink_to(os.path.relpath(drivers, function))


def _library(total: int, bus_id: str, name: str, uuid: str, capability: str) -> dict[str, str]:
    """The stand-in GPU library's answer for one device: its memory (a sixth of it in use), PCI
    information, name, UUID and compute capability, and the driver's version."""
    return {
        "KELVO_STANDIN_DEVICES": str(total),
        "KELVO_STANDIN_FREE": str(total - total // 6),
        "KELVO_STANDIN_BUSIDS": bus_id,
        "KELVO_STANDIN_NAMES": name,
        "KELVO_STANDIN_UUIDS": uuid,
        "KELVO_STANDIN_CCS": capability,
        "KELVO_STANDIN_DRIVER": NVIDIA_DRIVER,
    }


NVIDIA_DRIVER = "550.54.14"


def _cpus(cpuinfo: str) -> int:
    """The processors of a cpuinfo text."""
    return sum(line.startswith("processor\t") for line in cpuinfo.splitlines())


def _machine(sys_tree: Path, ram_bytes: int, cpuinfo: str, **options: Any) -> Machine:
    """A machine whose process may run on every CPU of its cpuinfo text, with 8 GiB of its
    memory in use, unless options say otherwise."""
    cpus = _cpus(cpuinfo)
    settings: dict[str, Any] = {
        "cpuinfo": cpuinfo,
        "sys": sys_tree,
        "totalram": ram_bytes,
        "meminfo": meminfo_text(ram_bytes, ram_bytes - 8 * GIB),
        "nprocs": cpus,
        "affinity": cpus,
        "proc_self": dict(CGROUP_V2),
        "pci_ids": PCI_IDS,
        # The help wraps at the terminal's width; the text is decoded as UTF-8.
        "env": {
            "KELVO_SHIM_RELEASE": RELEASE,
            "KELVO_SHIM_MACHINE": "x86_64",
            "COLUMNS": "80",
            "LC_ALL": "C.UTF-8",
        },
    }
    settings.update(options)
    return Machine(**settings)


def hybrid_laptop(workdir: Path) -> Machine:
    """A laptop with an Intel Core i7-12700H (6 P-cores of two threads, 8 E-cores of one: 14
    cores, 20 threads), 32 GiB installed, of which the kernel manages 31.25 GiB (what the
    firmware keeps is not its), an Intel iGPU (card0) and an NVIDIA GA107M (card1), for which
    the GPU library answers 6 GiB."""
    tree = simulate.copy_tree(FIXTURE_SYS / "hybrid-laptop", workdir / "sys")
    simulate.add_hybrid_pmus(tree, "0-11", "12-19", "0-19")
    simulate.add_core_lists(tree, simulate.hybrid_core_lists(6, 8))
    _bind_driver(tree, "card0", "i915")
    _bind_driver(tree, "card1", "nvidia")
    return _machine(
        tree,
        33_554_432_000,
        hybrid_cpuinfo_text(6, 8),
        nvml="full",
        nvml_env=_library(
            6 * GIB,
            "00000000:01:00.0",
            "NVIDIA GeForce RTX 3050 Laptop GPU",
            "GPU-3f6d2a1c-8b47-4e2a-9c1d-5e0b7a4f2c68",
            "8.6",
        ),
        udev_record=dimms(16, 16),
    )


def nvidia_desktop_without_library(workdir: Path) -> Machine:
    """A desktop with an AMD Ryzen 7 7700X (8 cores, 16 threads), 64 GiB of memory and an
    NVIDIA AD102 that the PCI id database does not name, without the NVIDIA management library."""
    return _machine(
        FIXTURE_SYS / "nvidia-desktop",
        64 * GIB,
        cpuinfo_text(
            1, 8, 2, vendor="AuthenticAMD", model="AMD Ryzen 7 7700X 8-Core Processor", flags=ZEN4_FLAGS
        ),
    )


def rig_in_container(workdir: Path) -> Machine:
    """A Rig (an AMD Ryzen 9 7950X of 16 cores and 32 threads, 64 GiB, an NVIDIA AD102 with
    24 GiB), the process in a container whose cgroup allows 16 GiB of memory, 9 GiB of them
    in use (1 GiB of that inactive file pages), and 4 CPUs."""
    tree = simulate.copy_tree(FIXTURE_SYS / "nvidia-desktop", workdir / "sys")
    cgroup = tree / "fs" / "cgroup"
    cgroup.mkdir(parents=True)
    (cgroup / "memory.max").write_text(f"{16 * GIB}\n")
    (cgroup / "memory.current").write_text(f"{9 * GIB}\n")
    (cgroup / "memory.stat").write_text(f"anon {7 * GIB}\nfile {2 * GIB}\ninactive_file {GIB}\n")
    (cgroup / "cpu.max").write_text("400000 100000\n")
    _bind_driver(tree, "card0", "nvidia")
    return _machine(
        tree,
        64 * GIB,
        cpuinfo_text(
            1, 16, 2, vendor="AuthenticAMD", model="AMD Ryzen 9 7950X 16-Core Processor", flags=ZEN4_FLAGS
        ),
        nvml="full",
        nvml_env=_library(
            24 * GIB,
            "00000000:01:00.0",
            "NVIDIA GeForce RTX 4090",
            "GPU-5f3c0e4a-9d21-4b6e-8a73-1c2d3e4f5a6b",
            "8.9",
        ),
    )


def amd_workstation_container_without_dri(workdir: Path) -> Machine:
    """An AMD workstation (16 cores, 32 threads, 96 GiB installed of which the kernel manages
    94.17 GiB, a Radeon with 32 GiB: a Rig), the process in a container started without
    --device /dev/dri: /sys lists the card, but the container's /dev has no render node."""
    return _machine(
        FIXTURE_SYS / "amd-workstation",
        101_120_000_000,
        cpuinfo_text(
            1, 16, 2, vendor="AuthenticAMD", model="AMD Ryzen 9 7950X 16-Core Processor", flags=ZEN4_FLAGS
        ),
        dev={},
        udev_record=dimms(48, 48),
    )


def two_socket_server(workdir: Path) -> Machine:
    """A server of two Xeon Gold 6230 packages (20 cores and 40 threads each; package 0 holds
    CPUs 0-39, SMT siblings numbered in pairs), 192 GiB, one NUMA node of 96 GiB a package,
    and no graphics adapter."""
    tree = simulate.add_numa_nodes(
        simulate.copy_tree(FIXTURE_SYS / "container", workdir / "sys"),
        {0: ("0-39", 96 * GIB), 1: ("40-79", 96 * GIB)},
    )
    return _machine(tree, 192 * GIB, cpuinfo_text(2, 20, 2))


def wsl2(workdir: Path) -> Machine:
    """WSL 2 (a virtual machine) on a laptop with an AMD Ryzen 7 7840HS (8 cores, 16 threads)
    and 31.25 GiB: its kernel lists no graphics adapter in /sys/class/drm."""
    machine = _machine(
        FIXTURE_SYS / "container",
        33_554_432_000,
        cpuinfo_text(
            1,
            8,
            2,
            vendor="AuthenticAMD",
            model="AMD Ryzen 7 7840HS w/ Radeon 780M Graphics",
            flags=ZEN4_GUEST_FLAGS,
        ),
    )
    machine.env["KELVO_SHIM_RELEASE"] = WSL2_RELEASE
    return machine


def gpu_server(workdir: Path) -> Machine:
    """A GPU server (two Intel Xeon Gold 6230 of 20 cores each, 80 threads, 512 GiB) whose
    kernel loads nvidia.ko without nvidia-drm: /sys/class/drm lists no card, NVIDIA's driver
    lists four H100s, for which the GPU library answers; a training job holds most of the
    first one's memory."""
    tree = workdir / "sys"
    (tree / "class" / "drm").mkdir(parents=True)
    addresses = ["0000:18:00.0", "0000:3b:00.0", "0000:86:00.0", "0000:af:00.0"]
    driver = simulate.add_nvidia_driver_gpus(tree, addresses, version=NVIDIA_DRIVER)
    total = 85_520_809_984  # what the library gives an H100 80GB HBM3
    used = [70 * GIB, 600 * 1 << 20, 600 * 1 << 20, 600 * 1 << 20]
    library = {
        "KELVO_STANDIN_DEVICES": ",".join([str(total)] * 4),
        "KELVO_STANDIN_FREE": ",".join(str(total - u) for u in used),
        "KELVO_STANDIN_BUSIDS": ",".join("0000" + address.upper() for address in addresses),
        "KELVO_STANDIN_PCI_IDS": ",".join(["233010de"] * 4),
        "KELVO_STANDIN_NAMES": ",".join(["NVIDIA H100 80GB HBM3"] * 4),
        "KELVO_STANDIN_UUIDS": ",".join(f"GPU-6b1c0d3e-{n:04x}-4a5b-8c9d-0e1f2a3b4c5d" for n in range(4)),
        "KELVO_STANDIN_CCS": ",".join(["9.0"] * 4),
        "KELVO_STANDIN_DRIVER": NVIDIA_DRIVER,
    }
    return _machine(
        tree,
        512 * GIB,
        cpuinfo_text(2, 20, 2),
        nvml="full",
        nvml_env=library,
        proc_driver=driver,
        dev=simulate.nvidia_nodes(4),
    )


def wsl2_with_gpu(workdir: Path) -> Machine:
    """The same WSL 2 with the laptop's NVIDIA GeForce RTX 4060 Laptop GPU (8 GiB) passed
    through /dev/dxg, for which the GPU library answers."""
    machine = wsl2(workdir)
    machine.dev = {"dxg": (1, 3, 0o666)}
    machine.nvml = "full"
    machine.nvml_env = _library(
        8 * GIB,
        "00000000:01:00.0",
        "NVIDIA GeForce RTX 4060 Laptop GPU",
        "GPU-0e7d9f21-4c3b-4a8e-b5d6-7f8091a2b3c4",
        "8.9",
    )
    machine.nvml_env["KELVO_STANDIN_PCI_IDS"] = "28a010de"
    return machine


# The names the markers use.
MACHINES: dict[str, Callable[[Path], Machine]] = {
    "amd-workstation-container-without-dri": amd_workstation_container_without_dri,
    "gpu-server": gpu_server,
    "hybrid-laptop": hybrid_laptop,
    "nvidia-desktop-without-library": nvidia_desktop_without_library,
    "rig-in-container": rig_in_container,
    "two-socket-server": two_socket_server,
    "wsl2": wsl2,
    "wsl2-with-gpu": wsl2_with_gpu,
}


def build(name: str, workdir: Path) -> Machine:
    """The machine of that name, its files made in workdir."""
    return MACHINES[name](workdir)
