"""kelvo.inventory()["cpu"] and its views: on simulated machines (recorded cpuinfo texts,
an Intel hybrid's sysfs, the recorded Arm trees rebuilt as a /sys) and on this machine,
whose x86-64 level the dynamic loader tells too."""

import json
import re
import subprocess
import typing
from pathlib import Path

import pytest
import simulate
from simulate import CORPUS, FIXTURE_SYS, GIB, Machine

import kelvo
from kelvo import _inventory

pytestmark = pytest.mark.native

# The inventory's CPU, the plain report and --explain, the node labels and the
# Prometheus text, from one child.
VIEWS = r"""
import json, kelvo
from kelvo.render import render
found = kelvo.inventory()
print(json.dumps({"cpu": found["cpu"], "limits": found["limits"], "text": render(found, "text"),
                  "explain": render(found, "text", explain=True),
                  "nfd": render(found, "nfd"), "prometheus": render(found, "prometheus")}))
"""

# The x86-64 psABI's levels under the kernel's flag names, each including the ones before it.
PSABI_LEVELS = [
    ["lm", "cmov", "cx8", "fpu", "fxsr", "mmx", "sse", "sse2"],
    ["cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"],
    ["avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"],
    ["avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"],
]
# The instruction sets reported, in the order reported: the native table (x86's words, then
# Arm's; no word is both).
CPU_FEATURES = _inventory.CPU_FEATURES
IMPLEMENTERS = {"0x41": "ARM", "0x48": "HiSilicon", "0x4e": "NVIDIA", "0xc0": "Ampere"}

CPUINFO = CORPUS / "cpuinfo"


