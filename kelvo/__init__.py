"""Hardware classification of this machine, over the ``_kelvo`` native module.

``kelvo.inventory()`` probes the machine once and returns everything it saw:
the tier, the reason and the facts, every graphics adapter, the GPU library's
answer, the steps of the rules and what the next tier needs. ``kelvo`` (the
command) prints it; ``kelvo --json`` prints the same dict as JSON.
"""

from kelvo.cli import main
from kelvo.machine import (Adapter, GpuDevice, GpuLibrary, HwFacts, Inventory, NextTier, RuleStep,
                           inventory)

__all__ = ["Adapter", "GpuDevice", "GpuLibrary", "HwFacts", "Inventory", "NextTier", "RuleStep",
           "inventory", "main"]
