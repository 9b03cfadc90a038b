"""Benchmarks of the installed _kelvo module against the floor and psutil.

    python benchmarks/run.py [--rounds N] [--instructions] [--quick] [--parts PART ...] [--out DIR]
                             [--baseline REVISION]

Measures, in one run:

- the floor, a C program of this folder (floor.c, compiled here with cc):
  per iteration one sysinfo(2), one full read of /proc/cpuinfo in 64 KiB
  read(2) calls, one listing of /sys/class/drm;
- detect_hw_facts(), detect_kelvo() and detect_kelvo_word() per call;
- kelvo.inventory(), the explaining probe, against detect_hw_facts() and
  against its own floor (inventory_floor.c): the system calls that one
  kelvo.inventory() call makes on this machine, traced with strace and made
  again from C, the same files opened and read and nothing parsed;
- on the tests' simulated hybrid laptop (an Intel iGPU and an NVIDIA card in a
  fixture /sys, the GPU library stand-in) with the system's PCI id database,
  where one is installed: detect_hw_facts(), kelvo.inventory() against its floor
  traced there (the database's reads among its calls), and what the two
  adapters' names cost: kelvo.inventory() with the database less the same call
  without it, round by round;
- psutil's cpu_count(logical=False), cpu_count() and virtual_memory() together;
- `import _kelvo` against a bare interpreter start, and `import kelvo` (the
  package a program imports for its inventory) against `import _kelvo`;
- cpuinfo texts of 2, 64, 1024 and 4096 CPUs (about 1.3 KB a CPU, the
  end-to-end tests' generator) bind-mounted over /proc/cpuinfo in a mount
  namespace, module against the floor reading the same file, and the peak
  memory of a child doing the calls against the same child without them.

With --parts gpu-facts (not run unless named: it compares with one commit of
the git history, which it builds) it measures what every GPU's facts (each
GPU's record: the GPU library's per-device calls, the GPUs that NVIDIA's
driver lists outside the DRM class, AMD's KFD topology, the driver links and
module versions) add to kelvo.inventory(), on the simulated hybrid laptop and
on the documentation's simulated GPU server (four GPUs of nvidia.ko alone):
the installed package against the package of --baseline (BASELINE, the tree
just before those facts, built once into DIR/baseline-<commit>), against half
a detect_hw_facts() call there. Each package runs in a worker process of its
own on the machine, also with the stand-in's basic build (the five calls
alone) and with no GPU library; the workers wait on one socket and take their
turns round by round. What the difference is made of: one call of each traced
(strace; the stand-in's log for the library's calls), and the inventory floor
of now and of before.

With --instructions it also counts, under callgrind, the user-space
instructions that one call of the native detect_hw_facts() executes on each
of those files, and those of one whole kelvo.inventory() call (the
interpreter's share included): numbers that load elsewhere on the machine
does not move (the kernel's side, reading the files, is not in them).

Timings are medians over rounds with their interquartile range; a ratio is
taken round by round between measurements that ran in the same round of the
same process (benchmarks/worker.py), or of the workers that took their turns
in that round (gpu-facts), then summarised the same way. Prints a
markdown table, writes it with the raw numbers (results.md, results.json)
and a plot of time per call against the CPU count (scaling.png) to DIR,
build/benchmarks by default. The scaling, laptop and gpu-facts parts need
root (unshare -m); --parts runs only the named ones (host, starts, scaling,
laptop, gpu-facts). psutil is needed by host, matplotlib by scaling.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "simulation"))

CPU_COUNTS = [2, 64, 1024, 4096]
# (sockets, cores per socket, threads per core) of each simulated machine.
SHAPES = {2: (1, 1, 2), 64: (2, 16, 2), 1024: (4, 128, 2), 4096: (8, 256, 2)}

GOAL_FLOOR = 1.2
GOAL_PSUTIL = 0.25
GOAL_SCALING_1024 = 5.0
GOAL_MEMORY_KIB = 1024.0
GOAL_IMPORT = 1.1
GOAL_IMPORT_PACKAGE = 1.2  # `import kelvo` against `import _kelvo`
GOAL_INVENTORY = 1.3  # kelvo.inventory() against its floor, the same system calls from C
GOAL_NAMES = 1.0  # the simulated laptop's two adapter names against its detect_hw_facts()


# ---------------------------------------------------------------- statistics


def quartiles(values: list[float]) -> tuple[float, float, float]:
    """(q1, median, q3) by the inclusive method; one value gives three of it."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, median, q3


def median(values: list[float]) -> float:
    return statistics.median(values)


def ratios(top: list[float], bottom: list[float]) -> list[float]:
    return [a / b for a, b in zip(top, bottom, strict=True)]


def show_time(ns: list[float]) -> str:
    q1, mid, q3 = quartiles(ns)
    if mid >= 1e6:
        return f"{mid / 1e6:.2f} ms [{q1 / 1e6:.2f}–{q3 / 1e6:.2f}]"
    return f"{mid / 1e3:.1f} µs [{q1 / 1e3:.1f}–{q3 / 1e3:.1f}]"


def show_ratio(values: list[float]) -> str:
    q1, mid, q3 = quartiles(values)
    return f"{mid:.2f} [{q1:.2f}–{q3:.2f}]"


def verdict(value: float, goal: float) -> str:
    return "met" if value <= goal else "**missed**"


# ------------------------------------------------------------------ children


