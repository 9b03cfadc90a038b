"""Simulated machines for end-to-end tests of the installed module.

A simulated machine is the real interpreter, started in its own mount
namespace with a cpuinfo text bind-mounted over /proc/cpuinfo and a fixture
tree over /sys, a preloaded shim that sets what sysinfo(2), get_nprocs(),
uname(2)'s release and machine and sched_getaffinity(2) report, the GPU library stand-in on LD_LIBRARY_PATH when it has one, and the
PCI id database it has (none, or a fixture text) in place of the host's. A
machine with a /sys of its own also has a /dev of its own (a tmpfs with the
host's entries linked in, but GPU nodes of its own: by default the render nodes
its cards list), a /proc/driver of its own and no udev record of the host's;
its /proc/meminfo and udev record can be given.
"""

from __future__ import annotations

import functools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
SHIMS = ROOT / "simulation" / "shims"
FIXTURE_SYS = ROOT / "tests" / "fixtures" / "sys"
CORPUS = ROOT.parent / "shared" / "corpus"

GIB = 1 << 30

# Where the native reader looks for the PCI id database, in its order, and the variables with
# which the compute frameworks hide GPUs, which the inventory reads: the installed module's own
# tables, as simulate.PCI_IDS_PATHS and simulate.GPU_VISIBILITY_VARIABLES.
NATIVE_TABLES = ("PCI_IDS_PATHS", "GPU_VISIBILITY_VARIABLES")


def native_table(name: str) -> tuple[str, ...]:
    """One of NATIVE_TABLES from kelvo._inventory, imported when first asked for: fuzz/make_seeds.py
    and tools/docs --install import this module where no kelvo is installed (yet)."""
    from kelvo import _inventory

    table: tuple[str, ...] = getattr(_inventory, name)
    return table


