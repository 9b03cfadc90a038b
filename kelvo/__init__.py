"""Hardware classification of this machine, over the ``_kelvo`` native module.

``kelvo.inventory()`` probes the machine once and returns everything it saw:
the tier, the reason and the facts, every graphics adapter, the GPU library's
answer, the steps of the rules, what the next tier needs, and the tier this
process can use within its container's limits and CPU affinity. ``kelvo`` (the
command) prints it; ``kelvo --json`` prints the same dict as JSON.
"""

from kelvo.cli import main
from kelvo.machine import (Adapter, Effective, GpuDevice, GpuLibrary, HwFacts, Inventory, Limits,
                           NextTier, RuleStep, inventory)

__all__ = ["Adapter", "Effective", "GpuDevice", "GpuLibrary", "HwFacts", "Inventory", "Limits",
           "NextTier", "RuleStep", "inventory", "main"]
