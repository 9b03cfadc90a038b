"""``kelvo.inventory()``: everything one probe of the machine saw, and how the rules used it.

The native probe (``kelvo._inventory``) is the one that ``_kelvo`` runs, with a
report of every graphics adapter, the GPU management library's answer and the
steps of the rules, and the names of the adapters' makers and models from the
system's PCI id database, where one is installed.
"""

from __future__ import annotations

import os
from typing import Literal, TypedDict, get_args

try:
    from kelvo import _inventory
except ImportError:
    # Run from a checkout's root, the work tree's kelvo/ (which holds no native
    # module) shadows the installed package; say so, in place of the import's
    # own puzzling word of a circular import.
    from importlib.machinery import EXTENSION_SUFFIXES

    _here = os.path.dirname(os.path.abspath(__file__))
    _root = os.path.dirname(_here)
    if os.path.isfile(os.path.join(_root, "pyproject.toml")) and not any(
        os.path.exists(os.path.join(_here, "_inventory" + suffix)) for suffix in EXTENSION_SUFFIXES
    ):
        raise ImportError(
            f"kelvo was imported from its source tree ({_here}), which holds no native modules: "
            f"install the package (pip install {_root}) and run Python from another folder"
        ) from None
    raise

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
    "inventory",
]


Tier = Literal["Mini", "User", "Developer", "Workstation", "Rig"]

# The tier names weakest first, the order in which the rules rank them:
# ``TIERS.index(found["effective"]["tier"]) >= TIERS.index("Developer")``.
TIERS: tuple[Tier, ...] = get_args(Tier)


class HwFacts(TypedDict):
    """The dict that ``_kelvo.detect_hw_facts()`` returns, key by key."""

    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool


class Adapter(TypedDict):
    """One ``card<N>`` entry of /sys/class/drm, kept by the scan or not."""

    name: str
    pci_address: str | None
    vendor_id: int | None
    device_id: int | None
    vendor: str | None
    device: str | None
    discrete: bool
    vram_bytes: int
    shared_memory_bytes: int | None
    is_arc: bool
    score: int | None
    chosen: bool
    skipped: str | None


class GpuDevice(TypedDict):
    """A device index the GPU management library was asked about."""

    index: int
    total_bytes: int | None
    error: str | None


GpuLibraryStatus = Literal["not needed", "not found", "incomplete", "init failed", "ok"]


class GpuLibrary(TypedDict):
    """What the GPU management library said, if it was needed."""

    status: GpuLibraryStatus
    detail: str | None
    devices: list[GpuDevice]
    vram_bytes: int


class RuleStep(TypedDict):
    """One step of the rules: the fact and threshold it compared, its piece of the reason, the tier after it."""

    rule: str
    text: str
    tier: Tier | None
    fact: str | None
    threshold: int | None


class NextTier(TypedDict):
    """The tier above this one and each fact that stands in its way."""

    tier: Tier
    needs: list[str]


class Limits(TypedDict):
    """What this process may use: its cgroups' memory limit and CPU quota, and its affinity."""

    memory_bytes: int | None
    memory_source: str | None
    cpus: float | None
    cpus_source: str | None
    affinity_cpus: int
    usable_cpus: int


class Effective(TypedDict):
    """Tier, reason and facts for this process: the machine's, lowered to its limits."""

    tier: Tier
    reason: str
    facts: HwFacts


class Inventory(TypedDict):
    """The dict that ``kelvo.inventory()`` returns and ``kelvo --json`` prints."""

    tier: Tier
    reason: str
    facts: HwFacts
    adapters: list[Adapter]
    gpu_library: GpuLibrary
    rules: list[RuleStep]
    next_tier: NextTier | None
    kernel_release: str
    limits: Limits
    effective: Effective


def inventory() -> Inventory:
    """Probe the machine once: tier, reason and facts as ``_kelvo`` gives them, every
    adapter seen (with its maker's and model's names where the PCI id database has
    them), the GPU library's answer, the steps of the rules, what the next tier needs,
    and this process's limits with the tier it can use within them (``effective``)."""
    return _inventory.inventory()