def __getattr__(name: str) -> tuple[str, ...]:
    if name in NATIVE_TABLES:
        return native_table(name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# What the child prints: the facts, the pair and the word, from one call each,
# or the exception that the first call raised.
PROBE_ALL = r"""
import json, _kelvo
try:
    out = {"facts": _kelvo.detect_hw_facts(), "kelvo": list(_kelvo.detect_kelvo()),
           "word": _kelvo.detect_kelvo_word()}
except Exception as error:
    out = {"error": type(error).__name__, "message": str(error)}
print(json.dumps(out))
"""


# A Xeon Gold 6230's flags line: x86-64-v4, AVX-512 without its VNNI and BF16 words.
XEON_FLAGS = (
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts "
    "acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc art "
    "arch_perfmon pebs bts rep_good nopl xtopology nonstop_tsc cpuid aperfmperf pni "
    "pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid "
    "dca sse4_1 sse4_2 x2apic movbe popcnt tsc_deadline_timer aes xsave avx f16c rdrand "
    "lahf_lm abm 3dnowprefetch cpuid_fault epb cat_l3 cdp_l3 invpcid_single pti intel_ppin "
    "ssbd mba ibrs ibpb stibp tpr_shadow vnmi flexpriority ept vpid ept_ad fsgsbase "
    "tsc_adjust bmi1 hle avx2 smep bmi2 erms invpcid rtm cqm mpx rdt_a avx512f avx512dq "
    "rdseed adx smap clflushopt clwb intel_pt avx512cd avx512bw avx512vl xsaveopt xsavec"
)

# A 12th-generation Core's flags line, the same on its P-cores and E-cores: x86-64-v3
# with AVX-VNNI, no AVX-512 (the E-cores have none, so the firmware turns it off).
ALDER_LAKE_FLAGS = (
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts "
    "acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc art "
    "arch_perfmon pebs bts rep_good nopl xtopology nonstop_tsc cpuid aperfmperf "
    "tsc_known_freq pni pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma "
    "cx16 xtpr pdcm sse4_1 sse4_2 x2apic movbe popcnt tsc_deadline_timer aes xsave avx "
    "f16c rdrand lahf_lm abm 3dnowprefetch cpuid_fault epb ssbd ibrs ibpb stibp "
    "ibrs_enhanced tpr_shadow flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 avx2 "
    "smep bmi2 erms invpcid rdseed adx smap clflushopt clwb intel_pt sha_ni xsaveopt "
    "xsavec xgetbv1 xsaves split_lock_detect avx_vnni dtherm ida arat pln pts hwp "
    "hwp_notify hwp_act_window hwp_epp hwp_pkg_req hfi umip pku ospke waitpkg gfni vaes "
    "vpclmulqdq rdpid movdiri movdir64b fsrm md_clear serialize arch_lbr ibt flush_l1d "
    "arch_capabilities"
)


def _x86_block(
    processor: int,
    package: int | None,
    core: int | None,
    siblings: int,
    cores: int,
    *,
    vendor: str,
    model: str,
    flags: str,
) -> str:
    """One processor block in the kernel's x86 layout; no ids where package and core are None."""
    lines = [
        f"processor\t: {processor}",
        f"vendor_id\t: {vendor}",
        "cpu family\t: 6",
        "model\t\t: 85",
        f"model name\t: {model}",
        "stepping\t: 7",
        "microcode\t: 0x5003604",
        "cpu MHz\t\t: 2100.000",
        "cache size\t: 28160 KB",
    ]
    if package is not None:
        lines.append(f"physical id\t: {package}")
    lines += [f"siblings\t: {siblings}"]
    if core is not None:
        lines.append(f"core id\t\t: {core}")
    lines += [
        f"cpu cores\t: {cores}",
        f"apicid\t\t: {processor}",
        f"initial apicid\t: {processor}",
        "fpu\t\t: yes",
        "fpu_exception\t: yes",
        "cpuid level\t: 22",
        "wp\t\t: yes",
        f"flags\t\t: {flags}",
        "vmx flags\t: vnmi preemption_timer posted_intr invvpid ept_x_only ept_ad",
        "bugs\t\t: spectre_v1 spectre_v2 spec_store_bypass swapgs taa itlb_multihit",
        "bogomips\t: 4200.00",
        "clflush size\t: 64",
        "cache_alignment\t: 64",
        "address sizes\t: 46 bits physical, 48 bits virtual",
        "power management:",
    ]
    return "\n".join(lines) + "\n"


def cpuinfo_text(
    sockets: int = 1,
    cores: int = 4,
    threads: int = 2,
    *,
    ids: bool = True,
    final_blank: bool = True,
    vendor: str = "GenuineIntel",
    model: str = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz",
    flags: str = XEON_FLAGS,
) -> str:
    """A cpuinfo text in the kernel's x86 layout, about 1.3 KB per CPU; a Xeon's, unless
    vendor, model and flags say otherwise."""
    blocks = []
    processor = 0
    for package in range(sockets):
        for core in range(cores):
            for _ in range(threads):
                blocks.append(
                    _x86_block(
                        processor,
                        package if ids else None,
                        core if ids else None,
                        cores * threads,
                        cores,
                        vendor=vendor,
                        model=model,
                        flags=flags,
                    )
                )
                processor += 1
    text = "\n".join(blocks)
    return text + "\n" if final_blank and blocks else text


def hybrid_cpuinfo_text(
    p_cores: int,
    e_cores: int,
    *,
    model: str = "12th Gen Intel(R) Core(TM) i7-12700H",
    flags: str = ALDER_LAKE_FLAGS,
) -> str:
    """An Intel hybrid's cpuinfo text, as the kernel lists a 12th-generation Core: the
    P-cores' two threads each first (core ids 0, 4, 8, ...), then the E-cores' one each."""
    siblings = 2 * p_cores + e_cores
    blocks = []
    for processor in range(siblings):
        core = 4 * (processor // 2) if processor < 2 * p_cores else 4 * p_cores + processor - 2 * p_cores
        blocks.append(
            _x86_block(
                processor,
                0,
                core,
                siblings,
                p_cores + e_cores,
                vendor="GenuineIntel",
                model=model,
                flags=flags,
            )
        )
    return "\n".join(blocks) + "\n"


def add_hybrid_pmus(sys_tree: Path, performance: str, efficiency: str, online: str) -> Path:
    """Adds what an Intel hybrid's kernel writes of its kinds of cores to a /sys tree: the
    CPUs of the P-cores' PMU (devices/cpu_core/cpus), of the E-cores' (devices/cpu_atom/cpus)
    and the online list, each a cpu list such as "0-11"."""
    for pmu, cpus in (("cpu_core", performance), ("cpu_atom", efficiency)):
        (sys_tree / "devices" / pmu).mkdir(parents=True, exist_ok=True)
        (sys_tree / "devices" / pmu / "cpus").write_text(cpus + "\n")
    cpu_dir = sys_tree / "devices" / "system" / "cpu"
    cpu_dir.mkdir(parents=True, exist_ok=True)
    (cpu_dir / "online").write_text(online + "\n")
    return sys_tree


def add_core_lists(sys_tree: Path, cores: list[str]) -> Path:
    """Adds each CPU's topology/core_cpus_list to a /sys tree's devices/system/cpu: every CPU
    of each core (a cpu list such as "0-1") gets that core's list."""
    cpu_dir = sys_tree / "devices" / "system" / "cpu"
    for core in cores:
        for item in core.split(","):
            first, _, last = item.partition("-")
            for cpu in range(int(first), int(last or first) + 1):
                topology = cpu_dir / f"cpu{cpu}" / "topology"
                topology.mkdir(parents=True, exist_ok=True)
                (topology / "core_cpus_list").write_text(core + "\n")
    return sys_tree


def add_numa_nodes(sys_tree: Path, nodes: dict[int, tuple[str, int]]) -> Path:
    """Adds devices/system/node to a /sys tree: the online list and, for each node by
    number, its cpulist (a cpu list, "" for a node of memory alone) and a meminfo whose
    MemTotal is the bytes given."""
    node_dir = sys_tree / "devices" / "system" / "node"
    node_dir.mkdir(parents=True, exist_ok=True)
    (node_dir / "online").write_text(",".join(str(n) for n in sorted(nodes)) + "\n")
    for number, (cpus, total) in nodes.items():
        own = node_dir / f"node{number}"
        own.mkdir(exist_ok=True)
        (own / "cpulist").write_text(cpus + "\n")
        (own / "meminfo").write_text(
            f"Node {number} MemTotal:       {total // 1024} kB\nNode {number} MemFree:        1024 kB\n"
        )
    return sys_tree


def hybrid_core_lists(p_cores: int, e_cores: int) -> list[str]:
    """The cores of hybrid_cpuinfo_text's machine: each P-core's two threads, then the E-cores."""
    return [f"{2 * n}-{2 * n + 1}" for n in range(p_cores)] + [str(2 * p_cores + n) for n in range(e_cores)]


def arm_cpuinfo_text(cpus: int) -> str:
    """A cpuinfo text in the arm64 kernel's layout: one block per CPU and no
    package or core ids."""
    block = (
        "processor\t: {}\nBogoMIPS\t: 50.00\n"
        "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm "
        "lrcpc dcpop asimddp ssbs\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x3\n"
        "CPU part\t: 0xd0c\nCPU revision\t: 1\n"
    )
    return "\n".join(block.format(cpu) for cpu in range(cpus)) + "\n"


def add_cpu_topology(sys_tree: Path, cores: int, threads: int = 1) -> Path:
    """Adds devices/system/cpu in the kernel's shape to a /sys tree: the online
    list and each CPU's core list, cores of `threads` CPUs numbered in order."""
    cpu_dir = sys_tree / "devices" / "system" / "cpu"
    cpu_dir.mkdir(parents=True, exist_ok=True)
    (cpu_dir / "online").write_text(f"0-{cores * threads - 1}\n")
    for cpu in range(cores * threads):
        low = cpu - cpu % threads
        topology = cpu_dir / f"cpu{cpu}" / "topology"
        topology.mkdir(parents=True)
        (topology / "core_cpus_list").write_text(
            f"{low}-{low + threads - 1}\n" if threads > 1 else f"{low}\n"
        )
    return sys_tree


def _compile(source: Path, output: Path, *flags: str) -> Path:
    output.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-O2", "-Wall", "-o", str(output), str(source), *flags, "-ldl"], check=True
    )
    return output


@functools.cache
def built_stubs() -> dict[str, Path]:
    """Compiles the shims and the GPU library stand-ins once per test run."""
    out = Path(tempfile.mkdtemp(prefix="kelvo-stubs-"))
    return {
        "machine": _compile(SHIMS / "machine_shim.c", out / "machine_shim.so"),
        "nvml": _compile(SHIMS / "nvml_standin.c", out / "nvml-full" / "libnvidia-ml.so.1").parent,
        "nvml-partial": _compile(
            SHIMS / "nvml_standin.c",
            out / "nvml-partial" / "libnvidia-ml.so.1",
            "-DSTANDIN_WITHOUT_MEMORY_INFO",
        ).parent,
        "nvml-basic": _compile(
            SHIMS / "nvml_standin.c",
            out / "nvml-basic" / "libnvidia-ml.so.1",
            "-DSTANDIN_WITHOUT_DEVICE_DETAILS",
        ).parent,
    }


@functools.cache
def namespaces_work() -> str | None:
    """None when mount namespaces and bind mounts work here, else why not."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", "mount --bind /proc/cpuinfo /proc/cpuinfo"],
        capture_output=True,
        text=True,
    )
    if probe.returncode != 0:
        return f"mount namespaces are not available here: {probe.stderr.strip()}"
    return None


@dataclass
class Machine:
    """What a simulated machine reports; None keeps the real machine's answer."""

    cpuinfo: str | Path | None = None  # a text, or a file to mount
    sys: Path | None = None  # a tree in the shape of /sys
    totalram: int | None = None
    mem_unit: int = 1
    sysinfo_fails: bool = False
    nprocs: int | None = None
    # CPUs in the affinity mask, 0 to affinity - 1; or the CPUs of a cpu list, as
    # taskset -c 0,1,12-19 leaves them
    affinity: int | str | None = None
    # "full", "partial" (lacking one of the five calls) or "basic" (the five calls alone)
    # stand-in on LD_LIBRARY_PATH
    nvml: str | None = None
    nvml_env: dict[str, str] = field(default_factory=dict)  # the stand-in's behaviour
    drop_dac: bool = False  # root meets permission errors for real
    env: dict[str, str] = field(default_factory=dict)
    mounts: dict[str, Path] = field(default_factory=dict)  # more bind mounts: target -> source
    # Files of /proc/self (mountinfo, cgroup): a /proc of the test's own, with
    # the cpuinfo beside them, is mounted over the real one.
    proc_self: dict[str, str] | None = None
    # The PCI id database: None for none at all, whatever the host has; else the
    # file's text (a str is written as UTF-8), where the host's would be read.
    pci_ids: str | bytes | None = None
    # The GPU nodes of its /dev, by path under /dev: ("dri/renderD128": (major,
    # minor, mode)). None: with a /sys of its own, each render node its cards list,
    # with /dev/null's numbers (1, 3), which open, and mode 0666; else the host's
    # /dev. Given or derived, the host's /dev/dri and /dev/nvidia* never show.
    dev: dict[str, tuple[int, int, int]] | None = None
    # A v1 devices cgroup (its directory on the host) that the process joins first.
    devices_cgroup: Path | None = None
    # The text of /proc/meminfo. None: with a /sys of its own and totalram set,
    # default_meminfo's, so that its figures hold from run to run; else the host's.
    meminfo: str | None = None
    # udev's record of the DMI device (/run/udev/data/+dmi:id). None: none with a
    # /sys of its own (the host's record is hidden), else the host's.
    udev_record: str | None = None
    # Files under /proc/driver by path ("nvidia/gpus/0000:01:00.0/information").
    # None: an empty /proc/driver with a /sys of its own, else the host's.
    proc_driver: dict[str, str] | None = None


# A sanitizer's runtime must come first in the loader's list of libraries.
SANITIZER_RUNTIMES = ("libasan.so", "libubsan.so")
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def sanitizer_env() -> dict[str, str]:
    """What a child interpreter needs to load the sanitized module that this
    one loaded: the LD_PRELOAD that this one was started with, when it begins
    with a sanitizer's runtime (tools/sanitize preloads that and the C++
    runtime), and the sanitizers' options. Empty in a normal run."""
    entries = [entry for entry in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":") if entry]
    if not entries or not Path(entries[0]).name.startswith(SANITIZER_RUNTIMES):
        return {}
    env = {name: os.environ[name] for name in SANITIZER_OPTIONS if name in os.environ}
    env["LD_PRELOAD"] = ":".join(entries)
    return env


