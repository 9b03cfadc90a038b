"""Benchmarks of the installed _kelvo module against the floor and psutil.

    python benchmarks/run.py [--rounds N] [--instructions] [--quick] [--out DIR]

Measures, in one run:

- the floor, a C program of this folder (floor.c, compiled here with cc):
  per iteration one sysinfo(2), one full read of /proc/cpuinfo in 64 KiB
  read(2) calls, one listing of /sys/class/drm;
- detect_hw_facts(), detect_kelvo() and detect_kelvo_word() per call;
- kelvo.inventory(), the explaining probe, against detect_hw_facts() and
  against its own floor (inventory_floor.c): the system calls that one
  kelvo.inventory() call makes on this machine, traced with strace and made
  again from C, the same files opened and read and nothing parsed;
- the PCI names of a hybrid laptop's two adapters (Intel's and NVIDIA's) from
  the system's PCI id database, where one is installed;
- psutil's cpu_count(logical=False), cpu_count() and virtual_memory() together;
- `import _kelvo` against a bare interpreter start, and `import kelvo` (the
  package a program imports for its inventory) against `import _kelvo`;
- cpuinfo texts of 2, 64, 1024 and 4096 CPUs (about 1.3 KB a CPU, the
  end-to-end tests' generator) bind-mounted over /proc/cpuinfo in a mount
  namespace, module against the floor reading the same file, and the peak
  memory of a child doing the calls against the same child without them.

With --instructions it also counts, under callgrind, the user-space
instructions that one call of the native detect_hw_facts() executes on each
of those files, and those of one whole kelvo.inventory() call (the
interpreter's share included): numbers that load elsewhere on the machine
does not move (the kernel's side, reading the files, is not in them).

Timings are medians over rounds with their interquartile range; a ratio is
taken round by round between measurements that ran in the same round of the
same process (benchmarks/worker.py), then summarised the same way. Prints a
markdown table, writes it with the raw numbers (results.md, results.json)
and a plot of time per call against the CPU count (scaling.png) to DIR,
build/benchmarks by default. The scaling part needs root (unshare -m).
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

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
GOAL_PCI_NAMES_NS = 100_000.0  # a hybrid laptop's two adapters named from the real database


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
    subprocess.run(["cc", *flags, "-o", str(program), str(source)], check=True)
    subprocess.run(["cc", *flags, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return program, library


# One kelvo.inventory() call between two marks on standard error, after a first
# call that loads what a first call loads.
TRACED_CALL = (
    "import os, kelvo; kelvo.inventory(); os.write(2, b'<call>'); kelvo.inventory(); os.write(2, b'</call>')"
)
AT_SYMLINK_NOFOLLOW = 0x100  # fcntl.h's; the os module has no name for it
AT_EACCESS = 0x200  # the same


def inventory_syscalls(out: Path) -> tuple[str, list[str]]:
    """The floor's script for one kelvo.inventory() call on this machine, traced with
    strace, and the names of the system calls that the floor does not make."""
    log = out / "inventory.strace"
    subprocess.run(
        ["strace", "-f", "-qq", "-o", str(log), sys.executable, "-c", TRACED_CALL],
        check=True,
        capture_output=True,
        cwd=HERE,
    )
    return floor_script(log)


def floor_script(log: Path) -> tuple[str, list[str]]:
    """The floor's script for the traced call of an strace log, and the names of the
    system calls that the floor does not make (any besides the files' and sysinfo,
    uname and sched_getaffinity: the allocator's mmap and brk, say), which the table
    names."""
    import ast
    import re

    lines = log.read_text().splitlines()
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


def main() -> int:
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
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "benchmarks", help="output folder")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.starts, args.memory_repeats, args.batch_ms = 5, 6, 2, 5.0

    import _kelvo  # noqa: F401  the installed module is what is measured

    for needed in ("psutil", "matplotlib"):
        try:
            __import__(needed)
        except ImportError:
            raise SystemExit(
                f"the benchmark needs {needed}: python -m pip install psutil matplotlib"
            ) from None
    if shutil.which("cc") is None:
        raise SystemExit("the benchmark needs a C compiler as cc")

    args.out.mkdir(parents=True, exist_ok=True)
    program, library = build_floor(args.out)
    cpuinfo_bytes = len(Path("/proc/cpuinfo").read_bytes())
    rounds = ["--rounds", str(args.rounds), "--batch-ms", str(args.batch_ms)]
    extra: list[str] = []
    left_out: list[str] = []
    calls_replayed = 0
    if shutil.which("strace") is None:
        print(
            "the inventory floor skipped: strace is not installed (apt-get install strace)", file=sys.stderr
        )
    else:
        _, inventory_library = build_floor(args.out, "inventory_floor")
        script, left_out = inventory_syscalls(args.out)
        calls_replayed = len(script.splitlines())
        (args.out / "inventory-floor.script").write_text(script)
        extra += ["--inventory-floor", str(inventory_library), str(args.out / "inventory-floor.script")]
    from kelvo._pci_names import PCI_IDS_PATHS

    pci_ids = next((path for path in PCI_IDS_PATHS if os.path.isfile(path)), None)
    if pci_ids is None:
        print(
            "the PCI names skipped: no PCI id database is installed (apt-get install pci.ids)",
            file=sys.stderr,
        )
    else:
        extra += ["--pci-ids", pci_ids]

    print(
        f"this machine: {os.cpu_count()} CPUs, /proc/cpuinfo {cpuinfo_bytes} bytes, "
        f"/sys/class/drm {'present' if Path('/sys/class/drm').exists() else 'absent'}",
        file=sys.stderr,
    )
    print("timing on this machine's own /proc/cpuinfo ...", file=sys.stderr)
    host = worker(None, library, "--psutil", *rounds, *extra)
    print("timing interpreter starts ...", file=sys.stderr)
    starts = start_times(args.starts)

    scaling: dict[int, dict[str, list[float]]] = {}
    memory_kib: dict[int, dict[str, list[float]]] = {}
    floor_rss: dict[int, float] = {}
    sizes: dict[int, int] = {}
    why_not = namespaces_work()
    if why_not is None:
        from simulate import cpuinfo_text

        for count in CPU_COUNTS:
            path = args.out / f"cpuinfo-{count}"
            text = cpuinfo_text(*SHAPES[count])
            path.write_text(text)
            sizes[count] = len(text.encode())
            print(f"timing {count} CPUs ({sizes[count]:,} bytes) ...", file=sys.stderr)
            scaling[count] = worker(path, library, "--only-facts", *rounds)
            memory_kib[count] = memory(path, args.memory_repeats)
            floor_rss[count] = floor_peak(program, path)
    else:
        print(f"scaling and memory skipped: {why_not}", file=sys.stderr)

    lines = [
        "| measurement | time per call, median [IQR] | ratio, median [IQR] | goal | verdict |",
        "|---|---|---|---|---|",
        f"| floor (this machine, /proc/cpuinfo {cpuinfo_bytes:,} B) | {show_time(host['floor'])} | 1 | | |",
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
    if "inventory_floor" in host:
        note = f"; left out: {', '.join(sorted(set(left_out)))}" if left_out else ""
        lines.append(
            f"| inventory floor ({calls_replayed} system calls of one `kelvo.inventory()` call{note}) | "
            f"{show_time(host['inventory_floor'])} | 1 | | |"
        )
        r = ratios(host["inventory"], host["inventory_floor"])
        lines.append(
            f"| `kelvo.inventory()` against its floor | {show_time(host['inventory'])} | "
            f"{show_ratio(r)} × inventory floor | ≤ {GOAL_INVENTORY} × inventory floor | "
            f"{verdict(median(r), GOAL_INVENTORY)} |"
        )
    if "pci_names" in host:
        lines.append(
            f"| PCI names of a hybrid laptop's two adapters ({pci_ids}, "
            f"{os.path.getsize(str(pci_ids)):,} B) | {show_time(host['pci_names'])} | | "
            f"≤ {GOAL_PCI_NAMES_NS / 1e3:.0f} µs | {verdict(median(host['pci_names']), GOAL_PCI_NAMES_NS)} |"
        )
    r = ratios(host["detect_hw_facts"], host["psutil"])
    lines.append(
        f"| psutil `cpu_count(logical=False)`, `cpu_count()`, `virtual_memory()` | "
        f"{show_time(host['psutil'])} | `detect_hw_facts()` is {show_ratio(r)} × psutil | "
        f"≤ {GOAL_PSUTIL} × psutil | {verdict(median(r), GOAL_PSUTIL)} |"
    )
    r = ratios(starts["import"], starts["bare"])
    lines.append(
        f"| `python -c 'import _kelvo'` vs `python -c pass` | {show_time(starts['import'])} vs "
        f"{show_time(starts['bare'])} | {show_ratio(r)} | ≤ {GOAL_IMPORT} | "
        f"{verdict(median(r), GOAL_IMPORT)} |"
    )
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
    for count in scaling:
        r = ratios(scaling[count]["detect_hw_facts"], scaling[count]["floor"])
        goal = f"≤ {GOAL_SCALING_1024} × floor" if count == 1024 else ""
        met = verdict(median(r), GOAL_SCALING_1024) if goal else ""
        lines.append(
            f"| {count} CPUs ({sizes[count] / 1024:,.0f} KiB): `detect_hw_facts()` vs floor | "
            f"{show_time(scaling[count]['detect_hw_facts'])} vs {show_time(scaling[count]['floor'])} | "
            f"{show_ratio(r)} × floor | {goal} | {met} |"
        )

    memory_lines = []
    if memory_kib:
        memory_lines = [
            "",
            "| cpuinfo | child with calls, KiB | same child without calls, KiB | calls add, KiB | floor program, KiB |",
            "|---|---|---|---|---|",
        ]
        for count, kib in memory_kib.items():
            added = median(kib["calls"]) - median(kib["import"])
            memory_lines.append(
                f"| {count} CPUs | {median(kib['calls']):,.0f} | {median(kib['import']):,.0f} | "
                f"{added:+,.0f} | {floor_rss[count]:,.0f} |"
            )
        above = median(memory_kib[4096]["calls"]) - median(memory_kib[2]["calls"])
        lines.append(
            f"| peak memory with calls, 4096 CPUs above 2 CPUs (VmHWM, medians) | {above:+,.0f} KiB | | "
            f"≤ {GOAL_MEMORY_KIB:,.0f} KiB | {verdict(above, GOAL_MEMORY_KIB)} |"
        )

    instruction_lines = []
    instructions: dict[str, float] = {}
    if args.instructions:
        if shutil.which("valgrind") is None:
            print("instruction counts skipped: valgrind is not installed", file=sys.stderr)
        else:
            print("counting instructions under callgrind ...", file=sys.stderr)
            instruction_lines = [
                "",
                "| cpuinfo | native `detect_hw_facts()`, user-space instructions per call | per byte of cpuinfo |",
                "|---|---|---|",
            ]
            rows = [("this machine", None, cpuinfo_bytes)]
            rows += [(f"{count} CPUs", args.out / f"cpuinfo-{count}", sizes[count]) for count in scaling]
            for label, path, size in rows:
                per_call = instructions[label] = instructions_per_call(path)
                instruction_lines.append(
                    f"| {label} ({size:,} B) | {per_call:,.0f} | {per_call / size:.2f} |"
                )
            per_call = instructions["inventory"] = instructions_per_call(None, inventory=True)
            instruction_lines.append(
                f"| this machine: one whole `kelvo.inventory()` call, interpreter included | "
                f"{per_call:,.0f} | |"
            )

    table = "\n".join(lines + memory_lines + instruction_lines)
    print(table)
    (args.out / "results.md").write_text(table + "\n")
    (args.out / "results.json").write_text(
        json.dumps(
            {
                "host": host,
                "starts": starts,
                "scaling": scaling,
                "memory_kib": memory_kib,
                "floor_peak_kib": floor_rss,
                "cpuinfo_bytes": sizes,
                "instructions_per_call": instructions,
            },
            indent=1,
        )
    )
    if scaling:
        plot(scaling, sizes, args.out / "scaling.png")
        print(f"\nplot: {args.out / 'scaling.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
