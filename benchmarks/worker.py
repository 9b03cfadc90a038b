"""Timing worker of benchmarks/run.py: one process, interleaved batches.

Runs on the machine it finds (run.py starts it plainly, or in a mount
namespace with a cpuinfo file bind-mounted over /proc/cpuinfo) and prints
one JSON object: for every measurement the nanoseconds per call of each
round. Within a round every measurement runs one batch, in a shuffled
order, so that a burst of load from elsewhere hits all of them alike and
the ratios taken round by round stay fair.

    python worker.py --floor LIBFLOOR.so [--psutil] [--rounds N] [--batch-ms MS]
                     [--inventory-floor LIBINVENTORY_FLOOR.so SCRIPT [--unnamed-floor SCRIPT]]
                     [--laptop --pci-ids-folder DIR]
    python worker.py --serve SOCKET --label LABEL [--batch-ms MS] [--inventory-floor LIBRARY SCRIPT]
    python worker.py --memory {calls,import}
    python worker.py --calls N     (N calls of detect_hw_facts(), for callgrind)
    python worker.py --inventory-calls N     (N calls of kelvo.inventory(), for callgrind)

With --serve it times detect_hw_facts() and kelvo.inventory() of whichever
package its path finds (and the inventory floor, when given), one batch of
each a round, each round when the process at the Unix socket asks: that
process times several packages or machines, one worker each, round by round
in turn.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import random
import resource
import socket
import sys
import time
from collections.abc import Callable

CPUINFO = b"/proc/cpuinfo"
DRM_DIR = b"/sys/class/drm"


def python_batch(function: Callable[[], object]) -> Callable[[int], float]:
    """ns per call of `function`, over a batch of n calls (the loop included)."""

    def run(n: int) -> float:
        counter = time.perf_counter_ns
        start = counter()
        for _ in range(n):
            function()
        return (counter() - start) / n

    return run


def floor_batch(library: str) -> Callable[[int], float]:
    """ns per iteration of the C floor, timed inside the C loop."""
    floor = ctypes.CDLL(library)
    floor.floor_run.restype = ctypes.c_double
    floor.floor_run.argtypes = [ctypes.c_long, ctypes.c_char_p, ctypes.c_char_p]
    return lambda n: floor.floor_run(n, CPUINFO, DRM_DIR) / n


def inventory_floor_batch(library: str, script: str) -> Callable[[int], float]:
    """ns per replay of the inventory's system calls, timed inside the C loop."""
    floor = ctypes.CDLL(library)
    floor.inventory_floor_run.restype = ctypes.c_double
    floor.inventory_floor_run.argtypes = [ctypes.c_long, ctypes.c_char_p]
    with open(script, "rb") as file:
        text = file.read()
    if floor.inventory_floor_run(1, text) < 0:
        raise SystemExit(f"the inventory floor cannot replay {script}")
    return lambda n: floor.inventory_floor_run(n, text) / n