def preload(*libraries: Path) -> str:
    """An LD_PRELOAD value: what sanitizer_env hands on, then libraries."""
    inherited = sanitizer_env().get("LD_PRELOAD")
    return ":".join([*([inherited] if inherited else []), *map(str, libraries)])


def python_command(code: str, env: dict[str, str]) -> list[str]:
    """The interpreter running code, isolated from the user's site directory
    and from the PYTHON* variables of env (-I). When this interpreter was
    started with PYTHONPATH (tools/sanitize points it at a module installed
    outside site-packages), the child keeps that path: -I would ignore it, so
    the child gets -s -P and env loses every other PYTHON* variable instead."""
    path = os.environ.get("PYTHONPATH")
    if not path:
        return [sys.executable, "-I", "-c", code]
    for name in [name for name in env if name.startswith("PYTHON")]:
        del env[name]
    env["PYTHONPATH"] = path
    return [sys.executable, "-s", "-P", "-c", code]


def run(
    machine: Machine,
    code: str = PROBE_ALL,
    *,
    workdir: Path,
    timeout: float = 120,
    launcher: tuple[str, ...] = (),
) -> subprocess.CompletedProcess[str]:
    """Runs code in the interpreter on the simulated machine; launcher, such as
    a valgrind command line, comes before the interpreter."""
    env = _environment(machine)
    mounts = _mounts(machine, workdir)
    interpreter = [*launcher, *python_command(code, env)]
    if machine.drop_dac:
        interpreter = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *interpreter]
    script = " && ".join([*mounts, 'exec "$@"'])
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *interpreter]
    return subprocess.run(command, env=env, cwd=workdir, capture_output=True, text=True, timeout=timeout)