def build_floor(out: Path, name: str = "floor") -> tuple[Path, Path]:
    """A floor of this folder (floor.c, inventory_floor.c) as a program and as a
    shared object for in-process timing."""
    source = HERE / f"{name}.c"
    program = out / name
    library = out / f"lib{name}.so"
    flags = ["-O2", "-Wall", "-Wextra"]
    subprocess.run(["cc", *flags, "-o", str(program), str(source), "-ldl"], check=True)
    subprocess.run(["cc", *flags, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return program, library


# One kelvo.inventory() call between two marks on standard error, after a first
# call that loads what a first call loads.
TRACED_CALL = (
    "import os, kelvo; kelvo.inventory(); os.write(2, b'<call>'); kelvo.inventory(); os.write(2, b'</call>')"
)
AT_SYMLINK_NOFOLLOW = 0x100  # fcntl.h's; the os module has no name for it
AT_EACCESS = 0x200  # the same


def fcntl_call(args: str) -> str | None:
    """The command and integer argument of a traced fcntl(2) call (opendir(3) makes
    two), as numbers: "2 1" for "3, F_SETFD, FD_CLOEXEC"; None for another kind."""
    import fcntl

    def number(text: str) -> int | None:
        values = [
            int(part, 0) if part[0].isdigit() else getattr(fcntl, part, None) for part in text.split("|")
        ]
        return None if None in values else sum(values)  # type: ignore[arg-type]

    parts = [part.strip() for part in args.split(",")]
    command = number(parts[1]) if len(parts) in (2, 3) else None
    argument = number(parts[2]) if len(parts) == 3 else 0
    if command is None or argument is None:
        return None
    return f"{command} {argument}"


STRACE = ("strace", "-f", "-qq", "-o")


def inventory_syscalls(out: Path) -> tuple[str, list[str]]:
    """The floor's script for one kelvo.inventory() call on this machine, traced with
    strace, and the names of the system calls that the floor does not make."""
    log = out / "inventory.strace"
    subprocess.run(
        [*STRACE, str(log), sys.executable, "-c", TRACED_CALL], check=True, capture_output=True, cwd=HERE
    )
    return floor_script(log)


def floor_script(log: Path) -> tuple[str, list[str]]:
    """The floor's script for the traced call of an strace log, and the names of the
    system calls that the floor does not make (any besides the files' and sysinfo,
    uname and sched_getaffinity: the allocator's mmap and brk, the loader's mmap and
    mprotect, say), which the table names."""
    import ast
    import re

    lines = log.read_text(errors="replace").splitlines()
    start = next(i for i, line in enumerate(lines) if "<call>" in line)
    end = next(i for i, line in enumerate(lines) if "</call>" in line)
    script, left_out = [], []
    call = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
    for line in lines[start + 1 : end]:
        found = call.match(line)
        if found is None:
            left_out.append(line.split("(")[0].split()[-1])
            continue
        name, args, result = found[1], found[2], int(found[3])
        strings = [ast.literal_eval(text) for text in re.findall(r'"(?:[^"\\]|\\.)*"', args)]
        first = args.split(",")[0].strip()
        if name == "sysinfo" or name == "uname":
            script.append(name)
        elif name == "sched_getaffinity":
            script.append(f"affinity {args.split(',')[1].strip()}")
        elif name == "openat" and first == "AT_FDCWD":
            names = args.rsplit(",", 1)[1].strip().split("|")
            flags = sum(int(flag, 0) if flag[0].isdigit() else getattr(os, flag) for flag in names)
            script.append(f"open {max(result, 0)} {flags} {strings[0]}")
        elif name == "newfstatat" and first == "AT_FDCWD":
            flags = AT_SYMLINK_NOFOLLOW if "AT_SYMLINK_NOFOLLOW" in args else 0
            script.append(f"stat {flags} {strings[0]}")
        elif name == "newfstatat" or name == "fstat":
            script.append(f"fstat {first}")
        elif name in ("read", "getdents64"):
            script.append(
                f"{'read' if name == 'read' else 'getdents'} {first} {args.rsplit(',', 1)[1].strip()}"
            )
        elif name == "pread64":
            size, offset = [part.strip() for part in args.rsplit(",", 2)[1:]]
            script.append(f"pread {first} {size} {offset}")
        elif name == "readlink":
            script.append(f"readlink {args.rsplit(',', 1)[1].strip()} {strings[0]}")
        elif name == "fcntl" and fcntl_call(args) is not None:
            script.append(f"fcntl {first} {fcntl_call(args)}")
        elif name == "close":
            script.append(f"close {first}")
        elif name in ("faccessat2", "faccessat") and first == "AT_FDCWD":
            # A device node checked without an open: the path, the mode, for faccessat2 the flags.
            tail = [part.strip() for part in args.rsplit(",", 2 if name == "faccessat2" else 1)[1:]]
            mode = sum(int(bit, 0) if bit[0].isdigit() else getattr(os, bit) for bit in tail[0].split("|"))
            flags = AT_EACCESS if name == "faccessat2" and "AT_EACCESS" in tail[1] else 0
            script.append(f"access {mode} {flags} {strings[0]}")
        else:
            left_out.append(name)
    return "\n".join(script) + "\n", left_out


def in_namespace(cpuinfo: Path | None, command: list[str]) -> list[str]:
    """The command, run with cpuinfo bind-mounted over /proc/cpuinfo."""
    if cpuinfo is None:
        return command
    script = f'mount --bind {shlex.quote(str(cpuinfo))} /proc/cpuinfo && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *command]


def run_json(command: list[str]) -> dict:
    done = subprocess.run(command, capture_output=True, text=True, cwd=HERE)
    if done.returncode != 0:
        raise SystemExit(f"failed: {shlex.join(command)}\n{done.stderr}")
    return json.loads(done.stdout)


def worker(cpuinfo: Path | None, library: Path, *extra: str) -> dict[str, list[float]]:
    command = [sys.executable, str(HERE / "worker.py"), "--floor", str(library), *extra]
    return run_json(in_namespace(cpuinfo, command))


def namespaces_work() -> str | None:
    """None when a bind mount over /proc/cpuinfo works here, else why not."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(in_namespace(Path("/proc/cpuinfo"), ["true"]), capture_output=True, text=True)
    if probe.returncode != 0:
        return probe.stderr.strip() or "unshare -m failed"
    return None


def start_times(rounds: int) -> dict[str, list[float]]:
    """Wall time of interpreter starts, the variants alternating in each round."""
    import _kelvo

    site_packages = str(Path(str(_kelvo.__file__)).resolve().parent)
    no_site_path = f"import sys; sys.path.append({site_packages!r})"
    variants = {
        "bare": [sys.executable, "-c", "pass"],
        "import": [sys.executable, "-c", "import _kelvo"],
        "import kelvo": [sys.executable, "-c", "import kelvo"],
        "bare -S": [sys.executable, "-S", "-c", no_site_path],
        "import -S": [sys.executable, "-S", "-c", no_site_path + "; import _kelvo"],
    }
    times: dict[str, list[float]] = {name: [] for name in variants}
    for command in variants.values():  # warm the page cache
        subprocess.run(command, check=True, cwd="/")
    for index in range(rounds):
        names = list(variants)
        if index % 2:
            names.reverse()
        for name in names:
            start = time.perf_counter_ns()
            # From /, so that the work tree's kelvo/ is not on the path.
            subprocess.run(variants[name], check=True, cwd="/")
            times[name].append(float(time.perf_counter_ns() - start))
    return times


def floor_peak(program: Path, cpuinfo: Path) -> float:
    """Peak resident set (KiB) of the floor program doing a few iterations."""
    done = subprocess.run(
        in_namespace(cpuinfo, [str(program), "3"]), capture_output=True, text=True, check=True
    )
    return float(done.stdout.split()[1])


def memory(cpuinfo: Path, repeats: int) -> dict[str, list[float]]:
    """Peak resident set (KiB) of children with and without the calls, alternating."""
    out: dict[str, list[float]] = {"calls": [], "import": []}
    for index in range(repeats):
        kinds = ["calls", "import"] if index % 2 == 0 else ["import", "calls"]
        for kind in kinds:
            command = [sys.executable, str(HERE / "worker.py"), "--memory", kind]
            out[kind].append(run_json(in_namespace(cpuinfo, command))["peak_kib"])
    return out


def instructions_per_call(cpuinfo: Path | None, inventory: bool = False) -> float:
    """User-space instructions of one native detect_hw_facts() call, or of one
    whole kelvo.inventory() call (callgrind).

    The difference between runs of 2n and n calls, so that the first call's
    lazy binding and the interpreter around the calls drop out.
    """
    counts = []
    for calls in (10, 20):
        collect = [] if inventory else ["--toggle-collect=detect_hw_facts()"]
        command = [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            *collect,
            sys.executable,
            str(HERE / "worker.py"),
            "--inventory-calls" if inventory else "--calls",
            str(calls),
        ]
        done = subprocess.run(in_namespace(cpuinfo, command), capture_output=True, text=True, cwd=HERE)
        collected = [line for line in done.stderr.splitlines() if "Collected :" in line]
        if done.returncode != 0 or not collected:
            raise SystemExit(f"callgrind failed:\n{done.stderr[-2000:]}")
        counts.append(int(collected[-1].split(":")[-1].replace(",", "")))
    return (counts[1] - counts[0]) / 10


# The simulated hybrid laptop of the tests (an Intel iGPU 8086:46a6 and an NVIDIA
# card 10de:25a2 in a fixture /sys, the GPU library stand-in), with the system's
# PCI id database in a folder of the benchmark's own over /usr/share/misc.
# Without the stand-in the library is not found, and the call loads nothing.
def laptop_machine(out: Path, database: Path, gpu_library: bool):
    import simulate

    folder = out / "laptop-share-misc"
    folder.mkdir(exist_ok=True)
    copy = folder / "pci.ids"
    if not copy.exists() or copy.read_bytes() != database.read_bytes():
        shutil.copyfile(database, copy)
    # The call keeps a database's names from one call to the next, but not those of
    # one changed in the last two seconds (it may change again within the same tick
    # of the file clock): the copy is used once it is as old as an installed one.
    time.sleep(max(0.0, copy.stat().st_ctime + 3 - time.time()))
    machine = simulate.Machine(
        cpuinfo=simulate.cpuinfo_text(1, 8, 2),
        sys=simulate.FIXTURE_SYS / "hybrid-laptop",
        totalram=32 << 30,
        nvml="full" if gpu_library else None,
        nvml_env={"KELVO_STANDIN_DEVICES": str(8 << 30)},
        mounts={"/usr/share/misc": folder},
    )
    return machine


def on_laptop(machine, out: Path, code: str, launcher: tuple[str, ...] = ()) -> str:
    import simulate

    workdir = out / "laptop-run"
    workdir.mkdir(exist_ok=True)
    done = simulate.run(machine, code, workdir=workdir, timeout=1800, launcher=launcher)
    if done.returncode != 0:
        raise SystemExit(f"the simulated laptop failed:\n{done.stderr[-3000:]}")
    return done.stdout


def without_database_calls(script: str) -> str:
    """The floor's script with the PCI id database's calls (its open, the calls on
    its descriptor up to its close) in place of a failed open of each database path:
    what the call makes when it finds none."""
    import simulate

    out: list[str] = []
    database_fd, flags = None, None
    for line in script.splitlines():
        words = line.split(" ", 3)
        if words[0] == "open" and words[3] in simulate.PCI_IDS_PATHS:
            if flags is None:
                flags = words[2]
                out += [f"open 0 {flags} {path}" for path in simulate.PCI_IDS_PATHS]
            database_fd = words[1] if words[1] != "0" else database_fd
            continue
        if (
            database_fd is not None
            and words[0] in ("fstat", "pread", "read", "close")
            and words[1] == database_fd
        ):
            if words[0] == "close":
                database_fd = None
            continue
        out.append(line)
    return "\n".join(out) + "\n"


# What the loader opens when it looks for the GPU library: the library's name in each
# folder of its search, and its cache of the system's libraries.
GPU_LIBRARY = "libnvidia-ml.so.1"
LOADER_CACHE = "/etc/ld.so.cache"


def library_calls(machine, out: Path) -> list[str]:
    """The GPU library's calls in one kelvo.inventory() call on the machine, from the
    stand-in's log: one line a call, such as "nvmlDeviceGetMemoryInfo 0"."""
    import dataclasses

    log = out / "laptop-library.log"
    log.unlink(missing_ok=True)
    logged = dataclasses.replace(machine, nvml_env={**machine.nvml_env, "KELVO_STANDIN_LOG": str(log)})
    on_laptop(logged, out, "import kelvo; kelvo.inventory()")
    events = log.read_text().splitlines() if log.exists() else []
    return [event for event in events if event not in ("load", "unload")]


def with_library_calls(script: str, calls: list[str]) -> str:
    """The floor's script with the loader's search for the GPU library (the opens of
    its name and of the loader's cache, and the calls on their descriptors) made by
    one dlopen where the first of them stood, followed by the library's calls and its
    dlclose when it was found: the work of loading it and calling it, made from C."""
    out: list[str] = []
    loader_fds: set[str] = set()
    placed = False
    for line in script.splitlines():
        words = line.split(" ", 3)
        if words[0] == "open" and (Path(words[3]).name == GPU_LIBRARY or words[3] == LOADER_CACHE):
            if words[1] != "0":
                loader_fds.add(words[1])
            if not placed:
                out.append(f"dlopen {GPU_LIBRARY}")
                out += [f"call {call}" for call in calls]
                out += ["dlclose"] if calls else []
                placed = True
            continue
        if words[0] in ("fstat", "read", "pread", "close") and words[1] in loader_fds:
            if words[0] == "close":
                loader_fds.discard(words[1])
            continue
        out.append(line)
    return "\n".join(out) + "\n"


def laptop(
    out: Path, database: Path, library: Path, rounds: list[str], gpu_library: bool
) -> tuple[dict, int, list[str]]:
    """Timings on the simulated hybrid laptop: detect_hw_facts(), kelvo.inventory()
    with and without the database (the difference is what the two names cost) and
    the inventory's floor, traced there; the floor's call count and what it leaves out."""
    machine = laptop_machine(out, database, gpu_library)
    extra = ["--pci-ids-folder", "/usr/share/misc"]
    calls, left_out = 0, []
    if shutil.which("strace") is not None:
        name = "laptop" if gpu_library else "laptop-no-gpu-library"
        log = out / f"{name}-inventory.strace"
        on_laptop(machine, out, TRACED_CALL, launcher=(*STRACE, str(log)))
        script, left_out = floor_script(log)
        script = with_library_calls(script, library_calls(machine, out) if gpu_library else [])
        calls = len(script.splitlines())
        (out / f"{name}-inventory-floor.script").write_text(script)
        (out / f"{name}-unnamed-floor.script").write_text(without_database_calls(script))
        _, inventory_library = build_floor(out, "inventory_floor")
        extra += ["--inventory-floor", str(inventory_library), str(out / f"{name}-inventory-floor.script")]
        extra += ["--unnamed-floor", str(out / f"{name}-unnamed-floor.script")]
    argv = [str(HERE / "worker.py"), "--floor", str(library), "--laptop", *rounds, *extra]
    code = f"import runpy, sys; sys.argv = {argv!r}; runpy.run_path(sys.argv[0], run_name='__main__')"
    return json.loads(on_laptop(machine, out, code)), calls, left_out


# ------------------------------------------------------------- every GPU's facts

# The tree just before the inventory gained every GPU's records (the first parent of
# their merge): its kelvo.inventory() is what the gpu-facts part compares the installed one with.
BASELINE = "5c7dd48^1"
GOAL_GPU_FACTS = 0.5  # what every GPU's facts add to kelvo.inventory(), against detect_hw_facts() there


def baseline_site(out: Path, revision: str) -> tuple[str, Path] | None:
    """The commit of the revision and its package, built once into a folder named by the commit
    (pip install --target) and kept there for the next run; None where git cannot name it."""
    found = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--verify", f"{revision}^{{commit}}"],
        capture_output=True,
        text=True,
    )
    if found.returncode != 0:
        print(f"every GPU's facts skipped: git does not know {revision} here", file=sys.stderr)
        return None
    commit = found.stdout.strip()
    folder = out / f"baseline-{commit[:12]}"
    site, built = folder / "site", folder / "built"
    if built.exists():
        return commit, site
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    print(f"building the package of {commit[:12]} into {site} (once) ...", file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="kelvo-baseline-") as source:
        archive = folder / "tree.tar"
        subprocess.run(["git", "-C", str(ROOT), "archive", "-o", str(archive), commit], check=True)
        subprocess.run(["tar", "-x", "-f", str(archive), "-C", source], check=True)
        archive.unlink()
        pip = [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps"]
        subprocess.run([*pip, "--target", str(site), source], check=True)
    built.write_text(commit + "\n")
    return commit, site


@dataclass
class Variant:
    """One worker of the gpu-facts part: a package on a simulated machine."""

    label: str
    machine: Any  # a simulate.Machine
    site: Path | None  # the baseline's folder, put first on the path; None for the installed package
    floor: Path | None = None  # an inventory floor's script, timed beside the calls

    @property
    def folder(self) -> str:
        return self.label.replace(", ", "-").replace(" ", "-")


def variants(machine: Any, site: Path) -> list[Variant]:
    """The installed package with the GPU library stand-in, with its basic build (the five calls
    the baseline makes, none of the per-device ones) and without any library; the baseline's with
    the stand-in and without."""
    import dataclasses

    basic = dataclasses.replace(machine, nvml="basic")
    none = dataclasses.replace(machine, nvml=None)
    return [
        Variant("now", machine, None),
        Variant("now, basic library", basic, None),
        Variant("now, no library", none, None),
        Variant("before", machine, site),
        Variant("before, no library", none, site),
    ]


def package_code(site: Path | None, code: str) -> str:
    """The code, run with the baseline's package where site names it, in place of the installed one."""
    return "import sys; " + (f"sys.path.insert(0, {str(site)!r}); " if site else "") + code


def accept_worker(listener: socket.socket, thread: threading.Thread, label: str) -> Any:
    """The channel of the worker that the thread started, once it has calibrated; stops the
    benchmark when the worker ends before it connects."""
    while True:
        try:
            connection, _ = listener.accept()
        except TimeoutError:
            if not thread.is_alive():
                raise SystemExit(f"the worker {label!r} ended before it connected") from None
            continue
        channel = connection.makefile("rw")
        connection.close()  # the file keeps the socket open
        hello = json.loads(channel.readline())
        if hello["label"] != label:
            raise SystemExit(f"expected the worker {label!r}, {hello['label']!r} connected")
        return channel


def served_rounds(
    found: list[Variant], out: Path, rounds: int, batch_ms: float, floor_library: Path
) -> dict[str, dict[str, list[float]]]:
    """detect_hw_facts() and kelvo.inventory() of every variant (and its floor, where it has one),
    one worker process each on its machine, all waiting on one socket: round by round each worker
    in turn times one batch of each, the turns in a shuffled order, so that a ratio or a
    difference taken round by round compares batches that ran within a second of each other."""
    import simulate

    finished: dict[str, subprocess.CompletedProcess[str]] = {}
    threads: list[threading.Thread] = []
    channels: dict[str, Any] = {}
    timings: dict[str, dict[str, list[float]]] = {variant.label: {} for variant in found}
    folder = Path(tempfile.mkdtemp(prefix="kelvo-bench-"))  # a short path: a socket's is at most 107 bytes
    address = str(folder / "socket")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind(address)
            listener.listen()
            listener.settimeout(1.0)
            for variant in found:  # one after the other, so that no two calibrate at once
                workdir = out / variant.folder
                workdir.mkdir(parents=True, exist_ok=True)
                argv = [str(HERE / "worker.py"), "--serve", address, "--label", variant.label]
                argv += ["--batch-ms", str(batch_ms)]
                if variant.floor is not None:
                    argv += ["--inventory-floor", str(floor_library), str(variant.floor)]
                code = package_code(
                    variant.site,
                    f"import runpy; sys.argv = {argv!r}; runpy.run_path(sys.argv[0], run_name='__main__')",
                )

                def start(variant: Variant = variant, code: str = code, workdir: Path = workdir) -> None:
                    finished[variant.label] = simulate.run(
                        variant.machine, code, workdir=workdir, timeout=3600
                    )

                threads.append(threading.Thread(target=start))
                threads[-1].start()
                channels[variant.label] = accept_worker(listener, threads[-1], variant.label)
        order = list(channels)
        shuffle = random.Random(20240601)
        for _ in range(rounds):
            shuffle.shuffle(order)
            for label in order:
                channels[label].write("round\n")
                channels[label].flush()
                line = channels[label].readline()
                if not line:
                    raise SystemExit(f"the worker {label!r} stopped answering")
                for name, ns in json.loads(line).items():
                    timings[label].setdefault(name, []).append(ns)
    finally:
        for channel in channels.values():
            channel.close()  # the worker's next read finds the end, and it stops
        for thread in threads:
            thread.join()
        shutil.rmtree(folder, ignore_errors=True)
    for label, done in finished.items():
        if done.returncode != 0:
            raise SystemExit(f"the worker {label!r} failed:\n{done.stderr[-3000:]}")
    return timings


SYSCALL = re.compile(r"^(?:\d+\s+)?(\w+)\(")


def one_call(variant: Variant, workdir: Path) -> dict[str, Any]:
    """What one kelvo.inventory() call of the variant makes: the GPU library's loads and calls
    (the stand-in's log), its system calls by name (strace), and its floor's script: those calls
    made again (floor_script, with_library_calls) and what that leaves out."""
    import dataclasses

    import simulate

    workdir.mkdir(parents=True, exist_ok=True)
    library_log = workdir / "library.log"
    library_log.unlink(missing_ok=True)
    logged = dataclasses.replace(
        variant.machine, nvml_env={**variant.machine.nvml_env, "KELVO_STANDIN_LOG": str(library_log)}
    )
    done = simulate.run(
        logged, package_code(variant.site, "import kelvo; kelvo.inventory()"), workdir=workdir
    )
    if done.returncode != 0:
        raise SystemExit(f"the logged call of {variant.label!r} failed:\n{done.stderr[-3000:]}")
    events = library_log.read_text().splitlines() if library_log.exists() else []
    calls = [event for event in events if event not in ("load", "unload")]
    log = workdir / "inventory.strace"
    traced = simulate.run(
        variant.machine,
        package_code(variant.site, TRACED_CALL),
        workdir=workdir,
        launcher=(*STRACE, str(log)),
    )
    if traced.returncode != 0:
        raise SystemExit(f"the traced call of {variant.label!r} failed:\n{traced.stderr[-3000:]}")
    lines = log.read_text(errors="replace").splitlines()
    start = next(i for i, line in enumerate(lines) if "<call>" in line)
    end = next(i for i, line in enumerate(lines) if "</call>" in line)
    names = Counter(found[1] for line in lines[start + 1 : end] if (found := SYSCALL.match(line)))
    script, left_out = floor_script(log)
    return {
        "syscalls": dict(names),
        "library_loads": events.count("load"),
        "library_calls": calls,
        "floor_script": with_library_calls(script, calls),
        "floor_left_out": sorted(set(left_out)),
    }


def measure_gpu_facts(
    out: Path, rounds: int, batch_ms: float, revision: str
) -> tuple[dict[str, object], list[str], list[str]]:
    """What every GPU's facts add to kelvo.inventory() on the simulated hybrid laptop (where a
    PCI id database is installed) and on the simulated GPU server: the timings and what one call
    makes, the rows of the timings, and the table of the one calls."""
    import doc_machines
    import simulate

    if shutil.which("strace") is None:
        print("every GPU's facts skipped: strace is not installed (apt-get install strace)", file=sys.stderr)
        return {}, [], []
    built = baseline_site(out, revision)
    if built is None:
        return {}, [], []
    commit, site = built
    _, floor_library = build_floor(out, "inventory_floor")
    machines = {}
    database = next((Path(p) for p in simulate.PCI_IDS_PATHS if os.path.isfile(p)), None)
    if database is not None:
        machines["laptop"] = laptop_machine(out, database, gpu_library=True)
    else:
        print("the laptop's GPU facts skipped: no PCI id database is installed", file=sys.stderr)
    server = out / "gpu-facts-server"
    shutil.rmtree(server, ignore_errors=True)
    server.mkdir()
    machines["gpu-server"] = doc_machines.gpu_server(server)
    results: dict[str, object] = {"baseline": commit}
    lines: list[str] = []
    calls_lines: list[str] = []
    for name, machine in machines.items():
        print(f"timing every GPU's facts on the simulated {name} ...", file=sys.stderr)
        folder = out / "gpu-facts" / name
        found = variants(machine, site)
        calls = {variant.label: one_call(variant, folder / "one-call" / variant.folder) for variant in found}
        for variant in found:
            if variant.label in ("now", "before"):
                variant.floor = folder / "one-call" / variant.folder / "inventory-floor.script"
                variant.floor.write_text(calls[variant.label]["floor_script"])
        timings = served_rounds(found, folder, rounds, batch_ms, floor_library)
        results[name] = {"timings": timings, "one_call": calls}
        lines += gpu_facts_lines(f"{name}: ", timings, calls, commit)
        calls_lines += one_call_lines(f"{name}: ", calls)
    return results, lines, ["", *ONE_CALL_HEADER, *calls_lines]


def differences(top: list[float], bottom: list[float]) -> list[float]:
    return [a - b for a, b in zip(top, bottom, strict=True)]


def gpu_facts_lines(
    where: str, timings: dict[str, dict[str, list[float]]], calls: dict[str, dict[str, Any]], commit: str
) -> list[str]:
    """The rows of one machine: the calls' times, what the new facts add and what that is made of."""
    facts = timings["now"]["detect_hw_facts"]
    against = "× `detect_hw_facts()`"

    def inventory(label: str) -> list[float]:
        return timings[label]["inventory"]

    def time_row(text: str, label: str) -> str:
        r = ratios(inventory(label), facts)
        return f"| {where}{text} | {show_time(inventory(label))} | {show_ratio(r)} {against} | | |"

    def difference_row(text: str, top: list[float], bottom: list[float]) -> str:
        d = differences(top, bottom)
        return f"| {where}{text} | {show_time(d)} | {show_ratio(ratios(d, facts))} {against} | | |"

    before = timings["before"]["detect_hw_facts"]
    added = differences(inventory("now"), inventory("before"))
    r = ratios(added, facts)
    floors = [timings[label]["inventory_floor"] for label in ("now", "before")]
    floor_calls = [len(calls[label]["floor_script"].splitlines()) for label in ("now", "before")]
    left_out = sorted({name for label in ("now", "before") for name in calls[label]["floor_left_out"]})
    floors_added = differences(*floors)
    return [
        f"| {where}`detect_hw_facts()` now; before | {show_time(facts)}; {show_time(before)} | "
        f"before {show_ratio(ratios(before, facts))} × now | | |",
        time_row(f"`kelvo.inventory()` before (`{commit[:7]}`, the GPU library stand-in)", "before"),
        time_row("`kelvo.inventory()` now (the GPU library stand-in)", "now"),
        f"| {where}**the new facts: `kelvo.inventory()` now less before** | {show_time(added)} | "
        f"{show_ratio(r)} {against} | ≤ {GOAL_GPU_FACTS} {against} | {verdict(median(r), GOAL_GPU_FACTS)} |",
        f"| {where}inventory floors now; before ({floor_calls[0]}; {floor_calls[1]} system and GPU library "
        f"calls of one call; left out: {', '.join(left_out)}) | {show_time(floors[0])}; "
        f"{show_time(floors[1])} | | | |",
        difference_row("the new facts' system and library calls alone: now's floor less before's", *floors),
        f"| {where}the new facts against their calls: now less before, over the floors' difference | | "
        f"{show_ratio(ratios(added, floors_added))} | | |",
        time_row(
            "`kelvo.inventory()` now, the stand-in's basic build (the five calls alone)", "now, basic library"
        ),
        difference_row(
            "the library's per-device calls: now less now with the basic build",
            inventory("now"),
            inventory("now, basic library"),
        ),
        difference_row(
            "now with the basic build less before", inventory("now, basic library"), inventory("before")
        ),
        time_row("`kelvo.inventory()` now without a GPU library", "now, no library"),
        time_row("`kelvo.inventory()` before without a GPU library", "before, no library"),
        difference_row(
            "without a GPU library: now less before",
            inventory("now, no library"),
            inventory("before, no library"),
        ),
        difference_row(
            "the GPU library found, now: now less now without one",
            inventory("now"),
            inventory("now, no library"),
        ),
        difference_row(
            "the GPU library found, before: before less before without one",
            inventory("before"),
            inventory("before, no library"),
        ),
    ]


ONE_CALL_HEADER = [
    "| one `kelvo.inventory()` call | system calls (strace) | the most made | GPU library: loads, calls |",
    "|---|---|---|---|",
]


def one_call_lines(where: str, calls: dict[str, dict[str, Any]]) -> list[str]:
    """The rows of one machine's one calls, and of what the call now makes beyond the call before."""

    def most(counts: dict[str, int], sign: str = "") -> str:
        ranked = sorted(counts.items(), key=lambda item: (-abs(item[1]), item[0]))
        return ", ".join(f"{name} {count:{sign}d}" for name, count in ranked[:6] if count)

    lines = []
    for label, found in calls.items():
        lines.append(
            f"| {where}{label} | {sum(found['syscalls'].values())} | {most(found['syscalls'])} | "
            f"{found['library_loads']}, {len(found['library_calls'])} |"
        )
    now, before = calls["now"], calls["before"]
    change = {
        name: now["syscalls"].get(name, 0) - before["syscalls"].get(name, 0)
        for name in {*now["syscalls"], *before["syscalls"]}
    }
    names = Counter(call.split()[0] for call in now["library_calls"])
    names.subtract(call.split()[0] for call in before["library_calls"])
    lines.append(
        f"| {where}now less before | {sum(change.values()):+d} | {most(change, '+')} | "
        f"{now['library_loads'] - before['library_loads']:+d}, "
        f"{len(now['library_calls']) - len(before['library_calls']):+d} "
        f"({', '.join(f'{name} {count:+d}' for name, count in sorted(names.items()) if count)}) |"
    )
    return lines


# --------------------------------------------------------------------- plot


def plot(scaling: dict[int, dict[str, list[float]]], sizes: dict[int, int], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts = sorted(scaling)
    figure, (times_axis, ratio_axis) = plt.subplots(
        1, 2, figsize=(11, 4.6), gridspec_kw={"width_ratios": [3, 2]}
    )
    for name, label, marker in [
        ("detect_hw_facts", "detect_hw_facts() of the module", "o"),
        ("floor", "floor (C: sysinfo, read, listing)", "s"),
    ]:
        q = [quartiles(scaling[n][name]) for n in counts]
        mid = [m / 1e3 for _, m, _ in q]
        low = [(m - a) / 1e3 for a, m, _ in q]
        high = [(b - m) / 1e3 for _, m, b in q]
        times_axis.errorbar(counts, mid, yerr=[low, high], marker=marker, capsize=3, label=label)
        for n, value in zip(counts, mid, strict=True):
            times_axis.annotate(
                f"{value:.0f}" if value >= 10 else f"{value:.1f}",
                (n, value),
                textcoords="offset points",
                xytext=(6, -10 if name == "floor" else 6),
                fontsize=8,
            )
    times_axis.set_xscale("log", base=2)
    times_axis.set_yscale("log")
    times_axis.set_xticks(counts, [f"{n}\n{sizes[n] / 1024:,.0f} KiB" for n in counts])
    times_axis.set_xlabel("CPUs in the bind-mounted cpuinfo (file size)")
    times_axis.set_ylabel("time per call, µs (median, IQR bars)")
    times_axis.set_title("Time per call against the CPU count")
    times_axis.grid(True, which="both", alpha=0.3)
    times_axis.legend(loc="upper left")

    q = [quartiles(ratios(scaling[n]["detect_hw_facts"], scaling[n]["floor"])) for n in counts]
    mid = [m for _, m, _ in q]
    ratio_axis.errorbar(
        counts,
        mid,
        yerr=[[m - a for a, m, _ in q], [b - m for _, m, b in q]],
        marker="o",
        capsize=3,
        color="tab:green",
    )
    ratio_axis.axhline(GOAL_SCALING_1024, color="tab:red", linestyle="--", label="goal at 1024 CPUs")
    ratio_axis.set_xscale("log", base=2)
    ratio_axis.set_xticks(counts, [str(n) for n in counts])
    ratio_axis.set_ylim(0, max(GOAL_SCALING_1024 * 1.2, max(mid) * 1.2))
    ratio_axis.set_xlabel("CPUs in the bind-mounted cpuinfo")
    ratio_axis.set_ylabel("detect_hw_facts() / floor")
    ratio_axis.set_title("Ratio to the floor (same file, same reads)")
    ratio_axis.grid(True, alpha=0.3)
    ratio_axis.legend(loc="upper right")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


# --------------------------------------------------------------------- main


PARTS = ("host", "starts", "scaling", "laptop", "gpu-facts")
# gpu-facts builds a second package from the git history (a minute on 2 CPUs): only when asked for.
DEFAULT_PARTS = ("host", "starts", "scaling", "laptop")


def host_lines(host: dict, cpuinfo_bytes: int, calls_replayed: int, left_out: list[str]) -> list[str]:
    lines = [
        f"| floor (this machine, /proc/cpuinfo {cpuinfo_bytes:,} B) | {show_time(host['floor'])} | 1 | | |"
    ]
    for name in ["detect_hw_facts", "detect_kelvo", "detect_kelvo_word"]:
        r = ratios(host[name], host["floor"])
        goal = f"≤ {GOAL_FLOOR} × floor" if name == "detect_hw_facts" else ""
        met = verdict(median(r), GOAL_FLOOR) if goal else ""
        lines.append(f"| `{name}()` | {show_time(host[name])} | {show_ratio(r)} × floor | {goal} | {met} |")
    r = ratios(host["inventory"], host["detect_hw_facts"])
    lines.append(
        f"| `kelvo.inventory()` | {show_time(host['inventory'])} | {show_ratio(r)} × `detect_hw_facts()` | | |"
    )
    lines += inventory_floor_lines(host, calls_replayed, left_out, "")
    r = ratios(host["detect_hw_facts"], host["psutil"])
    lines.append(
        f"| psutil `cpu_count(logical=False)`, `cpu_count()`, `virtual_memory()` | "
        f"{show_time(host['psutil'])} | `detect_hw_facts()` is {show_ratio(r)} × psutil | "
        f"≤ {GOAL_PSUTIL} × psutil | {verdict(median(r), GOAL_PSUTIL)} |"
    )
    return lines


def inventory_floor_lines(timings: dict, calls_replayed: int, left_out: list[str], where: str) -> list[str]:
    if "inventory_floor" not in timings:
        return []
    note = f"; left out: {', '.join(sorted(set(left_out)))}" if left_out else ""
    r = ratios(timings["inventory"], timings["inventory_floor"])
    return [
        f"| {where}inventory floor ({calls_replayed} system and GPU library calls of one `kelvo.inventory()` call{note}) | "
        f"{show_time(timings['inventory_floor'])} | 1 | | |",
        f"| {where}`kelvo.inventory()` against its floor | {show_time(timings['inventory'])} | "
        f"{show_ratio(r)} × inventory floor | ≤ {GOAL_INVENTORY} × inventory floor | "
        f"{verdict(median(r), GOAL_INVENTORY)} |",
    ]


def laptop_lines(
    timings: dict, database: Path, calls_replayed: int, left_out: list[str], gpu_library: bool
) -> list[str]:
    where = "laptop: " if gpu_library else "laptop without GPU library: "
    names = [a - b for a, b in zip(timings["inventory"], timings["inventory_unnamed"], strict=True)]
    r = ratios(names, timings["detect_hw_facts"])
    library = "the GPU library stand-in" if gpu_library else "no GPU library (not found)"
    lines = [
        f"| {where}`detect_hw_facts()` (simulated hybrid laptop, {library}) | "
        f"{show_time(timings['detect_hw_facts'])} | | | |",
        f"| {where}`kelvo.inventory()` | {show_time(timings['inventory'])} | "
        f"{show_ratio(ratios(timings['inventory'], timings['detect_hw_facts']))} × `detect_hw_facts()` | | |",
        *inventory_floor_lines(timings, calls_replayed, left_out, where),
        f"| {where}`kelvo.inventory()` without a PCI id database | {show_time(timings['inventory_unnamed'])} | | | |",
        f"| {where}the two adapters' names ({database}, {database.stat().st_size:,} B): `kelvo.inventory()` "
        f"with the database less without | {show_time(names)} | {show_ratio(r)} × `detect_hw_facts()` | "
        f"≤ {GOAL_NAMES} × `detect_hw_facts()` | {verdict(median(r), GOAL_NAMES)} |",
    ]
    if "inventory_floor_unnamed" in timings:
        reads = [
            a - b for a, b in zip(timings["inventory_floor"], timings["inventory_floor_unnamed"], strict=True)
        ]
        r = ratios(timings["inventory_unnamed"], timings["inventory_floor_unnamed"])
        lines += [
            f"| {where}the database's system calls alone: the floor less the same floor without them | "
            f"{show_time(reads)} | names {show_ratio(ratios(names, reads))} × their system calls | | |",
            f"| {where}`kelvo.inventory()` without a database against its floor without one | "
            f"{show_time(timings['inventory_unnamed'])} | {show_ratio(r)} × that floor | | |",
        ]
    return lines


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=31, help="timing rounds per process (default 31)")
    parser.add_argument("--starts", type=int, default=40, help="interpreter starts per variant (default 40)")
    parser.add_argument(
        "--memory-repeats", type=int, default=5, help="children per size and kind (default 5)"
    )
    parser.add_argument("--batch-ms", type=float, default=20.0, help="length of one timed batch (default 20)")
    parser.add_argument(
        "--instructions", action="store_true", help="also count instructions per call under callgrind (slow)"
    )
    parser.add_argument("--quick", action="store_true", help="few rounds: a smoke run, not a measurement")
    parser.add_argument(
        "--parts",
        nargs="+",
        choices=PARTS,
        default=list(DEFAULT_PARTS),
        help="what to measure (default all but gpu-facts): this machine's calls, interpreter starts, the "
        "cpuinfo sizes with memory, the simulated hybrid laptop with the PCI id database, what every "
        "GPU's facts add to the inventory on the simulated laptop and GPU server",
    )
    parser.add_argument(
        "--baseline",
        default=BASELINE,
        help=f"the revision whose inventory gpu-facts compares the installed one with (default {BASELINE})",
    )
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "benchmarks", help="output folder")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.starts, args.memory_repeats, args.batch_ms = 5, 6, 2, 5.0
    args.out = args.out.resolve()  # the simulated machines mount from it, in folders of their own
    return args


def check_needs(parts: list[str]) -> None:
    """Stops with what to install when the parts lack a module or a tool they need."""
    import _kelvo  # noqa: F401  the installed module is what is measured

    for needed, part in (("psutil", "host"), ("matplotlib", "scaling")):
        if part not in parts:
            continue
        try:
            __import__(needed)
        except ImportError:
            raise SystemExit(
                f"the benchmark needs {needed}: python -m pip install psutil matplotlib"
            ) from None
    if shutil.which("cc") is None:
        raise SystemExit("the benchmark needs a C compiler as cc")


def measure_host(
    out: Path, library: Path, rounds: list[str], cpuinfo_bytes: int
) -> tuple[dict[str, object], list[str]]:
    """The calls on this machine's own /proc/cpuinfo, with the inventory's floor where strace
    can trace it: the timings and their rows."""
    extra: list[str] = []
    left_out: list[str] = []
    calls_replayed = 0
    if shutil.which("strace") is not None:
        _, inventory_library = build_floor(out, "inventory_floor")
        script, left_out = inventory_syscalls(out)
        calls_replayed = len(script.splitlines())
        (out / "inventory-floor.script").write_text(script)
        extra += ["--inventory-floor", str(inventory_library), str(out / "inventory-floor.script")]
    print("timing on this machine's own /proc/cpuinfo ...", file=sys.stderr)
    host = worker(None, library, "--psutil", *rounds, *extra)
    return {"host": host}, host_lines(host, cpuinfo_bytes, calls_replayed, left_out)


def measure_starts(count: int) -> tuple[dict[str, object], list[str]]:
    """Interpreter starts with and without the modules: the timings and their rows."""
    print("timing interpreter starts ...", file=sys.stderr)
    starts = start_times(count)
    r = ratios(starts["import"], starts["bare"])
    lines = [
        f"| `python -c 'import _kelvo'` vs `python -c pass` | {show_time(starts['import'])} vs "
        f"{show_time(starts['bare'])} | {show_ratio(r)} | ≤ {GOAL_IMPORT} | "
        f"{verdict(median(r), GOAL_IMPORT)} |"
    ]
    r = ratios(starts["import kelvo"], starts["import"])
    lines.append(
        f"| `python -c 'import kelvo'` vs `python -c 'import _kelvo'` | "
        f"{show_time(starts['import kelvo'])} vs {show_time(starts['import'])} | {show_ratio(r)} | "
        f"≤ {GOAL_IMPORT_PACKAGE} | {verdict(median(r), GOAL_IMPORT_PACKAGE)} |"
    )
    r = ratios(starts["import -S"], starts["bare -S"])
    lines.append(
        f"| the same with `-S` (no site) | {show_time(starts['import -S'])} vs "
        f"{show_time(starts['bare -S'])} | {show_ratio(r)} | | |"
    )
    return {"starts": starts}, lines


def measure_laptop(out: Path, library: Path, rounds: list[str]) -> tuple[dict[str, object], list[str]]:
    """The simulated hybrid laptop with and without the GPU library, where a PCI id
    database is installed: the timings and their rows."""
    import simulate

    database = next((Path(p) for p in simulate.PCI_IDS_PATHS if os.path.isfile(p)), None)
    if database is None:
        print(
            "the simulated laptop skipped: no PCI id database is installed (apt-get install pci.ids)",
            file=sys.stderr,
        )
        return {}, []
    results: dict[str, object] = {}
    lines: list[str] = []
    for gpu_library in (True, False):
        kind = "with" if gpu_library else "without"
        print(f"timing the simulated hybrid laptop {kind} the GPU library ...", file=sys.stderr)
        timings, calls_replayed, left_out = laptop(out, database, library, rounds, gpu_library)
        results["laptop" if gpu_library else "laptop without GPU library"] = timings
        lines += laptop_lines(timings, database, calls_replayed, left_out, gpu_library)
    return results, lines


@dataclass
class Scaling:
    """The cpuinfo texts of CPU_COUNTS CPUs, by count: the timings of the calls and the
    floor, the peak memory of the children and of the floor program, each text's size."""

    timings: dict[int, dict[str, list[float]]] = field(default_factory=dict)
    memory_kib: dict[int, dict[str, list[float]]] = field(default_factory=dict)
    floor_rss: dict[int, float] = field(default_factory=dict)
    sizes: dict[int, int] = field(default_factory=dict)


def measure_scaling(out: Path, program: Path, library: Path, rounds: list[str], repeats: int) -> Scaling:
    from simulate import cpuinfo_text

    found = Scaling()
    for count in CPU_COUNTS:
        path = out / f"cpuinfo-{count}"
        text = cpuinfo_text(*SHAPES[count])
        path.write_text(text)
        found.sizes[count] = len(text.encode())
        print(f"timing {count} CPUs ({found.sizes[count]:,} bytes) ...", file=sys.stderr)
        found.timings[count] = worker(path, library, "--only-facts", *rounds)
        found.memory_kib[count] = memory(path, repeats)
        found.floor_rss[count] = floor_peak(program, path)
    return found


def scaling_lines(found: Scaling) -> list[str]:
    lines = []
    for count, timings in found.timings.items():
        r = ratios(timings["detect_hw_facts"], timings["floor"])
        goal = f"≤ {GOAL_SCALING_1024} × floor" if count == 1024 else ""
        met = verdict(median(r), GOAL_SCALING_1024) if goal else ""
        lines.append(
            f"| {count} CPUs ({found.sizes[count] / 1024:,.0f} KiB): `detect_hw_facts()` vs floor | "
            f"{show_time(timings['detect_hw_facts'])} vs {show_time(timings['floor'])} | "
            f"{show_ratio(r)} × floor | {goal} | {met} |"
        )
    return lines


def memory_lines(found: Scaling) -> tuple[list[str], list[str]]:
    """The memory goal's row of the main table, and the table of the peaks by cpuinfo size;
    neither without measurements."""
    if not found.memory_kib:
        return [], []
    table = [
        "",
        "| cpuinfo | child with calls, KiB | same child without calls, KiB | calls add, KiB | floor program, KiB |",
        "|---|---|---|---|---|",
    ]
    for count, kib in found.memory_kib.items():
        added = median(kib["calls"]) - median(kib["import"])
        table.append(
            f"| {count} CPUs | {median(kib['calls']):,.0f} | {median(kib['import']):,.0f} | "
            f"{added:+,.0f} | {found.floor_rss[count]:,.0f} |"
        )
    above = median(found.memory_kib[4096]["calls"]) - median(found.memory_kib[2]["calls"])
    goal = (
        f"| peak memory with calls, 4096 CPUs above 2 CPUs (VmHWM, medians) | {above:+,.0f} KiB | | "
        f"≤ {GOAL_MEMORY_KIB:,.0f} KiB | {verdict(above, GOAL_MEMORY_KIB)} |"
    )
    return [goal], table


def count_instructions(out: Path, cpuinfo_bytes: int, found: Scaling) -> tuple[list[str], dict[str, float]]:
    """Instructions per call under callgrind, on this machine's cpuinfo and each measured
    size, and of one whole inventory call: the table and the counts; none without valgrind."""
    instructions: dict[str, float] = {}
    if shutil.which("valgrind") is None:
        print("instruction counts skipped: valgrind is not installed", file=sys.stderr)
        return [], instructions
    print("counting instructions under callgrind ...", file=sys.stderr)
    lines = [
        "",
        "| cpuinfo | native `detect_hw_facts()`, user-space instructions per call | per byte of cpuinfo |",
        "|---|---|---|",
    ]
    rows = [("this machine", None, cpuinfo_bytes)]
    rows += [(f"{count} CPUs", out / f"cpuinfo-{count}", found.sizes[count]) for count in found.timings]
    for label, path, size in rows:
        per_call = instructions[label] = instructions_per_call(path)
        lines.append(f"| {label} ({size:,} B) | {per_call:,.0f} | {per_call / size:.2f} |")
    per_call = instructions["inventory"] = instructions_per_call(None, inventory=True)
    lines.append(
        f"| this machine: one whole `kelvo.inventory()` call, interpreter included | {per_call:,.0f} | |"
    )
    return lines, instructions


def main() -> int:
    args = parse_arguments()
    check_needs(args.parts)
    args.out.mkdir(parents=True, exist_ok=True)
    program, library = build_floor(args.out)
    cpuinfo_bytes = len(Path("/proc/cpuinfo").read_bytes())
    rounds = ["--rounds", str(args.rounds), "--batch-ms", str(args.batch_ms)]
    if shutil.which("strace") is None:
        print(
            "the inventory floors skipped: strace is not installed (apt-get install strace)", file=sys.stderr
        )
    print(
        f"this machine: {os.cpu_count()} CPUs, /proc/cpuinfo {cpuinfo_bytes} bytes, "
        f"/sys/class/drm {'present' if Path('/sys/class/drm').exists() else 'absent'}",
        file=sys.stderr,
    )
    lines = [
        "| measurement | time per call, median [IQR] | ratio, median [IQR] | goal | verdict |",
        "|---|---|---|---|---|",
    ]
    results: dict[str, object] = {}
    measured: list[tuple[dict[str, object], list[str]]] = []
    if "host" in args.parts:
        measured.append(measure_host(args.out, library, rounds, cpuinfo_bytes))
    if "starts" in args.parts:
        measured.append(measure_starts(args.starts))
    why_not = namespaces_work()
    if why_not is not None and {"scaling", "laptop", "gpu-facts"} & set(args.parts):
        print(f"scaling, memory and the simulated machines skipped: {why_not}", file=sys.stderr)
    if "laptop" in args.parts and why_not is None:
        measured.append(measure_laptop(args.out, library, rounds))
    one_call_table: list[str] = []
    if "gpu-facts" in args.parts and why_not is None:
        gpu_facts, gpu_rows, one_call_table = measure_gpu_facts(
            args.out, args.rounds, args.batch_ms, args.baseline
        )
        measured.append((gpu_facts, gpu_rows))
    for part, rows in measured:
        results.update(part)
        lines += rows

    found = Scaling()
    if "scaling" in args.parts and why_not is None:
        found = measure_scaling(args.out, program, library, rounds, args.memory_repeats)
    lines += scaling_lines(found)
    memory_goal, memory_table = memory_lines(found)
    lines += memory_goal
    instruction_lines: list[str] = []
    instructions: dict[str, float] = {}
    if args.instructions:
        instruction_lines, instructions = count_instructions(args.out, cpuinfo_bytes, found)

    table = "\n".join(lines + memory_table + one_call_table + instruction_lines)
    print(table)
    (args.out / "results.md").write_text(table + "\n")
    results.update(
        scaling=found.timings,
        memory_kib=found.memory_kib,
        floor_peak_kib=found.floor_rss,
        cpuinfo_bytes=found.sizes,
        instructions_per_call=instructions,
    )
    (args.out / "results.json").write_text(json.dumps(results, indent=1))
    if found.timings:
        plot(found.timings, found.sizes, args.out / "scaling.png")
        print(f"\nplot: {args.out / 'scaling.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
