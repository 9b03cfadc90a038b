"""The tier this process can use, on simulated machines: the cgroup hierarchies
of a fixture /proc/self/mountinfo and /proc/self/cgroup, limit files in a
fixture /sys, and the affinity mask set from the test."""

import json
import os
from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = [pytest.mark.native, pytest.mark.host_cpus]

RIG_CPU = cpuinfo_text(1, 16, 2)  # 16 cores, 32 threads
# The CPUs this process may run on, which the simulated machines inherit: what the affinity
# and the usable CPUs are expected to be, on a machine of one CPU as of many.
CPUS = len(os.sched_getaffinity(0))
# One core with a thread on each of those CPUs, so affinity takes nothing away (and one core
# caps the tier at User, whatever the count).
SMALL_CPU = cpuinfo_text(1, 1, CPUS)
# The Rig's cores (two threads each, numbered in pairs) that those CPUs hold; none where the
# affinity holds a CPU that its cpuinfo has no block for.
HOST_CORES = len({cpu // 2 for cpu in os.sched_getaffinity(0)}) if max(os.sched_getaffinity(0)) < 32 else None

# AFFINITY, set before it, is the CPUs the child pins itself to (none: all).
INVENTORY = r"""
import json, os, kelvo
if AFFINITY:
    os.sched_setaffinity(0, set(AFFINITY))
found = kelvo.inventory()
print(json.dumps({key: found[key] for key in ("tier", "reason", "facts", "chosen_adapter", "limits", "effective", "gpus")}))
"""

V2_CONTAINER = "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw,nsdelegate\n"
V2_HOST = (
    "22 1 259:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "26 22 0:23 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "29 26 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n"
)
# Docker on a v1 host without a cgroup namespace: each mount's root is the container's group.
V1_CONTAINER = (
    "640 639 0:57 /docker/4f2a /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"
    "641 639 0:58 /docker/4f2a /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
)
HYBRID = (
    "30 26 0:27 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
    "34 26 0:31 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
)
SPACED = "29 23 0:26 / /sys/fs/cgroup\\040jobs rw,nosuid - cgroup2 cgroup2 rw\n"


def tree(tmp_path: Path, files: dict[str, str]) -> Path:
    """The NVIDIA desktop's sysfs with cgroup files under fs/cgroup."""
    root = simulate.copy_tree(FIXTURE_SYS / "nvidia-desktop", tmp_path / "sys")
    for relative, text in files.items():
        path = root / "fs" / "cgroup" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def rig(
    sys_tree: Path, mountinfo: str, cgroup: str, cpuinfo: str = RIG_CPU, affinity: int | str | None = None
) -> Machine:
    """A Rig; affinity (None: this machine's) is what its affinity mask holds."""
    return Machine(
        cpuinfo=cpuinfo,
        sys=sys_tree,
        totalram=64 * GIB,
        nvml="full",
        nvml_env={"KELVO_STANDIN_DEVICES": str(24 * GIB)},
        proc_self={"mountinfo": mountinfo, "cgroup": cgroup},
        affinity=affinity,
    )


def take(machine_run, machine: Machine, *affinity: int) -> dict:
    done = machine_run.run(machine, f"AFFINITY = {list(affinity)!r}" + INVENTORY)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# name, mountinfo, /proc/self/cgroup, files under /sys/fs/cgroup, expected limits (a subset)
CASES = [
    (
        "v2_container_at_mount_root",
        V2_CONTAINER,
        "0::/\n",
        {"memory.max": f"{8 * GIB}\n", "cpu.max": "150000 100000\n"},
        {
            "memory_bytes": 8 * GIB,
            "memory_source": "/sys/fs/cgroup/memory.max",
            "cpus": 1.5,
            "cpus_source": "/sys/fs/cgroup/cpu.max",
            "usable_cpus": min(2, CPUS),
            "usable_cpus_from": "quota" if CPUS >= 2 else "affinity",
        },
    ),
    (
        "v2_host_limit_at_an_ancestor",
        V2_HOST,
        "0::/user.slice/app.scope\n",
        {
            "user.slice/memory.max": f"{16 * GIB}\n",
            "user.slice/app.scope/memory.max": "max\n",
            "user.slice/app.scope/cpu.max": "max 100000\n",
        },
        {
            "memory_bytes": 16 * GIB,
            "memory_source": "/sys/fs/cgroup/user.slice/memory.max",
            "cpus": None,
            "cpus_source": None,
        },
    ),
    (
        "v2_smallest_along_the_path",
        V2_HOST,
        "0::/a/b\n",
        {
            "a/memory.max": f"{4 * GIB}\n",
            "a/b/memory.max": f"{12 * GIB}\n",
            "a/cpu.max": "400000\n",
            "a/b/cpu.max": "50000 100000\n",
        },
        {
            "memory_bytes": 4 * GIB,
            "memory_source": "/sys/fs/cgroup/a/memory.max",
            "cpus": 0.5,
            "cpus_source": "/sys/fs/cgroup/a/b/cpu.max",
            "usable_cpus": min(1, CPUS),
            "usable_cpus_from": "quota",
        },
    ),
    (
        "v1_container_group_is_the_mount",
        V1_CONTAINER,
        "12:memory:/docker/4f2a\n5:cpu,cpuacct:/docker/4f2a\n1:name=systemd:/docker/4f2a\n",
        {
            "memory/memory.limit_in_bytes": f"{4 * GIB}\n",
            # v1 has no memory.high: a file of its name is not read.
            "memory/memory.high": f"{GIB}\n",
            "cpu,cpuacct/cpu.cfs_quota_us": "250000\n",
            "cpu,cpuacct/cpu.cfs_period_us": "100000\n",
        },
        {
            "memory_high_bytes": None,
            "memory_bytes": 4 * GIB,
            "memory_source": "/sys/fs/cgroup/memory/memory.limit_in_bytes",
            "cpus": 2.5,
            "cpus_source": "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us",
            "usable_cpus": min(3, CPUS),
            "usable_cpus_from": "quota" if CPUS >= 3 else "affinity",
        },
    ),
    (
        "v1_unlimited_reads_as_no_limit",
        V1_CONTAINER,
        "12:memory:/docker/4f2a\n5:cpu,cpuacct:/docker/4f2a\n",
        {
            "memory/memory.limit_in_bytes": "9223372036854771712\n",
            "cpu,cpuacct/cpu.cfs_quota_us": "-1\n",
            "cpu,cpuacct/cpu.cfs_period_us": "100000\n",
        },
        {"memory_bytes": None, "cpus": None},
    ),
    (
        "hybrid_the_smaller_counts",
        HYBRID,
        "4:memory:/job\n0::/job\n",
        {"unified/job/memory.max": f"{10 * GIB}\n", "memory/job/memory.limit_in_bytes": f"{6 * GIB}\n"},
        {"memory_bytes": 6 * GIB, "memory_source": "/sys/fs/cgroup/memory/job/memory.limit_in_bytes"},
    ),
    (
        "mount_point_with_a_space",
        SPACED,
        "0::/batch\n",
        {"../cgroup jobs/batch/memory.max": f"{20 * GIB}\n"},
        {"memory_bytes": 20 * GIB, "memory_source": "/sys/fs/cgroup jobs/batch/memory.max"},
    ),
    (
        "no_limit_files",
        V2_CONTAINER,
        "0::/\n",
        {},
        {"memory_bytes": None, "memory_source": None, "cpus": None, "usable_cpus_from": "affinity"},
    ),
    (
        "garbage_in_every_file",
        V2_HOST,
        "0::/g\n",
        {"memory.max": "lots\n", "g/memory.max": "-5\n", "cpu.max": "100000 0\n", "g/cpu.max": "x y\n"},
        {"memory_bytes": None, "cpus": None},
    ),
    (
        "v2_memory_high_below_the_limit",
        V2_CONTAINER,
        "0::/\n",
        {"memory.max": f"{16 * GIB}\n", "memory.high": f"{6 * GIB}\n"},
        {
            "memory_bytes": 16 * GIB,
            "memory_high_bytes": 6 * GIB,
            "memory_high_source": "/sys/fs/cgroup/memory.high",
            "memory_available_bytes": 6 * GIB,
            "memory_available_source": "/sys/fs/cgroup/memory.high",
        },
    ),
    (
        "v2_memory_high_above_the_limit",
        V2_CONTAINER,
        "0::/\n",
        {"memory.max": f"{4 * GIB}\n", "memory.high": f"{6 * GIB}\n"},
        {
            "memory_bytes": 4 * GIB,
            "memory_high_bytes": 6 * GIB,
            "memory_available_source": "/sys/fs/cgroup/memory.max",
        },
    ),
    (
        "v2_memory_high_without_a_limit_nested",
        V2_HOST,
        "0::/user.slice/app.scope\n",
        {
            "user.slice/memory.high": f"{12 * GIB}\n",
            "user.slice/app.scope/memory.high": f"{20 * GIB}\n",
            "user.slice/app.scope/memory.max": "max\n",
        },
        {
            "memory_bytes": None,
            "memory_high_bytes": 12 * GIB,
            "memory_high_source": "/sys/fs/cgroup/user.slice/memory.high",
        },
    ),
    (
        "v2_memory_high_max_and_garbage",
        V2_HOST,
        "0::/g\n",
        {"memory.high": "max\n", "g/memory.high": "18446744073709551615\n"},
        {"memory_high_bytes": None, "memory_high_source": None},
    ),
    (
        "group_path_leaving_the_mount",
        V2_HOST,
        "0::/../etc\n",
        {"memory.max": f"{GIB}\n"},
        {"memory_bytes": None},
    ),
]


@pytest.mark.parametrize("name, mountinfo, cgroup, files, expected", CASES, ids=[c[0] for c in CASES])
def test_limits(machine_run, tmp_path, name, mountinfo, cgroup, files, expected):
    found = take(machine_run, rig(tree(tmp_path, files), mountinfo, cgroup))
    limits = found["limits"]
    assert {key: limits[key] for key in expected} == expected
    assert found["tier"] == "Rig"  # the machine keeps its own answer
    process = found["effective"]["facts"]
    memory, high = limits["memory_bytes"], limits["memory_high_bytes"]
    assert process["ram_bytes"] == min([64 * GIB, *(limit for limit in (memory, high) if limit is not None)])
    assert limits["affinity_cpus"] == CPUS
    assert limits["usable_cpus"] == min([CPUS, *([-(-limits["cpus"] // 1)] if limits["cpus"] else [])])
    # The machine's 32 threads, lowered to the usable CPUs (on a machine of more, not raised).
    assert process["logical_threads"] == min(32, limits["usable_cpus"])
    # The quota sets a count when its rounded value is at most the affinity's.
    quota = limits["cpus"]
    affinity = limits["affinity_cpus"]
    rounded = -(-quota // 1) if quota is not None else None
    by_quota = rounded is not None and (affinity <= 0 or rounded <= affinity)
    assert limits["usable_cpus_from"] == ("quota" if by_quota else "affinity" if affinity > 0 else None)
    # The cores those CPUs hold, SMT siblings once, at most the rounded quota.
    cores = HOST_CORES if rounded is None or HOST_CORES is None else min(HOST_CORES, rounded)
    assert limits["usable_cores"] == cores
    assert process["physical_cores"] == min(16, cores if cores is not None else limits["usable_cpus"])
    cores_by_quota = by_quota if HOST_CORES is None else rounded is not None and rounded <= HOST_CORES
    # Each count lowered names the limit that lowered it; the card is the machine's.
    lowered = found["effective"]["lowered_by"]
    assert lowered == {
        "ram_bytes": None
        if process["ram_bytes"] == 64 * GIB
        else "memory-high"
        if high is not None and (memory is None or high < memory)
        else "memory-limit",
        "logical_threads": ("cpu-quota" if by_quota else "cpu-affinity")
        if process["logical_threads"] < 32
        else None,
        "physical_cores": ("cpu-quota" if cores_by_quota else "cpu-affinity")
        if process["physical_cores"] < 16
        else None,
        "gpu": None,
    }
    assert {
        k: v for k, v in process.items() if k not in ("ram_bytes", "physical_cores", "logical_threads")
    } == {
        k: v for k, v in found["facts"].items() if k not in ("ram_bytes", "physical_cores", "logical_threads")
    }


@pytest.mark.parametrize(
    "limit, tier, reason",
    [
        (7 * GIB, "Mini", "RAM < ~7.5GB"),
        (int(23.9 * GIB), "User", "discrete GPU VRAM kelvo; RAM cap applied"),
        (24 * GIB, "Developer", "discrete GPU VRAM kelvo; RAM cap applied"),
    ],
    ids=["7_gib", "23_9_gib", "24_gib"],
)
def test_effective_tier_at_the_memory_thresholds(machine_run, tmp_path, limit, tier, reason):
    # Past the RAM gate the CPU decides too: the affinity lowers the simulated
    # sixteen cores to the cores of this machine's CPUs, which may cap them below six.
    found = take(machine_run, rig(tree(tmp_path, {"memory.max": f"{limit}\n"}), V2_CONTAINER, "0::/\n"))
    effective = found["effective"]
    if effective["facts"]["physical_cores"] >= 6 or tier == "Mini":
        assert (effective["tier"], effective["reason"]) == (tier, reason)
    else:
        assert (effective["tier"], effective["reason"]) == ("User", reason + "; CPU cap applied")


def test_no_limit_and_every_cpu_gives_the_machines_answer(machine_run, tmp_path):
    # One core of two threads and an affinity of both: whatever the host has, nothing is lowered.
    two_threads = cpuinfo_text(1, 1, 2)
    found = take(machine_run, rig(tree(tmp_path, {}), V2_CONTAINER, "0::/\n", two_threads, affinity=2))
    assert found["limits"]["affinity_cpus"] == 2
    machine_gpu = next(
        (i for i, gpu in enumerate(found["gpus"]) if gpu["card"] == found["chosen_adapter"]), None
    )
    assert found["effective"] == {
        **{key: found[key] for key in ("tier", "reason", "facts", "chosen_adapter")},
        "lowered_by": {"ram_bytes": None, "logical_threads": None, "physical_cores": None, "gpu": None},
        "chosen_gpu": machine_gpu if found["chosen_adapter"] is not None else None,
    }


# CPUs in the simulated machine's affinity mask. The probe's first mask holds 1024
# CPUs; the kernel refuses a mask smaller than its CPU count, so past that the
# probe must ask again with a larger one.
@pytest.mark.parametrize("cpus", [1, 32, 1024, 1025, 5000], ids=lambda cpus: f"{cpus}_cpus")
def test_an_affinity_of_any_size_is_counted(machine_run, tmp_path, cpus):
    found = take(machine_run, rig(tree(tmp_path, {}), V2_CONTAINER, "0::/\n", affinity=cpus))
    assert (found["limits"]["affinity_cpus"], found["limits"]["usable_cpus"]) == (cpus, cpus)
    assert found["effective"]["facts"]["logical_threads"] == min(32, cpus)
    assert found["effective"]["facts"]["physical_cores"] == min(16, cpus)


def test_an_affinity_of_one_cpu(machine_run, tmp_path):
    machine = rig(tree(tmp_path, {"cpu.max": "400000 100000\n"}), V2_CONTAINER, "0::/\n")
    found = take(machine_run, machine, min(os.sched_getaffinity(0)))
    limits = found["limits"]
    assert (limits["affinity_cpus"], limits["cpus"], limits["usable_cpus"]) == (1, 4.0, 1)
    assert limits["usable_cpus_from"] == "affinity"
    assert found["effective"]["facts"]["physical_cores"] == 1
    assert found["effective"]["reason"] == "discrete GPU VRAM kelvo; CPU cap applied"


def test_the_command_names_the_limit_that_lowered_the_tier(machine_run, tmp_path):
    machine = rig(tree(tmp_path, {"memory.max": f"{8 * GIB}\n"}), V2_CONTAINER, "0::/\n", SMALL_CPU)
    plain = machine_run.run(machine, "import kelvo; kelvo.main([])")
    assert plain.returncode == 0, plain.stderr
    first, second = plain.stdout.splitlines()[:2]
    assert first.startswith("User: ")  # one core caps the machine too
    # The machine's tier is User already, but the limit lowers the memory: the line says so.
    assert second == "this process: User (memory limit 8.00 GiB)"

    big = rig(tree(tmp_path / "big", {"memory.max": f"{7 * GIB}\n"}), V2_CONTAINER, "0::/\n", SMALL_CPU)
    plain = machine_run.run(big, "import kelvo; kelvo.main([])")
    assert plain.stdout.splitlines()[1] == "this process: Mini (memory limit 7.00 GiB)"
    explain = machine_run.run(big, "import kelvo; kelvo.main(['--explain'])").stdout
    assert explain.splitlines()[1] == "this process: Mini (memory limit 7.00 GiB)"
    assert "  memory limit: 7.00 GiB (from /sys/fs/cgroup/memory.max)" in explain
    assert "  tier for this process: Mini: RAM < ~7.5GB" in explain
    dumped = json.loads(machine_run.run(big, "import kelvo; kelvo.main(['--json'])").stdout)
    assert dumped["limits"]["memory_bytes"] == 7 * GIB
    assert dumped["effective"]["tier"] == "Mini"


# name, files under /sys/fs/cgroup, the affinity (the Rig's cores are CPUs 2n and 2n + 1),
# the line under the machine's tier (a Rig)
PROCESS_LINES = [
    ("quota_below_affinity", {"cpu.max": "100000 100000\n"}, "0,2", "this process: User (CPU quota 1 CPU)"),
    (
        "quota_equal_to_affinity",
        {"cpu.max": "200000 100000\n"},
        "0,2",
        "this process: User (CPU quota 2 CPUs)",
    ),
    (
        "quota_rounded_up_to_affinity",
        {"cpu.max": "150000 100000\n"},
        "0,2",
        "this process: User (CPU quota 1.5 CPUs)",
    ),
    (
        "affinity_below_quota",
        {"cpu.max": "400000 100000\n"},
        "0",
        "this process: User (CPU affinity 1 CPU (0))",
    ),
    (
        "memory_and_quota",
        {"memory.max": f"{7 * GIB}\n", "cpu.max": "200000 100000\n"},
        "0,2",
        "this process: Mini (memory limit 7.00 GiB, CPU quota 2 CPUs)",
    ),
    # Two SMT siblings are one core: the quota lowers the threads, the affinity the cores.
    (
        "quota_and_the_siblings_of_one_core",
        {"cpu.max": "200000 100000\n"},
        "0-1",
        "this process: User (CPU quota 2 CPUs, CPU affinity 2 CPUs (0-1))",
    ),
    (
        "quota_rounded_up_to_one_cpu",
        {"cpu.max": "50000 100000\n"},
        "0",
        "this process: User (CPU quota 0.5 CPUs)",
    ),
    (
        "memory_high_below_the_limit",
        {"memory.max": f"{16 * GIB}\n", "memory.high": f"{6 * GIB}\n"},
        "0-31",
        "this process: Mini (memory.high 6.00 GiB)",
    ),
    (
        "memory_high_above_the_limit",
        {"memory.max": f"{7 * GIB}\n", "memory.high": f"{12 * GIB}\n"},
        "0-31",
        "this process: Mini (memory limit 7.00 GiB)",
    ),
]


@pytest.mark.parametrize("name, files, affinity, line", PROCESS_LINES, ids=[c[0] for c in PROCESS_LINES])
def test_the_process_line_names_the_limit_that_lowered_the_facts(
    machine_run, tmp_path, name, files, affinity, line
):
    machine = rig(tree(tmp_path, files), V2_CONTAINER, "0::/\n", affinity=affinity)
    done = machine_run.run(machine, "import kelvo; kelvo.main([])")
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()[:2]
    assert first == "Rig: discrete GPU VRAM kelvo"
    assert second == line