def _environment(machine: Machine) -> dict[str, str]:
    """The child's environment: this one's, with the shim preloaded and told what to
    report, and the GPU library stand-in on the library path when the machine has one."""
    stubs = built_stubs()
    # The frameworks' device variables of the host's shell are no part of the machine.
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("KELVO_", "LD_"))
        and k not in native_table("GPU_VISIBILITY_VARIABLES")
        and k != "CUDA_DEVICE_ORDER"
    }
    env["LD_PRELOAD"] = preload(stubs["machine"])
    if machine.sysinfo_fails:
        env["KELVO_SHIM_SYSINFO"] = "fail"
    if machine.totalram is not None:
        env["KELVO_SHIM_TOTALRAM"] = str(machine.totalram)
        env["KELVO_SHIM_MEM_UNIT"] = str(machine.mem_unit)
    if machine.nprocs is not None:
        env["KELVO_SHIM_NPROCS"] = str(machine.nprocs)
    if isinstance(machine.affinity, str):
        env["KELVO_SHIM_AFFINITY_LIST"] = machine.affinity
    elif machine.affinity is not None:
        env["KELVO_SHIM_AFFINITY"] = str(machine.affinity)
    if machine.nvml is not None:
        env["LD_LIBRARY_PATH"] = str(stubs["nvml" if machine.nvml == "full" else f"nvml-{machine.nvml}"])
    env.update(machine.nvml_env)
    env.update(machine.env)
    return env