def views(machine_run, machine: Machine) -> dict:
    done = machine_run.run(machine, VIEWS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def cpu_from_lines(text: str, machine: str = "x86_64", arm_model: str | None = None) -> dict:
    """What a cpuinfo text's own lines say, read the plain way, on a kernel of that uname(2)
    machine; no kinds. arm_model: the model where the text has no model name line."""
    first: dict[str, str] = {}
    flags: set[str] | None = None
    features: set[str] | None = None
    hypervisor = None
    for line in text.splitlines():
        key, colon, value = line.partition(":")
        if not colon:
            continue
        key, value = key.strip(), value.strip()
        first.setdefault(key, value)
        words = set(value.split())
        if key == "flags":
            hypervisor = "hypervisor" in words if flags is None else hypervisor
            flags = words if flags is None else flags & words
        elif key == "Features":
            features = words if features is None else features & words
    level = None
    for number, needed in enumerate(PSABI_LEVELS, 1):
        if flags is None or not set(needed) <= flags:
            break
        level = f"x86-64-v{number}"
    # Only a 32-bit x86 kernel writes fdiv_bug lines; no x86-64 program runs there.
    absent = (
        "no-flags"
        if flags is None
        else "below-v1"
        if level is None
        else "32-bit-kernel"
        if "fdiv_bug" in first
        else "other-machine"
        if machine != "x86_64"
        else None
    )
    implementer = first.get("CPU implementer")
    return {
        "vendor": first.get("vendor_id")
        or (IMPLEMENTERS.get(implementer, implementer) if implementer else None),
        "model": first.get("model name") or arm_model,
        "isa_level": level if absent is None else None,
        "features": [f for f in CPU_FEATURES if f in (flags or set()) | (features or set())],
        "core_kinds": [],
        "hypervisor": hypervisor,
        "isa_level_absent": absent,
        "numa_nodes": [],
    }


def corpus_text(name: str) -> Path:
    path = CPUINFO / name
    if not path.is_file():
        pytest.skip(f"no recorded cpuinfo text at {path}")
    return path


# A few recorded texts end to end, on a kernel whose uname(2) machine is x86_64 (an arm64 build
# under emulation sees its own): an AMX server, a guest, an old Opteron (v2), 32-bit kernels on a
# processor with lm and on one without, the GB10's Arm blocks (two parts, no tree to rank them), a
# Raspberry Pi 4's Cortex-A72, named from its one part, a 32-bit Arm text whose codes stand in one
# block after the processors'. Each with the model of its cores where it has no model name line.
RECORDED = {
    "archspec-linux-unknown-sapphirerapids.txt": None,
    "ansible-x86_64-128socket-1core-1cpu.txt": None,
    "util-linux-vmware_fpe.txt": None,
    "hwloc-2i386-2c-nohugepage.txt": None,
    "facter-amd64solo.txt": None,
    "hwloc-nvidia-dgx-gb10.txt": None,
    "cadvisor-rpi4.txt": "Cortex-A72",
    "util-linux-armv7.txt": "Cortex-A15",
}

# The ISA level line of --explain for each reason the inventory gives none.
NO_LEVEL_LINES = {
    None: None,
    "no-flags": "  ISA level:  none (no x86 flags lines)\n",
    "below-v1": "  ISA level:  none (below x86-64-v1)\n",
    "32-bit-kernel": "  ISA level:  none (a 32-bit x86 kernel, which runs no x86-64 program, whatever the flags say)\n",
    "other-machine": "  ISA level:  none (the kernel's machine is not x86_64, so no x86-64 program runs)\n",
}


# The texts of Arm kernels, which an Arm build reads with its own code.
ARM_TEXTS = {"hwloc-nvidia-dgx-gb10.txt", "cadvisor-rpi4.txt", "util-linux-armv7.txt"}


@pytest.mark.parametrize(
    "name",
    [
        pytest.param(name, id=name.removesuffix(".txt"), marks=[pytest.mark.arm] if name in ARM_TEXTS else [])
        for name in RECORDED
    ],
)
def test_recorded_texts_give_what_their_lines_say(machine_run, name):
    path = corpus_text(name)
    machine = Machine(
        cpuinfo=path, sys=FIXTURE_SYS / "container", totalram=16 * GIB, env={"KELVO_SHIM_MACHINE": "x86_64"}
    )
    found = views(machine_run, machine)
    cpu = found["cpu"]
    text = path.read_text(encoding="utf-8", errors="replace")
    assert cpu == cpu_from_lines(text, arm_model=RECORDED[name])
    # The features come in the order the types list them.
    order = typing.get_args(kelvo.CpuFeature)
    assert cpu["features"] == sorted(cpu["features"], key=order.index)
    level = cpu["isa_level"] or ""
    assert (f"  ISA level:  {level}\n" if level else NO_LEVEL_LINES[cpu["isa_level_absent"]]) in found[
        "explain"
    ]
    assert f'kelvo_cpu_info{{vendor="{cpu["vendor"] or ""}",' in found["prometheus"]
    assert f"kelvo.feature.node.kubernetes.io/cpu-isa-level={level}\n" in found["nfd"]
    assert "kelvo.feature.node.kubernetes.io/performance-cpus=\n" in found["nfd"]
    assert "kelvo_cpu_kind_cpus" not in found["prometheus"]  # no kinds, no family


def test_no_level_where_no_x86_64_program_runs(machine_run):
    """A 32-bit kernel on a processor with lm, one on a processor without it, and a kernel whose
    machine is not x86_64 (as an arm64 build sees an x86-64 host under emulation) all give no
    level, each with its reason in --explain; the same text on an x86_64 kernel gives its level."""
    i386 = corpus_text("hwloc-2i386-2c-nohugepage.txt")
    facter = corpus_text("facter-amd64solo.txt")
    cases = [
        (i386, "x86_64", None, "32-bit-kernel"),
        (facter, "x86_64", None, "below-v1"),
        (simulate.hybrid_cpuinfo_text(6, 8), "aarch64", None, "other-machine"),
        (simulate.hybrid_cpuinfo_text(6, 8), "x86_64", "x86-64-v3", None),
    ]
    for cpuinfo, kernel, level, absent in cases:
        machine = Machine(cpuinfo=cpuinfo, sys=FIXTURE_SYS / "container", env={"KELVO_SHIM_MACHINE": kernel})
        found = views(machine_run, machine)
        assert (found["cpu"]["isa_level"], found["cpu"]["isa_level_absent"]) == (level, absent), kernel
        assert (NO_LEVEL_LINES[absent] or f"  ISA level:  {level}\n") in found["explain"]
        assert f"kelvo.feature.node.kubernetes.io/cpu-isa-level={level or ''}\n" in found["nfd"]
        assert "no x86 flags lines" not in found["explain"]  # each has its flags lines


def test_intel_hybrid_has_p_cores_and_e_cores(machine_run, tmp_path):
    """An i7-12700H: 6 P-cores of two threads (CPUs 0-11), 8 E-cores (12-19), as its
    kernel's two PMUs list them."""
    tree = simulate.add_hybrid_pmus(
        simulate.copy_tree(FIXTURE_SYS / "hybrid-laptop", tmp_path / "sys"), "0-11", "12-19", "0-19"
    )
    machine = Machine(
        cpuinfo=simulate.hybrid_cpuinfo_text(6, 8),
        sys=tree,
        totalram=32 * GIB,
        affinity=20,
        env={"KELVO_SHIM_MACHINE": "x86_64"},
    )
    found = views(machine_run, machine)
    assert found["cpu"] == {
        "vendor": "GenuineIntel",
        "model": "12th Gen Intel(R) Core(TM) i7-12700H",
        "isa_level": "x86-64-v3",
        "features": ["avx", "avx2", "fma", "f16c", "avx_vnni"],
        # The kernel names one model for the whole package, none for each kind.
        "core_kinds": [
            {
                "kind": "performance",
                "cpus": 12,
                "cpu_list": "0-11",
                "model": None,
                "usable_cpus": 12,
                "usable_cpu_list": "0-11",
            },
            {
                "kind": "efficiency",
                "cpus": 8,
                "cpu_list": "12-19",
                "model": None,
                "usable_cpus": 8,
                "usable_cpu_list": "12-19",
            },
        ],
        "hypervisor": False,
        "isa_level_absent": None,
        "numa_nodes": [],
    }
    assert "CPU:          14 cores, 20 threads (12 on P-cores, 8 on E-cores)\n" in found["text"]
    assert (
        "  core kinds: performance (P-cores): 12 CPUs, 0-11\n"
        "              efficiency (E-cores): 8 CPUs, 12-19\n"
        "  hypervisor: no\n"
    ) in found["explain"]
    assert "kelvo.feature.node.kubernetes.io/performance-cpus=12\n" in found["nfd"]
    samples = re.findall(r"^kelvo_cpu_kind_cpus\{kind=\"(\w+)\"\} (\d+)$", found["prometheus"], re.MULTILINE)
    assert samples == [("performance", "12"), ("efficiency", "8")]


# Opens of /proc/cpuinfo and of the hybrid's PMU lists by each of the three _kelvo calls, then
# by one inventory, from inotify.
OPENS = r"""
import ctypes, json, os, struct, _kelvo, kelvo
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
files = {libc.inotify_add_watch(watch, path.encode(), 0x20): path  # IN_OPEN
         for path in ("/proc/cpuinfo", "/sys/devices/cpu_core/cpus", "/sys/devices/cpu_atom/cpus")}
assert all(number >= 0 for number in files)
def opens():
    try:
        data = os.read(watch, 1 << 16)
    except BlockingIOError:
        data = b""
    counts = dict.fromkeys(files.values(), 0)
    for at in range(0, len(data), 16):  # events of a file watch carry no name
        counts[files[struct.unpack_from("i", data, at)[0]]] += 1
    return counts
counts = []
for call in (_kelvo.detect_hw_facts, _kelvo.detect_kelvo, _kelvo.detect_kelvo_word, kelvo.inventory):
    call()
    counts.append(opens())  # after each call: the kernel folds an event into an unread one like it
print(json.dumps(counts))
"""


def test_only_the_inventory_reads_the_kinds_and_cpuinfo_is_read_once(machine_run, tmp_path):
    tree = simulate.add_hybrid_pmus(
        simulate.copy_tree(FIXTURE_SYS / "container", tmp_path / "sys"), "0-11", "12-19", "0-19"
    )
    simulate.add_core_lists(tree, simulate.hybrid_core_lists(6, 8))
    machine = Machine(cpuinfo=simulate.hybrid_cpuinfo_text(6, 8), sys=tree, totalram=32 * GIB, affinity=20)
    done = machine_run.run(machine, OPENS)
    assert done.returncode == 0, done.stderr
    *plain, inventory = json.loads(done.stdout)
    lists = ("/sys/devices/cpu_core/cpus", "/sys/devices/cpu_atom/cpus")
    assert plain == [{"/proc/cpuinfo": 1, **dict.fromkeys(lists, 0)}] * 3
    # The CPU's kinds, read once: the limits count the compute threads by them.
    assert inventory == {"/proc/cpuinfo": 1, **dict.fromkeys(lists, 1)}


@pytest.fixture
def recorded_tree(tmp_path):
    """A recorded CPU tree of ../shared/corpus/cpu rebuilt as a /sys, by its name."""

    def rebuild(name: str) -> Path:
        source = CORPUS / "cpu" / name / "sys"
        if not source.is_dir():
            pytest.skip(f"no recorded CPU tree at {source}")
        return simulate.rebuild_recorded_tree(source, tmp_path / name)

    return rebuild


@pytest.mark.arm
def test_recorded_arm_machines_of_two_kinds_and_of_one(machine_run, recorded_tree):
    """The GB10's Cortex-X925 and Cortex-A725, told apart by their CPU part and ranked by
    their capacities; the 128 cores of one part are one kind, whatever their capacities."""
    gb10 = views(
        machine_run,
        Machine(
            cpuinfo=corpus_text("hwloc-nvidia-dgx-gb10.txt"),
            sys=recorded_tree("hwloc-nvidia-dgx-gb10"),
            totalram=128 * GIB,
            affinity="0-7",  # five Cortex-A725 and three Cortex-X925
        ),
    )
    assert gb10["cpu"]["core_kinds"] == [
        {
            "kind": "performance",
            "cpus": 10,
            "cpu_list": "5-9,15-19",
            "model": "Cortex-X925",
            "usable_cpus": 3,
            "usable_cpu_list": "5-7",
        },
        {
            "kind": "efficiency",
            "cpus": 10,
            "cpu_list": "0-4,10-14",
            "model": "Cortex-A725",
            "usable_cpus": 5,
            "usable_cpu_list": "0-4",
        },
    ]
    # The Cortex-X925 the affinity holds, each a core of its own.
    assert (gb10["limits"]["compute_threads"], gb10["limits"]["usable_cores"]) == (3, 8)
    # No model name line: the model is the strongest kind's cores.
    assert gb10["cpu"]["model"] == "Cortex-X925"
    # (The cores of the machine are counted from its topology tree on Arm builds alone.)
    assert "threads (10 on P-cores, 10 on E-cores); this process: " in gb10["text"]
    assert "8 threads (3 on P-cores, 5 on E-cores), 3 for compute\n" in gb10["text"]
    assert (
        "  model:      Cortex-X925\n"
        "  ISA level:  none (no x86 flags lines)\n"
        "  features:   asimd asimddp asimdhp i8mm bf16 sve sve2\n"
        "  core kinds: performance (P-cores): 10 CPUs, 5-9,15-19 (Cortex-X925)\n"
        "              efficiency (E-cores): 10 CPUs, 0-4,10-14 (Cortex-A725)\n"
    ) in gb10["explain"]
    assert 'model="Cortex-X925"' in gb10["prometheus"]
    assert "  hypervisor: unknown (no x86 flags lines)\n" in gb10["explain"]
    assert "kelvo.feature.node.kubernetes.io/performance-cpus=10\n" in gb10["nfd"]

    one = views(
        machine_run,
        Machine(
            cpuinfo=corpus_text("hwloc-128arm-2pa2n8cluster4co.txt"),
            sys=recorded_tree("hwloc-128arm-2pa2n8cluster4co"),
            totalram=128 * GIB,
            affinity=128,
        ),
    )
    assert one["cpu"]["vendor"] == "HiSilicon"
    assert one["cpu"]["core_kinds"] == []
    assert one["limits"]["compute_threads"] == 128
    assert one["cpu"]["model"] == "Kunpeng-920"
    (cpu_line,) = [line for line in one["text"].splitlines() if line.startswith("CPU:")]
    assert cpu_line.endswith(" threads")  # one kind: no counts by kind
    assert "  core kinds: none told apart" in one["explain"]


# The loader's list of glibc-hwcaps subdirectories: "  x86-64-v3 (supported, searched)".
HWCAPS_LINE = re.compile(r"^\s+x86-64-v(\d)\s+\((supported|[^)]*)", re.MULTILINE)
LOADER = Path("/lib64/ld-linux-x86-64.so.2")


def test_the_level_here_is_the_one_the_dynamic_loader_supports():
    """The highest x86-64 level whose glibc-hwcaps subdirectory the loader marks
    "supported" (it lists v2 to v4; v1 is the baseline every x86-64 meets)."""
    if not LOADER.exists():
        pytest.skip(f"no {LOADER} (not x86-64)")
    listed = subprocess.run([str(LOADER), "--help"], capture_output=True, text=True).stdout
    if "glibc-hwcaps" not in listed:
        pytest.skip("this loader lists no glibc-hwcaps subdirectories")
    levels = [int(number) for number, state in HWCAPS_LINE.findall(listed) if state == "supported"]
    assert HWCAPS_LINE.findall(listed), listed
    assert kelvo.inventory()["cpu"]["isa_level"] == f"x86-64-v{max(levels, default=1)}"
