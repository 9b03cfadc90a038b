"""Eight Python threads calling all three functions at once, on a simulated
machine whose GPU library stand-in every call loads and unloads."""

import json

import pytest
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = pytest.mark.native

THREADS, CALLS = 8, 200

HAMMER = rf"""
import json, sys, threading, _kelvo
sys.setswitchinterval(1e-6)  # hand the interpreter lock on between calls as often as it goes
start = threading.Barrier({THREADS})
seen, errors = [], []

def work():
    start.wait()
    results = set()
    try:
        for _ in range({CALLS}):
            results.add(("word", _kelvo.detect_kelvo_word()))
            results.add(("kelvo", _kelvo.detect_kelvo()))
            results.add(("facts", tuple(_kelvo.detect_hw_facts().items())))
    except BaseException as error:
        errors.append(repr(error))
    seen.append(sorted(results))

threads = [threading.Thread(target=work) for _ in range({THREADS})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({{"seen": seen, "errors": errors}}))
"""

# What one call asks of the stand-in, from loading to unloading.
ONE_CALL = [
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


def test_threads_get_one_answer_and_calls_do_not_overlap(machine_run, tmp_path):
    log = tmp_path / "nvml.log"
    machine = Machine(
        cpuinfo=cpuinfo_text(1, 8, 2),
        sys=FIXTURE_SYS / "nvidia-desktop",
        totalram=64 * GIB,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": f"{8 * GIB},{24 * GIB}", "KELVO_STANDIN_LOG": str(log)},
    )
    done = machine_run.run(machine, HAMMER)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["errors"] == []
    facts = [
        ["ram_bytes", 64 * GIB],
        ["physical_cores", 8],
        ["logical_threads", 16],
        ["gpu_kind", 3],
        ["vram_bytes", 24 * GIB],
        ["has_discrete_gpu", True],
        ["is_apple_silicon", False],
        ["is_intel_arc", False],
    ]
    expected = [["facts", facts], ["kelvo", ["Rig", "discrete GPU VRAM kelvo"]], ["word", "Rig"]]
    assert result["seen"] == [expected] * THREADS
    # Each call holds the interpreter lock from loading the library to
    # unloading it: the calls of all threads follow one another whole.
    assert log.read_text().splitlines() == ONE_CALL * (THREADS * CALLS * 3)
