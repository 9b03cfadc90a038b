"""Hardware classification of this machine, over the ``_kelvo`` native module.

``kelvo.inventory()`` probes the machine once and returns everything it saw:
the tier, the reason and the facts, the memory available and installed, the CPU
(its x86-64 level, instruction sets and kinds of cores: what a program picks its
build and threads by), every graphics adapter, the GPU library's answer, the steps
of the rules, what the next tier needs, and the tier this process can use with the
graphics adapters it can open, within its container's limits and CPU affinity (``effective``:
the one to pick a program's defaults by). ``kelvo.TIERS`` names the tiers
weakest first. ``kelvo`` (the command) prints the inventory; ``kelvo --json``
prints the same dict as JSON.

The native probe (``kelvo._inventory``) is the one that ``_kelvo`` runs, with a
report of every graphics adapter, the GPU management library's answer and the
steps of the rules; ``inventory()`` adds the names of the adapters' makers and
models from the system's PCI id database, where one is installed.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

try:
    from kelvo import _inventory
except ImportError:
    # Run from a checkout's root, the work tree's kelvo/ (which holds no native
    # module) shadows the installed package; say so, in place of the import's
    # own puzzling word of a circular import.
    import sys
    from importlib.machinery import EXTENSION_SUFFIXES
    from importlib.metadata import PackageNotFoundError, distribution

    _here = os.path.dirname(os.path.abspath(__file__))
    _root = os.path.dirname(_here)
    if os.path.isfile(os.path.join(_root, "pyproject.toml")) and not any(
        os.path.exists(os.path.join(_here, "_inventory" + suffix)) for suffix in EXTENSION_SUFFIXES
    ):
        try:
            distribution("kelvo")
            _cure = "run Python from another folder"
        except PackageNotFoundError:
            _cure = f"install the package (pip install {_root}) and run Python from another folder"
        _cause = (
            f"kelvo was imported from its source tree ({_here}), which holds no native modules "
            "and hides the installed package"
        )
        # `python -m kelvo` is the command: one line and status 1, as its other failures.
        if sys.argv[:1] == ["-m"]:
            print(f"python -m kelvo: {_cause}: {_cure}", file=sys.stderr)
            raise SystemExit(1) from None
        raise ImportError(f"{_cause}: {_cure}") from None
    raise

from kelvo.inventory_types import (
    TIERS,
    Adapter,
    AdapterAccess,
    CoreKind,
    Cpu,
    CpuFeature,
    Effective,
    Gpu,
    GpuDevice,
    GpuLibrary,
    HwFacts,
    Inventory,
    IsaLevel,
    Limits,
    LoweredBy,
    Memory,
    NextTier,
    NumaNode,
    RuleStep,
    Tier,
)

__all__ = [
    "TIERS",
    "Adapter",
    "AdapterAccess",
    "CoreKind",
    "Cpu",
    "CpuFeature",
    "Effective",
    "Gpu",
    "GpuDevice",
    "GpuLibrary",
    "HwFacts",
    "Inventory",
    "IsaLevel",
    "Limits",
    "LoweredBy",
    "Memory",
    "NextTier",
    "NumaNode",
    "RuleStep",
    "Tier",
    "__version__",
    "inventory",
    "main",
]

# The one version of the package: the command and every output format read it here.
__version__: str = _inventory.__version__


def inventory() -> Inventory:
    """Probe the machine once: tier, reason and facts as ``_kelvo`` gives them, the memory
    available and installed, the CPU, every adapter seen (with its maker's and model's names
    where the PCI id database has them, read in the same native call), the GPU library's
    answer, the steps of the rules, what the next tier needs, and this process's limits (the
    memory it can still take and the adapters it can open among them) with the tier it can
    use within them (``effective``), and every GPU with what a launcher picks its build and
    offload by (``gpus``)."""
    return _inventory.inventory()


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``kelvo`` command with ``argv`` (default: the process's arguments) and
    return its exit status. The command line is loaded here, not by ``import kelvo``."""
    from kelvo.cli import main as run_command

    return run_command(argv)