def _mounts(machine: Machine, workdir: Path) -> list[str]:
    """The shell commands, in order, that give the machine what it has of its own in
    the child's mount namespace; the files they mount are written under workdir."""
    mounts = []
    if machine.devices_cgroup is not None:
        # First, while the host's /sys is still in place; $$ is the shell that execs the interpreter.
        mounts.append(f"echo $$ > {_quote(machine.devices_cgroup / 'cgroup.procs')}")
    own = machine.sys is not None
    meminfo = machine.meminfo
    if meminfo is None and own and machine.totalram is not None:
        meminfo = default_meminfo(machine.totalram * machine.mem_unit)
    nodes = machine.dev
    if nodes is None and machine.sys is not None:
        nodes = render_nodes(machine.sys)
    if nodes is not None:
        mounts += _own_dev(nodes, workdir)
    proc_driver = machine.proc_driver if machine.proc_driver is not None else {} if own else None
    mounts += _udev_mounts(machine, workdir)
    cpuinfo = _cpuinfo_file(machine, workdir)
    if machine.proc_self is None:
        mounts += _proc_file_mounts(cpuinfo, meminfo, proc_driver, workdir)
    if machine.sys is not None:
        mounts.append(f"mount --bind {_quote(machine.sys)} /sys")
    mounts += _pci_ids_mounts(machine.pci_ids, workdir)
    mounts += [
        f"mount --bind {_quote(source)} {_quote(Path(target))}" for target, source in machine.mounts.items()
    ]
    if machine.proc_self is not None:
        mounts += _fake_proc(machine.proc_self, cpuinfo, workdir, meminfo, proc_driver)
    return mounts


