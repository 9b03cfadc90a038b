"""``kelvo.inventory()``: everything one probe of the machine saw, and how the rules used it.

The native probe (``kelvo._inventory``) is the one that ``_kelvo`` runs, with a
report of every graphics adapter, the GPU management library's answer and the
steps of the rules. This module adds the names of the adapters' makers and
models from the system's PCI id database, where one is installed.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Iterable, Sequence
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
            os.path.exists(os.path.join(_here, "_inventory" + suffix)) for suffix in EXTENSION_SUFFIXES):
        raise ImportError(
            f"kelvo was imported from its source tree ({_here}), which holds no native modules: "
            f"install the package (pip install {_root}) and run Python from another folder") from None
    raise

__all__ = [
    "PCI_IDS_PATHS", "TIERS", "Adapter", "Effective", "GpuDevice", "GpuLibrary", "HwFacts", "Inventory",
    "Limits", "NextTier", "RuleStep", "Tier", "inventory", "pci_names",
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


# Where distributions install the PCI id database (pciutils, hwdata).
PCI_IDS_PATHS = (
    "/usr/share/hwdata/pci.ids",
    "/usr/share/misc/pci.ids",
    "/usr/share/pci.ids",
    "/usr/local/share/hwdata/pci.ids",
    "/usr/local/share/pci.ids",
)

# The database is about 1.5 MB; reading stops here whatever the file holds.
_PCI_IDS_LIMIT = 16 << 20
_CHUNK = 1 << 20
# A line that begins a vendor, a class or a comment: the end of a vendor's section.
_TOP_LEVEL = re.compile(rb"^[^\t\n]", re.MULTILINE)


def inventory() -> Inventory:
    """Probe the machine once: tier, reason and facts as ``_kelvo`` gives them, every
    adapter seen (with its maker's and model's names where the PCI id database has
    them), the GPU library's answer, the steps of the rules, what the next tier needs,
    and this process's limits with the tier it can use within them (``effective``)."""
    found = _inventory.inventory()
    named = [(a, a["vendor_id"]) for a in found["adapters"]]
    wanted = [(vendor, a["device_id"]) for a, vendor in named if vendor is not None]
    if wanted:
        names = pci_names(wanted)
        for adapter, vendor in named:
            if vendor is not None:
                adapter["vendor"], adapter["device"] = names[(vendor, adapter["device_id"])]
    return found


def pci_names(ids: Iterable[tuple[int, int | None]], paths: Sequence[str] = PCI_IDS_PATHS,
              ) -> dict[tuple[int, int | None], tuple[str | None, str | None]]:
    """Vendor and device names for (vendor id, device id) pairs from the first PCI id
    database of ``paths`` that can be read; (None, None) for what it does not name.
    A missing, oversized, truncated or garbled database gives None, never an error."""
    wanted = {(vendor, device) for vendor, device in ids}
    vendors = {vendor for vendor, _ in wanted if 0 <= vendor <= 0xFFFF}
    data = _read_pci_ids(paths, vendors) if vendors else None
    names: dict[tuple[int, int | None], tuple[str | None, str | None]] = {}
    for vendor, device in wanted:
        names[(vendor, device)] = _lookup(data, vendor, device) if data is not None else (None, None)
    return names


def _header(data: bytes, vendor: int) -> re.Match[bytes] | None:
    return re.search(rb"^%04x  ([^\n]*)$" % vendor, data, re.MULTILINE)


def _read_pci_ids(paths: Sequence[str], vendors: set[int]) -> bytes | None:
    for path in paths:
        data = _read_until_found(path, vendors)
        if data is not None:
            return data
    return None


def _read_until_found(path: str, vendors: set[int]) -> bytes | None:
    """The database's text up to the end of the last wanted vendor's section (the
    file is sorted by vendor, so the rest is never read), at most _PCI_IDS_LIMIT bytes."""
    try:
        # Non-blocking and regular files only: a FIFO or a device in its place
        # must not hang or flood the call.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = b""
        while len(data) < _PCI_IDS_LIMIT:
            chunk = os.read(fd, min(_CHUNK, _PCI_IDS_LIMIT - len(data)))
            if not chunk:
                break
            data += chunk
            if all(_section_complete(data, vendor) for vendor in vendors):
                break
        return data
    except OSError:
        return None
    finally:
        os.close(fd)


def _section_complete(data: bytes, vendor: int) -> bool:
    header = _header(data, vendor)
    return header is not None and _TOP_LEVEL.search(data, header.end() + 1) is not None


def _lookup(data: bytes, vendor: int, device: int | None) -> tuple[str | None, str | None]:
    header = _header(data, vendor)
    if header is None:
        return None, None
    end = _TOP_LEVEL.search(data, header.end() + 1)
    section = data[header.end():end.start() if end else len(data)]
    device_name = None
    if device is not None and 0 <= device <= 0xFFFF:
        line = re.search(rb"^\t%04x  ([^\n]*)$" % device, section, re.MULTILINE)
        device_name = _name(line[1]) if line else None
    return _name(header[1]), device_name


def _name(raw: bytes) -> str | None:
    try:
        return raw.decode("utf-8").strip() or None
    except UnicodeDecodeError:
        return None