def without_database(folder: str, run: Callable[[int], float]) -> Callable[[int], float]:
    """The batch with an empty tmpfs mounted over the folder the database is read from
    while it runs, so that the call finds none. Renaming the file away and back would
    move its change time, and the call reads a database changed in the last two
    seconds afresh, as it does not keep its names."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    target = folder.encode()

    def batch(n: int) -> float:
        if libc.mount(b"none", target, b"tmpfs", 0, None) != 0:
            raise OSError(ctypes.get_errno(), f"mount tmpfs over {folder}")
        try:
            return run(n)
        finally:
            if libc.umount2(target, 0) != 0:
                raise OSError(ctypes.get_errno(), f"umount {folder}")

    return batch


def psutil_trio() -> Callable[[], object]:
    import psutil

    def trio() -> object:
        return (psutil.cpu_count(logical=False), psutil.cpu_count(), psutil.virtual_memory())

    return trio


def calibrate(run: Callable[[int], float], batch_ns: float) -> int:
    """A batch size whose batch takes about batch_ns."""
    run(1)  # warm: first-call costs (page faults, lazy binding) stay out
    n = 1
    while True:
        per_call = run(n)
        if per_call * n >= batch_ns / 8 or n >= 1_000_000:
            break
        n *= 4
    return max(1, min(1_000_000, int(batch_ns / max(per_call, 1.0))))


def timing(args: argparse.Namespace) -> dict[str, list[float]]:
    import _kelvo

    measurements: dict[str, Callable[[int], float]] = {
        "floor": floor_batch(args.floor),
        "detect_hw_facts": python_batch(_kelvo.detect_hw_facts),
    }
    if not args.only_facts:
        if not args.laptop:
            measurements["detect_kelvo"] = python_batch(_kelvo.detect_kelvo)
            measurements["detect_kelvo_word"] = python_batch(_kelvo.detect_kelvo_word)
        import kelvo

        measurements["inventory"] = python_batch(kelvo.inventory)
        if args.inventory_floor:
            measurements["inventory_floor"] = inventory_floor_batch(*args.inventory_floor)
            if args.unnamed_floor:
                measurements["inventory_floor_unnamed"] = inventory_floor_batch(
                    args.inventory_floor[0], args.unnamed_floor
                )
        if args.pci_ids_folder:
            measurements["inventory_unnamed"] = without_database(
                args.pci_ids_folder, python_batch(kelvo.inventory)
            )
    if args.psutil:
        measurements["psutil"] = python_batch(psutil_trio())

    batch_ns = args.batch_ms * 1e6
    sizes = {name: calibrate(run, batch_ns) for name, run in measurements.items()}
    results: dict[str, list[float]] = {name: [] for name in measurements}
    order = list(measurements)
    shuffle = random.Random(20240601)
    gc.disable()  # as timeit does: a collection is not the probe's cost
    try:
        for _ in range(args.rounds):
            shuffle.shuffle(order)
            for name in order:
                results[name].append(measurements[name](sizes[name]))
    finally:
        gc.enable()
    results["_batch"] = [float(sizes[name]) for name in measurements]
    return results


def serve(args: argparse.Namespace) -> dict[str, object]:
    """Batches of the calls, one of each a round when the socket's process writes "round";
    a JSON line of ns per call back each time, until it writes anything else."""
    import _kelvo

    import kelvo

    measurements = {
        "detect_hw_facts": python_batch(_kelvo.detect_hw_facts),
        "inventory": python_batch(kelvo.inventory),
    }
    if args.inventory_floor:
        measurements["inventory_floor"] = inventory_floor_batch(*args.inventory_floor)
    sizes = {name: calibrate(run, args.batch_ms * 1e6) for name, run in measurements.items()}
    order = list(measurements)
    shuffle = random.Random(20240601)
    rounds = 0
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(args.serve)
        channel = connection.makefile("rw")
        channel.write(json.dumps({"label": args.label, "batch": sizes}) + "\n")
        channel.flush()
        gc.disable()  # as in timing()
        try:
            while channel.readline().strip() == "round":
                shuffle.shuffle(order)
                found = {name: measurements[name](sizes[name]) for name in order}
                channel.write(json.dumps(found) + "\n")
                channel.flush()
                rounds += 1
        finally:
            gc.enable()
    return {"label": args.label, "rounds": rounds, "package": str(kelvo.__file__)}


def peak_kib() -> float:
    """This process image's peak resident set, in KiB.

    VmHWM and not ru_maxrss: ru_maxrss also keeps the peak of the image
    before exec, which for a child of a big parent is the parent's size.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1])
    return float(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def memory(kind: str) -> dict[str, float]:
    """Peak resident set of this process, in KiB, after importing (and calling)."""
    import _kelvo

    if kind == "calls":
        for _ in range(3):
            _kelvo.detect_hw_facts()
            _kelvo.detect_kelvo()
            _kelvo.detect_kelvo_word()
    return {"peak_kib": peak_kib()}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", help="the floor's shared object")
    parser.add_argument("--psutil", action="store_true", help="time psutil's three calls too")
    parser.add_argument("--only-facts", action="store_true", help="time detect_hw_facts() only")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--batch-ms", type=float, default=20.0)
    parser.add_argument(
        "--inventory-floor",
        nargs=2,
        metavar=("LIBRARY", "SCRIPT"),
        help="the inventory floor's shared object and the system calls it makes",
    )
    parser.add_argument(
        "--laptop", action="store_true", help="on the simulated laptop: the facts and the inventory only"
    )
    parser.add_argument(
        "--unnamed-floor",
        metavar="SCRIPT",
        help="also the inventory floor with this script, which reads no database",
    )
    parser.add_argument(
        "--pci-ids-folder",
        help="the folder the database is read from: also time the inventory with it hidden (root)",
    )
    parser.add_argument("--serve", metavar="SOCKET", help="time rounds when the socket's process asks")
    parser.add_argument("--label", help="the name this worker gives itself on the socket")
    parser.add_argument("--memory", choices=["calls", "import"])
    parser.add_argument("--calls", type=int, help="only call detect_hw_facts() this often")
    parser.add_argument("--inventory-calls", type=int, help="only call kelvo.inventory() this often")
    args = parser.parse_args()
    if args.inventory_calls is not None:
        import kelvo

        kelvo.inventory()  # the first call's imports and lazy binding stay out of the difference
        for _ in range(args.inventory_calls):
            kelvo.inventory()
        out: dict = {"calls": args.inventory_calls}
    elif args.calls is not None:
        import _kelvo

        for _ in range(args.calls):
            _kelvo.detect_hw_facts()
        out = {"calls": args.calls}
    elif args.serve:
        out = serve(args)
    elif args.memory:
        out = memory(args.memory)
    else:
        if not args.floor:
            parser.error("--floor is needed for timing")
        out = timing(args)
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
