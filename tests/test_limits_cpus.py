"""Which CPUs, cores and threads this process has, on simulated machines whose affinity the
test sets: the hybrid laptop under taskset-like masks and CPU quotas, and a server of two
NUMA nodes."""

import json
import re
from pathlib import Path

import pytest
import simulate
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

pytestmark = pytest.mark.native

VIEWS = r"""
import json, kelvo
from kelvo.render import render
found = kelvo.inventory()
print(json.dumps({"found": found, "text": render(found, "text"), "explain": render(found, "text", explain=True),
                  "prometheus": render(found, "prometheus")}))
"""

CGROUP_V2 = {
    "mountinfo": "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
    "cgroup": "0::/\n",
}


def views(machine_run, machine: Machine) -> dict:
    done = machine_run.run(machine, VIEWS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def laptop(tmp_path: Path, affinity: str, cpu_max: str | None = None) -> Machine:
    """The hybrid laptop: 6 P-cores of two threads (CPUs 0-11, siblings 2n and 2n + 1) and
    8 E-cores (12-19), with its core lists, its process in a v2 group."""
    tree = simulate.add_hybrid_pmus(
        simulate.copy_tree(FIXTURE_SYS / "hybrid-laptop", tmp_path / "sys"), "0-11", "12-19", "0-19"
    )
    simulate.add_core_lists(tree, simulate.hybrid_core_lists(6, 8))
    if cpu_max is not None:
        (tree / "fs" / "cgroup").mkdir(parents=True)
        (tree / "fs" / "cgroup" / "cpu.max").write_text(cpu_max)
    return Machine(
        cpuinfo=simulate.hybrid_cpuinfo_text(6, 8),
        sys=tree,
        totalram=32 * GIB,
        affinity=affinity,
        proc_self=dict(CGROUP_V2),
    )


# name, affinity, cpu.max, then what the inventory says: the affinity's list, its cores,
# the compute threads, the P-cores' and the E-cores' usable CPUs, the CPU line's end
LAPTOP_CASES = [
    (
        "two_p_core_threads_and_the_e_cores",
        "0,1,12-19",
        None,
        ("0-1,12-19", 9, 2, "0-1", "12-19"),
        "; this process: 9 cores, 10 threads (2 on P-cores, 8 on E-cores), 2 for compute",
    ),
    (
        "the_e_cores_alone",
        "12-19",
        None,
        ("12-19", 8, 8, "", "12-19"),
        "; this process: 8 cores, 8 threads (0 on P-cores, 8 on E-cores), 8 for compute",
    ),
    (
        "smt_siblings_of_one_core",
        "0,1",
        None,
        ("0-1", 1, 2, "0-1", ""),
        "; this process: 1 core, 2 threads (2 on P-cores, 0 on E-cores), 2 for compute",
    ),
    (
        "one_thread_of_each_of_two_cores",
        "0,2",
        None,
        ("0,2", 2, 2, "0,2", ""),
        "; this process: 2 cores, 2 threads (2 on P-cores, 0 on E-cores), 2 for compute",
    ),
    (
        "a_quota_of_one_and_a_half",
        "0-19",
        "150000 100000\n",
        ("0-19", 2, 1, "0-11", "12-19"),
        "; this process: 2 cores, 2 threads (12 on P-cores, 8 on E-cores), 1 for compute",
    ),
    (
        "a_quota_of_a_half",
        "0-19",
        "50000 100000\n",
        ("0-19", 1, 1, "0-11", "12-19"),
        "; this process: 1 core, 1 thread (12 on P-cores, 8 on E-cores), 1 for compute",
    ),
]


@pytest.mark.parametrize(
    "name, affinity, cpu_max, expected, cpu_line_end", LAPTOP_CASES, ids=[c[0] for c in LAPTOP_CASES]
)
def test_the_laptops_cpus_within_an_affinity_and_a_quota(
    machine_run, tmp_path, name, affinity, cpu_max, expected, cpu_line_end
):
    seen = views(machine_run, laptop(tmp_path, affinity, cpu_max))
    found = seen["found"]
    limits, kinds = found["limits"], found["cpu"]["core_kinds"]
    assert (
        limits["affinity_cpu_list"],
        limits["usable_cores"],
        limits["compute_threads"],
        kinds[0]["usable_cpu_list"],
        kinds[1]["usable_cpu_list"],
    ) == expected
    # The CPU cap counts the cores the process can use.
    assert found["effective"]["facts"]["physical_cores"] == expected[1]
    (cpu_line,) = [line for line in seen["text"].splitlines() if line.startswith("CPU:")]
    assert cpu_line == "CPU:          14 cores, 20 threads (12 on P-cores, 8 on E-cores)" + cpu_line_end
    assert f"  threads:      {expected[2]} for compute-bound work" in seen["explain"]
    samples = dict(
        re.findall(r"^(kelvo_process_(?:usable_cores|compute_threads)) (\d+)$", seen["prometheus"], re.M)
    )
    assert samples == {
        "kelvo_process_usable_cores": str(expected[1]),
        "kelvo_process_compute_threads": str(expected[2]),
    }
    kind_samples = re.findall(r'^kelvo_process_kind_cpus\{kind="(\w+)"\} (\d+)$', seen["prometheus"], re.M)
    assert kind_samples == [
        ("performance", str(kinds[0]["usable_cpus"])),
        ("efficiency", str(kinds[1]["usable_cpus"])),
    ]


def test_the_process_line_names_the_affinitys_cpus(machine_run, tmp_path):
    seen = views(machine_run, laptop(tmp_path, "0,1"))
    assert seen["text"].splitlines()[1] == "this process: User (CPU affinity 2 CPUs (0-1))"
    lowered = seen["found"]["effective"]["lowered_by"]
    assert (lowered["physical_cores"], lowered["logical_threads"]) == ("cpu-affinity", "cpu-affinity")
    assert (
        "  affinity:     2 CPUs: 0-1\n"
        "                P-cores: 2 of 12 CPUs, 0-1\n"
        "                E-cores: none of 8 CPUs\n"
        "  usable:       2 CPUs (the affinity)\n"
        "  cores:        1 core (SMT siblings counted once)\n"
        "  threads:      2 for compute-bound work (its CPUs on P-cores)\n"
    ) in seen["explain"]


def server(tmp_path: Path, affinity: str) -> Machine:
    """Two sockets of 16 cores and 32 threads each (package 0: CPUs 0-31), a NUMA node each
    with 64 GiB."""
    tree = simulate.add_numa_nodes(
        simulate.copy_tree(FIXTURE_SYS / "container", tmp_path / "sys"),
        {0: ("0-31", 64 * GIB), 1: ("32-63", 64 * GIB)},
    )
    return Machine(cpuinfo=cpuinfo_text(2, 16, 2), sys=tree, totalram=128 * GIB, affinity=affinity)


@pytest.mark.parametrize(
    "affinity, usable, cores",
    [("16-23", [(8, "16-23"), (0, "")], 4), ("24-39", [(8, "24-31"), (8, "32-39")], 8)],
    ids=["inside_one_node", "across_both"],
)
def test_a_server_of_two_nodes(machine_run, tmp_path, affinity, usable, cores):
    seen = views(machine_run, server(tmp_path, affinity))
    nodes = seen["found"]["cpu"]["numa_nodes"]
    assert nodes == [
        {
            "node": number,
            "cpus": 32,
            "cpu_list": cpus,
            "memory_bytes": 64 * GIB,
            "usable_cpus": count,
            "usable_cpu_list": cpu_list,
        }
        for number, cpus, (count, cpu_list) in zip((0, 1), ("0-31", "32-63"), usable, strict=True)
    ]
    # SMT siblings in pairs; the two packages number their cores alike.
    assert seen["found"]["limits"]["usable_cores"] == cores
    shown = [
        f"NUMA node {n}: " + (f"{c} of 32 CPUs, {cpus}" if c else "none of 32 CPUs")
        for n, (c, cpus) in enumerate(usable)
    ]
    for line in shown:
        assert f"                {line}\n" in seen["explain"]


def test_one_node_lists_none(machine_run, tmp_path):
    tree = simulate.add_numa_nodes(
        simulate.copy_tree(FIXTURE_SYS / "container", tmp_path / "sys"), {0: ("0-7", 16 * GIB)}
    )
    seen = views(machine_run, Machine(cpuinfo=cpuinfo_text(1, 4, 2), sys=tree, totalram=16 * GIB, affinity=8))
    assert seen["found"]["cpu"]["numa_nodes"] == []
    assert "NUMA node" not in seen["explain"]


def test_garbled_core_lists_leave_the_cpuinfo_ids_or_nothing(machine_run, tmp_path):
    """A core list that is empty, garbled or names a CPU that is not online tells nothing:
    the cpuinfo blocks' ids answer where there are some, else the count is unknown."""
    machine = laptop(tmp_path, "0-3")
    cpu_dir = tmp_path / "sys" / "devices" / "system" / "cpu"
    for cpu, text in ((0, "\n"), (1, "zero-one\n"), (2, "2-3,40\n")):
        (cpu_dir / f"cpu{cpu}" / "topology" / "core_cpus_list").write_text(text)
    assert views(machine_run, machine)["found"]["limits"]["usable_cores"] == 2  # the blocks' core ids 0 and 4
    arm = Machine(cpuinfo=simulate.arm_cpuinfo_text(4), sys=machine.sys, totalram=8 * GIB, affinity="0-3")
    found = views(machine_run, arm)["found"]
    assert found["limits"]["usable_cores"] is None
    assert found["limits"]["compute_threads"] == 4