def _udev_mounts(machine: Machine, workdir: Path) -> list[str]:
    """Mounts that put the machine's udev record in place: the given one; with a /sys of
    its own, none (the host's hidden); else the host's stays."""
    if machine.udev_record is not None:
        return _own_udev_record(machine.udev_record, workdir)
    if machine.sys is None or not os.path.isdir(UDEV_DATA):
        return []
    empty = workdir / "udev-data"
    empty.mkdir(exist_ok=True)
    return [f"mount --bind {_quote(empty)} {UDEV_DATA}"]


def _cpuinfo_file(machine: Machine, workdir: Path) -> Path | None:
    """The file that is the machine's /proc/cpuinfo: the given one, or the given text written
    to workdir; None for the host's."""
    if not isinstance(machine.cpuinfo, str):
        return machine.cpuinfo
    cpuinfo = workdir / "cpuinfo"
    cpuinfo.write_text(machine.cpuinfo)
    return cpuinfo


def _proc_file_mounts(
    cpuinfo: Path | None, meminfo: str | None, driver: dict[str, str] | None, workdir: Path
) -> list[str]:
    """Mounts of the machine's own cpuinfo, meminfo and driver/ over the host's /proc,
    each where the machine has one."""
    mounts = []
    if cpuinfo is not None:
        mounts.append(f"mount --bind {_quote(cpuinfo)} /proc/cpuinfo")
    if meminfo is not None:
        (workdir / "meminfo").write_text(meminfo)
        mounts.append(f"mount --bind {_quote(workdir / 'meminfo')} /proc/meminfo")
    if driver is not None:
        mounts.append(f"mount --bind {_quote(_tree(workdir / 'proc-driver', driver))} /proc/driver")
    return mounts


def _pci_ids_mounts(text: str | bytes | None, workdir: Path) -> list[str]:
    """Mounts that hide each PCI id database the host has (a character device is no
    database) and, with a text, put it where the first of them is read: over the
    first database file the host has, or with a folder of its own over
    /usr/share/misc on a host that has none."""
    present = [path for path in native_table("PCI_IDS_PATHS") if os.path.isfile(path)]
    if text is None:
        return [f"mount --bind /dev/null {_quote(Path(path))}" for path in present]
    folder = workdir / "pci-ids"
    folder.mkdir(exist_ok=True)
    database = folder / "pci.ids"
    database.write_bytes(text.encode() if isinstance(text, str) else text)
    if not present:
        return [f"mount --bind {_quote(folder)} /usr/share/misc"]
    return [
        f"mount --bind {_quote(database)} {_quote(Path(present[0]))}",
        *(f"mount --bind /dev/null {_quote(Path(path))}" for path in present[1:]),
    ]


