"""The types of what ``kelvo.inventory()`` returns and ``kelvo --json`` prints, and the tier names.

Every name here is importable from ``kelvo`` itself (``kelvo.Inventory``, ``kelvo.TIERS``).
"""

from __future__ import annotations

from typing import Literal, TypedDict, get_args

__all__ = [
    "TIERS",
    "Adapter",
    "AdapterAccess",
    "CoreKind",
    "Cpu",
    "CpuFeature",
    "Effective",
    "GpuDevice",
    "GpuLibrary",
    "HwFacts",
    "Inventory",
    "IsaLevel",
    "Limits",
    "Memory",
    "NextTier",
    "RuleStep",
    "Tier",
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


class Memory(TypedDict):
    """The machine's memory beyond the total the rules compare: what the kernel can still give,
    and what is installed."""

    available_bytes: int | None
    available_source: str | None
    installed_bytes: int | None
    installed_source: str | None


IsaLevel = Literal["x86-64-v1", "x86-64-v2", "x86-64-v3", "x86-64-v4"]

# The instruction sets reported, x86's and then Arm's, in the order ``features`` lists them.
CpuFeature = Literal[
    "avx",
    "avx2",
    "fma",
    "f16c",
    "avx512f",
    "avx512bw",
    "avx512vl",
    "avx512_vnni",
    "avx512_bf16",
    "avx512_fp16",
    "avx_vnni",
    "amx_tile",
    "amx_int8",
    "amx_bf16",
    "asimd",
    "asimddp",
    "asimdhp",
    "i8mm",
    "bf16",
    "sve",
    "sve2",
    "sme",
]


class CoreKind(TypedDict):
    """The online CPUs of one kind of core, in the kernel's cpu list form ("0-11", "5-9,15-19"),
    with the name of its Arm cores ("Cortex-X925"; None where the kernel names none)."""

    kind: Literal["performance", "efficiency"]
    cpus: int
    cpu_list: str
    model: str | None


class Cpu(TypedDict):
    """The CPU as a program picks its build and its threads by, from /proc/cpuinfo and sysfs."""

    vendor: str | None
    model: str | None
    isa_level: IsaLevel | None
    features: list[CpuFeature]
    core_kinds: list[CoreKind]
    hypervisor: bool | None
    # Why isa_level is None: no flags lines, flags below v1, a 32-bit kernel, or a kernel whose
    # machine is not x86_64.
    isa_level_absent: Literal["no-flags", "below-v1", "32-bit-kernel", "other-machine"] | None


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


class AdapterAccess(TypedDict):
    """Whether this process can use one card that the scan kept: its device node opens and no
    variable of the frameworks hides it."""

    name: str
    device_node: str | None
    usable: bool
    why: str | None


class Limits(TypedDict):
    """What this process may use: its cgroups' memory limit and CPU quota, its affinity, the
    memory it can still take and the graphics adapters it can open."""

    memory_bytes: int | None
    memory_source: str | None
    memory_available_bytes: int | None
    memory_available_source: str | None
    cpus: float | None
    cpus_source: str | None
    affinity_cpus: int
    usable_cpus: int
    usable_cpus_from: Literal["quota", "affinity"] | None
    adapters: list[AdapterAccess]


class Effective(TypedDict):
    """Tier, reason and facts for this process: the machine's with the graphics adapters it can
    use, lowered to its limits."""

    tier: Tier
    reason: str
    facts: HwFacts


class Inventory(TypedDict):
    """The dict that ``kelvo.inventory()`` returns and ``kelvo --json`` prints."""

    tier: Tier
    reason: str
    facts: HwFacts
    memory: Memory
    cpu: Cpu
    adapters: list[Adapter]
    gpu_library: GpuLibrary
    rules: list[RuleStep]
    next_tier: NextTier | None
    kernel_release: str
    limits: Limits
    effective: Effective
