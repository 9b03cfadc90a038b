"""Everything one probe of the machine saw, and how the rules used it"""

from kelvo.inventory_types import Inventory, Tier

TIERS: tuple[Tier, Tier, Tier, Tier, Tier]
# The instruction sets that ``cpu["features"]`` reports, in its order (x86's, then Arm's).
CPU_FEATURES: tuple[str, ...]
# Where the PCI id database is looked for, in the order tried.
PCI_IDS_PATHS: tuple[str, ...]
# The variables with which the compute frameworks hide GPUs, which the inventory reads.
GPU_VISIBILITY_VARIABLES: tuple[str, ...]
__version__: str

def inventory() -> Inventory:
    """Probe the machine once; return its tier, reason and facts with its available and installed memory and its CPU, every adapter seen, the GPU library's answer, the steps of the rules, what the next tier needs, this process's limits, the memory it can still take and the adapters it can open, the tier it can use within them, and every GPU."""