def _fake_proc(
    files: dict[str, str],
    cpuinfo: Path | None,
    workdir: Path,
    meminfo: str | None = None,
    driver: dict[str, str] | None = None,
) -> list[str]:
    """Mounts that put a /proc of the test's own in place: the cpuinfo, the
    meminfo and driver/ when given and the given files of self/ as files, every
    other entry a link into the real procfs, mounted again beside it (a
    sanitizer's runtime reads self/maps, self/status and self/task, and "self"
    there still names the reader)."""
    real, proc = workdir / "realproc", workdir / "proc"
    real.mkdir(exist_ok=True)
    shutil.rmtree(proc, ignore_errors=True)  # a run before in the same folder
    (proc / "self").mkdir(parents=True)
    shutil.copyfile(cpuinfo if cpuinfo is not None else "/proc/cpuinfo", proc / "cpuinfo")
    own = {"self", "cpuinfo"}
    if meminfo is not None:
        (proc / "meminfo").write_text(meminfo)
        own.add("meminfo")
    if driver is not None:
        _tree(proc / "driver", driver)
        own.add("driver")
    for name in os.listdir("/proc"):
        if name not in own and not name.isdigit():
            (proc / name).symlink_to(real / name)
    for name in os.listdir("/proc/self"):
        if name not in files and name != "exe":
            (proc / "self" / name).symlink_to(real / "self" / name)
    (proc / "self" / "exe").symlink_to(os.path.realpath(sys.executable))
    for name, text in files.items():
        (proc / "self" / name).write_text(text)
    # Last: mount(8) itself reads the real /proc/self/mountinfo.
    return [f"mount --bind /proc {_quote(real)}", f"mount --bind {_quote(proc)} /proc"]


UDEV_DATA = "/run/udev/data"


def meminfo_text(total: int, available: int) -> str:
    """A /proc/meminfo text in the kernel's layout with these totals in bytes (counted in kB)."""
    return (
        f"MemTotal:       {total // 1024:8d} kB\n"
        f"MemFree:        {available // 2048:8d} kB\n"
        f"MemAvailable:   {available // 1024:8d} kB\n"
        "Buffers:          355924 kB\n"
        "Cached:          6823556 kB\n"
        "SwapCached:            0 kB\n"
        "HugePages_Total:       0\n"
    )


