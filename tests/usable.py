"""What the test modules of what this process can use share: the AMD workstation they
start from, and the inventory and the plain report taken on a simulated machine."""

import json
from pathlib import Path

import jsonschema
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

from kelvo.render.schema import schema as inventory_schema

INVENTORY = "import json, kelvo; print(json.dumps(kelvo.inventory()))"
RIG = ("Rig", "discrete GPU VRAM kelvo")


def workstation(sys_tree: Path = FIXTURE_SYS / "amd-workstation", **options) -> Machine:
    """An AMD workstation of 16 cores and 64 GiB whose card (card0, renderD128) has 32 GiB: a Rig,
    the process on every CPU."""
    settings = {"cpuinfo": cpuinfo_text(1, 16, 2), "totalram": 64 * GIB, "nprocs": 32, "affinity": 32}
    return Machine(sys=sys_tree, **{**settings, **options})


def take(machine_run, machine: Machine) -> dict:
    """kelvo.inventory() on the machine, held to the shipped schema."""
    done = machine_run.run(machine, INVENTORY)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    jsonschema.Draft202012Validator(inventory_schema()).validate(found)
    return found


def plain(machine_run, machine: Machine, *args: str) -> list[str]:
    """The lines the kelvo command writes on the machine with args."""
    done = machine_run.run(machine, f"import kelvo; kelvo.main({list(args)!r})")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()
