"""The memory this process can still take (cgroup usage and inactive file pages,
MemAvailable) and the memory installed (udev's record, the memory blocks), on simulated
machines, and how the views show them."""

from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, meminfo_text
from usable import RIG, plain, take, workstation

pytestmark = pytest.mark.native

CGROUP_V2 = {
    "mountinfo": "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n",
    "cgroup": "0::/\n",
}


# ---- the memory this process can still take ---------------------------------------------

V1_CONTAINER = (
    "640 639 0:57 /docker/4f2a /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"
    "641 639 0:58 /docker/4f2a /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
)
V2_HOST = "29 26 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n"
CG = "/sys/fs/cgroup/"

# name, mountinfo, /proc/self/cgroup, files under /sys/fs/cgroup, MemAvailable (GiB), available, source
MEMORY_CASES = [
    (
        "v2_group_usage_less_inactive_file",
        CGROUP_V2["mountinfo"],
        "0::/\n",
        {"memory.max": 8 * GIB, "memory.current": 6 * GIB, "memory.stat": f"anon 1\ninactive_file {GIB}\n"},
        40,
        3 * GIB,
        f"{CG}memory.max, {CG}memory.current, {CG}memory.stat",
    ),
    (
        "v1_group_total_inactive_file",
        V1_CONTAINER,
        "12:memory:/docker/4f2a\n5:cpu,cpuacct:/docker/4f2a\n",
        {
            "memory/memory.limit_in_bytes": 4 * GIB,
            "memory/memory.usage_in_bytes": 3 * GIB + GIB // 2,
            "memory/memory.stat": f"inactive_file 4096\ntotal_inactive_file {GIB // 2}\n",
        },
        40,
        GIB,
        f"{CG}memory/memory.limit_in_bytes, {CG}memory/memory.usage_in_bytes, {CG}memory/memory.stat",
    ),
    (
        "nested_groups_the_ancestor_has_less_room",
        V2_HOST,
        "0::/a/b\n",
        {
            "a/memory.max": 16 * GIB,
            "a/memory.current": 15 * GIB,
            "a/b/memory.max": 8 * GIB,
            "a/b/memory.current": 2 * GIB,
        },
        40,
        GIB,
        f"{CG}a/memory.max, {CG}a/memory.current",
    ),
    (
        "memavailable_below_the_groups_headroom",
        CGROUP_V2["mountinfo"],
        "0::/\n",
        {"memory.max": 8 * GIB, "memory.current": 2 * GIB},
        2,
        2 * GIB,
        "/proc/meminfo",
    ),
    ("no_group_limit", CGROUP_V2["mountinfo"], "0::/\n", {}, 40, 40 * GIB, "/proc/meminfo"),
]


@pytest.mark.parametrize(
    "name, mountinfo, cgroup, files, memavailable, available, source",
    MEMORY_CASES,
    ids=[c[0] for c in MEMORY_CASES],
)
def test_memory_available(
    machine_run, tmp_path, name, mountinfo, cgroup, files, memavailable, available, source
):
    tree = simulate.copy_tree(FIXTURE_SYS / "amd-workstation", tmp_path / "sys")
    for relative, value in files.items():
        path = tree / "fs" / "cgroup" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(value if isinstance(value, str) else f"{value}\n")
    machine = workstation(
        tree,
        proc_self={"mountinfo": mountinfo, "cgroup": cgroup},
        meminfo=meminfo_text(64 * GIB, memavailable * GIB),
    )
    found = take(machine_run, machine)
    limits = found["limits"]
    assert (limits["memory_available_bytes"], limits["memory_available_source"]) == (available, source)
    assert found["memory"]["available_bytes"] == memavailable * GIB  # the machine's alone
    assert found["memory"]["available_source"] == "/proc/meminfo"
    # The figure is no limit: the effective facts follow the limit alone.
    limit = limits["memory_bytes"]
    assert found["effective"]["facts"]["ram_bytes"] == min(64 * GIB, limit if limit is not None else 64 * GIB)


# ---- the memory installed -------------------------------------------------------------------

UDEV_RECORD = (
    "I:4180561\n"
    "E:MEMORY_ARRAY_NUM_DEVICES=4\n"
    "E:MEMORY_DEVICE_0_PRESENT=0\n"
    f"E:MEMORY_DEVICE_1_SIZE={16 * GIB}\n"
    "E:MEMORY_DEVICE_2_PRESENT=0\n"
    f"E:MEMORY_DEVICE_2_SIZE={16 * GIB}\n"
    f"E:MEMORY_DEVICE_3_SIZE={8 * GIB}\n"
    "G:systemd\n"
)


def with_memory_blocks(tmp_path: Path, online: int, offline: int, block_size: str = "8000000") -> Path:
    tree = simulate.copy_tree(FIXTURE_SYS / "amd-workstation", tmp_path / "sys")
    blocks = tree / "devices" / "system" / "memory"
    blocks.mkdir(parents=True)
    (blocks / "block_size_bytes").write_text(block_size + "\n")
    (blocks / "auto_online_blocks").write_text("online\n")
    for number in range(online + offline):
        (blocks / f"memory{number}").mkdir()
        (blocks / f"memory{number}" / "state").write_text("online\n" if number < online else "offline\n")
    return tree


# name, sys tree, udev record, installed, source, the memory line
INSTALLED_CASES = [
    (
        "udev_record_before_the_blocks",
        lambda tmp: with_memory_blocks(tmp, 4, 0),
        UDEV_RECORD,
        24 * GIB,
        "/run/udev/data/+dmi:id",
        "memory:       64.00 GiB (24.00 GiB installed)",
    ),
    (
        "blocks_online_and_offline",
        lambda tmp: with_memory_blocks(tmp, 510, 2),  # 128 MiB blocks
        None,
        64 * GIB,
        "/sys/devices/system/memory",
        "memory:       64.00 GiB (64.00 GiB installed)",
    ),
    (
        "neither",
        lambda tmp: FIXTURE_SYS / "amd-workstation",
        None,
        None,
        None,
        "memory:       64.00 GiB",
    ),
]


@pytest.mark.parametrize(
    "name, tree, record, installed, source, line", INSTALLED_CASES, ids=[c[0] for c in INSTALLED_CASES]
)
def test_installed_memory(machine_run, tmp_path, name, tree, record, installed, source, line):
    machine = workstation(tree(tmp_path), udev_record=record)
    found = take(machine_run, machine)
    assert (found["memory"]["installed_bytes"], found["memory"]["installed_source"]) == (installed, source)
    assert (found["tier"], found["reason"]) == RIG  # the rules compare the kernel's figure alone
    assert line in plain(machine_run, machine)