def default_meminfo(total: int) -> str:
    """What a simulated machine's /proc/meminfo says unless told: three quarters of its memory available."""
    return meminfo_text(total, total // 4 * 3)


def render_nodes(sys_tree: Path) -> dict[str, tuple[int, int, int]]:
    """The render nodes that the cards of a /sys tree list (class/drm/card<N>/device/drm/renderD<M>),
    each a node that opens: /dev/null's numbers, mode 0666."""
    nodes: dict[str, tuple[int, int, int]] = {}
    drm = sys_tree / "class" / "drm"
    try:
        cards = [name for name in os.listdir(drm) if re.fullmatch(r"card\d+", name)]
    except OSError:
        return nodes
    for card in cards:
        try:
            entries = os.listdir(drm / card / "device" / "drm")
        except OSError:
            continue
        for entry in entries:
            if re.fullmatch(r"renderD\d+", entry):
                nodes[f"dri/{entry}"] = (1, 3, 0o666)
    return nodes


def _own_dir(target: str, workdir: Path, name: str) -> list[str]:
    """Commands that mount a tmpfs over target with a link to each of the real entries,
    which stay reachable at workdir/name (mounted there again, with what is mounted below)."""
    real = workdir / name
    real.mkdir(exist_ok=True)
    return [
        f"mount --rbind {target} {_quote(real)}",
        f"mount -t tmpfs -o mode=755 kelvo-{name} {target}",
        f"ln -s {_quote(real)}/* {target}/",
    ]


def _own_dev(nodes: dict[str, tuple[int, int, int]], workdir: Path) -> list[str]:
    """Commands that give the machine a /dev of its own: the host's entries, without its
    GPU nodes, and the given nodes."""
    commands = [*_own_dir("/dev", workdir, "realdev"), "rm -rf /dev/dri /dev/nvidia*", "mkdir /dev/dri"]
    for path, (major, minor, mode) in nodes.items():
        node = Path("/dev") / path
        commands.append(f"mkdir -p {_quote(node.parent)}")
        commands.append(f"mknod -m {mode:o} {_quote(node)} c {major} {minor}")
    return commands


def _own_udev_record(record: str, workdir: Path) -> list[str]:
    """Commands that put record at /run/udev/data/+dmi:id, in a /run of the machine's own."""
    (workdir / "udev-record").write_text(record)
    return [
        *_own_dir("/run", workdir, "realrun"),
        "rm -rf /run/udev",
        f"mkdir -p {UDEV_DATA}",
        f"cp {_quote(workdir / 'udev-record')} '{UDEV_DATA}/+dmi:id'",
    ]


def _tree(folder: Path, files: dict[str, str]) -> Path:
    """A folder holding the given files, by path under it; made afresh."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for path, text in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_text(text)
    return folder


def probe(machine: Machine, *, workdir: Path) -> dict[str, Any]:
    """Facts, tier and word of the simulated machine (or the error it raised)."""
    done = run(machine, workdir=workdir)
    assert done.returncode == 0, done.stderr
    found: dict[str, Any] = json.loads(done.stdout)
    return found


def _quote(path: Path) -> str:
    return "'" + str(path).replace("'", "'\\''") + "'"


def add_nvidia_driver_gpus(
    sys_tree: Path, addresses: list[str], *, device_id: int = 0x2330, version: str = "550.54.14"
) -> dict[str, str]:
    """Adds to a /sys tree what the kernel shows of GPUs that nvidia.ko drives without
    nvidia-drm (no DRM card): each PCI function under devices/pci0000:00 with its ids, its
    class 0x030200 and its driver link, linked from bus/pci/devices and bus/pci/drivers/nvidia,
    and the module's version. Returns the machine's /proc/driver files: each GPU's information
    file, with its Device Minor in the order of addresses (Machine.proc_driver)."""
    drivers = sys_tree / "bus" / "pci" / "drivers" / "nvidia"
    listed = sys_tree / "bus" / "pci" / "devices"
    drivers.mkdir(parents=True, exist_ok=True)
    listed.mkdir(parents=True, exist_ok=True)
    files = {}
    for minor, address in enumerate(addresses):
        function = sys_tree / "devices" / "pci0000:00" / address
        function.mkdir(parents=True)
        (function / "vendor").write_text("0x10de\n")
        (function / "device").write_text(f"0x{device_id:04x}\n")
        (function / "class").write_text("0x030200\n")
        (function / "driver").symlink_to("../../../bus/pci/drivers/nvidia")
        (drivers / address).symlink_to(f"../../../../devices/pci0000:00/{address}")
        (listed / address).symlink_to(f"../../../devices/pci0000:00/{address}")
        files[f"nvidia/gpus/{address}/information"] = (
            "Model: \t\t NVIDIA H100 80GB HBM3\nIRQ:   \t\t 0\nBus Type: \t PCIe\n"
            f"Bus Location: \t {address}\nDevice Minor: \t {minor}\nGPU Excluded:\t No\n"
        )
    (sys_tree / "module" / "nvidia").mkdir(parents=True, exist_ok=True)
    (sys_tree / "module" / "nvidia" / "version").write_text(version + "\n")
    return files


def nvidia_nodes(count: int) -> dict[str, tuple[int, int, int]]:
    """The nodes of NVIDIA's driver for count GPUs, /dev/nvidiactl and /dev/nvidia<minor>, each
    with /dev/null's numbers (they open) and mode 0666 (Machine.dev)."""
    return {name: (1, 3, 0o666) for name in ["nvidiactl", *(f"nvidia{minor}" for minor in range(count))]}


def copy_tree(source: Path, target: Path) -> Path:
    """Copies a fixture tree, links kept as links."""
    shutil.copytree(source, target, symlinks=True)
    return target


def rebuild_recorded_tree(source: Path, target: Path) -> Path:
    """Copies a recorded sysfs tree whose links were stored as files holding
    their target, turning those files back into links."""
    for directory, _, files in os.walk(source):
        relative = Path(directory).relative_to(source)
        (target / relative).mkdir(parents=True, exist_ok=True)
        for name in files:
            origin = Path(directory) / name
            data = origin.read_bytes()
            if data.startswith(b"../") and b"\n" not in data and len(data) < 4096:
                (target / relative / name).symlink_to(data.decode())
            else:
                shutil.copyfile(origin, target / relative / name)
    return target
