"""Hardware classification of this machine, over the ``_kelvo`` native module.

``kelvo.inventory()`` probes the machine once and returns everything it saw:
the tier, the reason and the facts, every graphics adapter, the GPU library's
answer, the steps of the rules, what the next tier needs, and the tier this
process can use within its container's limits and CPU affinity (``effective``:
the one to pick a program's defaults by). ``kelvo.TIERS`` names the tiers
weakest first. ``kelvo`` (the command) prints the inventory; ``kelvo --json``
prints the same dict as JSON.
"""

from __future__ import annotations

from collections.abc import Sequence

from kelvo import _inventory

# kelvo.machine first: it says what to do when the package is imported from its
# source tree, which holds no native modules.
from kelvo.machine import (
    TIERS,
    Adapter,
    Effective,
    GpuDevice,
    GpuLibrary,
    HwFacts,
    Inventory,
    Limits,
    NextTier,
    RuleStep,
    Tier,
    inventory,
)

__all__ = [
    "TIERS",
    "Adapter",
    "Effective",
    "GpuDevice",
    "GpuLibrary",
    "HwFacts",
    "Inventory",
    "Limits",
    "NextTier",
    "RuleStep",
    "Tier",
    "__version__",
    "inventory",
    "main",
]

__version__: str = _inventory.__version__


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``kelvo`` command with ``argv`` (default: the process's arguments) and
    return its exit status. The command line is loaded here, not by ``import kelvo``."""
    from kelvo.cli import main as run_command

    return run_command(argv)
