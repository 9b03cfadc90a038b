"""The types of what ``kelvo.inventory()`` returns and ``kelvo --json`` prints, and the tier names.

Every name here is importable from ``kelvo`` itself (``kelvo.Inventory``, ``kelvo.TIERS``).

They are also the one description of the inventory's shape: kelvo/inventory.schema.json, the
JSON Schema of ``kelvo --json``, is written from them by tools/schema.py. The first paragraph
of a TypedDict's docstring describes its object there, a str in a key's ``Annotated`` describes
the key, and a ``Schema`` holds the value to what its Python type cannot say (a least value).
"""

from __future__ import annotations

from typing import Annotated, Literal, TypedDict, get_args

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
]


class Schema:
    """``Annotated`` metadata for the JSON Schema: keywords that hold a value to more than its
    Python type says (``Schema(minimum=0)``), in the order the schema writes them."""

    __slots__ = ("keywords",)

    def __init__(self, **keywords: int | tuple[int, ...]) -> None:
        self.keywords = keywords

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Schema) and other.keywords == self.keywords

    def __hash__(self) -> int:
        return hash(tuple(self.keywords.items()))

    def __repr__(self) -> str:
        return f"Schema({', '.join(f'{key}={value!r}' for key, value in self.keywords.items())})"


Tier = Literal["Mini", "User", "Developer", "Workstation", "Rig"]

# The tier names weakest first, the order in which the rules rank them:
# ``TIERS.index(found["effective"]["tier"]) >= TIERS.index("Developer")``.
TIERS: tuple[Tier, ...] = get_args(Tier)

# A byte count, or another number the native side keeps unsigned in 64 bits (a PCI id).
U64 = Annotated[int, Schema(minimum=0, maximum=2**64 - 1)]


class HwFacts(TypedDict):
    """The facts the rules use.

    The dict that ``_kelvo.detect_hw_facts()`` returns, key by key."""

    ram_bytes: Annotated[U64, "Main memory as sysinfo(2) reports it; 0 when it fails."]
    physical_cores: Annotated[
        int, Schema(minimum=0), "Physical cores; 0 when /proc/cpuinfo gives no core ids."
    ]
    logical_threads: Annotated[int, Schema(minimum=0), "Logical CPUs (hardware threads)."]
    gpu_kind: Annotated[int, Schema(enum=(0, 1, 2, 3)), "0 none, 1 integrated, 2 unified, 3 discrete."]
    vram_bytes: Annotated[
        U64, "Dedicated video memory of the adapter the tier uses; 0 without one or when unknown."
    ]
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool


class Memory(TypedDict):
    """The machine's memory beyond the total the rules compare (facts.ram_bytes, what the kernel
    manages, 0.5 to 1.5 GiB below what is installed).

    What the kernel can still give, and what is installed."""

    available_bytes: Annotated[
        U64 | None,
        "What the kernel can still give without swapping: MemAvailable of /proc/meminfo; null without it.",
    ]
    available_source: Annotated[str | None, "The file it came from."]
    installed_bytes: Annotated[
        U64 | None,
        "The memory installed: the memory devices udev recorded from the SMBIOS tables, else the "
        "memory blocks of /sys/devices/system/memory, online and offline; null when neither tells.",
    ]
    installed_source: Annotated[str | None, "/run/udev/data/+dmi:id or /sys/devices/system/memory."]


IsaLevel = Literal["x86-64-v1", "x86-64-v2", "x86-64-v3", "x86-64-v4"]

# The instruction sets reported, x86's and then Arm's, in the order ``features`` lists them:
# the native table (``kelvo._inventory.CPU_FEATURES``), which the tests hold this to.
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
    """The online CPUs of one kind: an Intel hybrid's P-cores (performance) and E-cores
    (efficiency), or an Arm machine's cores grouped by CPU part and ranked by their highest
    cpu_capacity.

    Its CPUs in the kernel's cpu list form ("0-11", "5-9,15-19"), with the name of its Arm cores
    ("Cortex-X925"; None where the kernel names none)."""

    kind: Literal["performance", "efficiency"]
    cpus: Annotated[int, Schema(minimum=1), "How many logical CPUs."]
    cpu_list: Annotated[
        str, 'Those CPUs as the kernel writes a cpu list: ascending ranges joined by commas, "5-9,15-19".'
    ]
    model: Annotated[
        str | None,
        'The name of the kind\'s Arm cores from their CPU implementer and CPU part ("Cortex-X925"), '
        'the strongest part first where there are several ("Cortex-A715, Cortex-A510"); null where '
        "a part is not known or the kernel names no core (an Intel hybrid's kinds).",
    ]
    usable_cpus: Annotated[
        int,
        Schema(minimum=0),
        "How many of them this process may run on (its CPU affinity); 0 where none, or where the "
        "affinity cannot be read.",
    ]
    usable_cpu_list: Annotated[str, 'Those CPUs in the same form; "" where none.']


class NumaNode(TypedDict):
    """A NUMA node with CPUs (/sys/devices/system/node/node<N>), as a launcher pins a worker to each.

    Its CPUs, its memory, and those of its CPUs this process may run on."""

    node: Annotated[int, Schema(minimum=0), "The node's number, N of node<N>."]
    cpus: Annotated[int, Schema(minimum=1), "How many logical CPUs it has (its cpulist)."]
    cpu_list: Annotated[str, 'Those CPUs as the kernel writes a cpu list, "0-15,32-47".']
    memory_bytes: Annotated[
        U64 | None, "The node's memory: the MemTotal line of its meminfo, in bytes; null when unreadable."
    ]
    usable_cpus: Annotated[
        int,
        Schema(minimum=0),
        "How many of its CPUs this process may run on (its CPU affinity); 0 where none, or where the "
        "affinity cannot be read.",
    ]
    usable_cpu_list: Annotated[str, 'Those CPUs in the same form; "" where none.']


class Cpu(TypedDict):
    """The CPU as a program picks its build and its threads by: from the same read of
    /proc/cpuinfo as the core count, and the kernel's sysfs."""

    vendor: Annotated[
        str | None,
        'The first processor\'s vendor_id ("GenuineIntel", "AuthenticAMD"), else its Arm CPU '
        'implementer by name ("ARM", "NVIDIA", "Ampere") or as written; null when the text names none.',
    ]
    model: Annotated[
        str | None,
        "The first processor's model name, trimmed; without one (as on 64-bit Arm), the name of the "
        'strongest Arm cores from their CPU implementer and CPU part ("Cortex-A72", "Neoverse-N1"): '
        "of the one part, else of the parts whose fastest core has the top cpu_capacity; null where "
        "no name is known or nothing ranks the parts.",
    ]
    isa_level: Annotated[
        IsaLevel | None,
        "The highest x86-64 psABI level whose flags every processor's flags line shows, each level "
        "including those below; null below x86-64-v1, without flags lines (Arm), and where no x86-64 "
        "program runs: on a 32-bit x86 kernel (whose cpuinfo has fdiv_bug lines) or a kernel whose "
        "uname(2) machine is not x86_64 (isa_level_absent says which).",
    ]
    features: Annotated[
        list[CpuFeature],
        "The instruction sets of this list that every processor shows, in its order: x86's from the "
        "flags lines, Arm's from the Features lines. The kernel's words: what it enabled, not only "
        "what the processor has.",
    ]
    core_kinds: Annotated[
        list[CoreKind],
        "The online CPUs by kind of core, the strongest first; empty on a machine of one kind or "
        "where the kernel says nothing.",
    ]
    hypervisor: Annotated[
        bool | None,
        "Whether the first flags line holds the x86 hypervisor flag (a virtual machine); null "
        "without flags lines.",
    ]
    isa_level_absent: Annotated[
        Literal["no-flags", "below-v1", "32-bit-kernel", "other-machine"] | None,
        "Why isa_level is null: no flags lines (not x86), flags short of x86-64-v1, a 32-bit x86 "
        "kernel (its fdiv_bug lines), or a kernel whose uname(2) machine is not x86_64; null where "
        "there is a level.",
    ]
    numa_nodes: Annotated[
        list[NumaNode],
        "The NUMA nodes that have CPUs, by number; empty on a machine of one node (or a kernel "
        "without NUMA).",
    ]


class Adapter(TypedDict):
    """One card<N> entry of /sys/class/drm, kept by the scan or not."""

    name: Annotated[str, "The entry's name, such as card0."]
    pci_address: Annotated[
        str | None, "The PCI function, such as 0000:01:00.0; null when the device link names none."
    ]
    vendor_id: Annotated[
        U64 | None, "The PCI vendor id; null when the vendor file is missing or holds no number."
    ]
    device_id: Annotated[U64 | None, "The PCI device id, when the device file holds one."]
    vendor: Annotated[str | None, "The vendor's name from the PCI id database; null without one."]
    device: Annotated[str | None, "The device's name from the PCI id database; null without one."]
    discrete: bool
    vram_bytes: U64
    shared_memory_bytes: Annotated[
        U64 | None,
        "The system memory the driver lets the adapter use (amdgpu's GTT); never used by the rules.",
    ]
    is_arc: bool
    score: Annotated[int | None, "The ranking the choice used; null for a skipped entry."]
    chosen: Annotated[bool, "Whether this is the adapter the tier uses."]
    skipped: Annotated[str | None, "Why the scan left the entry out; null when it kept it."]


class GpuDevice(TypedDict):
    """A device index the GPU management library was asked about."""

    index: Annotated[int, Schema(minimum=0)]
    total_bytes: Annotated[U64 | None, "Its video memory; null when a call failed."]
    error: Annotated[str | None, "The call that failed, and how."]


GpuLibraryStatus = Literal["not needed", "not found", "incomplete", "init failed", "ok"]

GpuLibraryOutcome = Literal[
    "not-needed",
    "not-found",
    "incomplete",
    "init-failed",
    "count-failed",
    "no-devices",
    "too-many-devices",
    "devices",
]


class GpuLibrary(TypedDict):
    """What the NVIDIA management library said, if it was needed."""

    status: Annotated[
        GpuLibraryStatus,
        '"not needed": no NVIDIA adapter, so it was not loaded; "incomplete": a function is missing.',
    ]
    outcome: Annotated[
        GpuLibraryOutcome,
        "How far it got: the status before it started (not-needed, not-found, incomplete, "
        "init-failed), then what its device count said: count-failed (the call failed), no-devices "
        "(it counted none), too-many-devices (only the first 4096 were asked about) or devices (each "
        "was asked about).",
    ]
    detail: Annotated[
        str | None, 'The loader\'s message, the missing functions, a return code, or "no devices".'
    ]
    devices: list[GpuDevice]
    vram_bytes: Annotated[U64, "The video memory given to the NVIDIA adapters."]


class RuleStep(TypedDict):
    """One step of the rules.

    The fact and threshold it compared, its piece of the reason, the tier after it."""

    rule: Annotated[str, '"ram gate", "graphics", "arc", "ram cap", "cpu cap" or "floor".']
    text: Annotated[str, "Its piece of the reason; empty when it adds none."]
    tier: Annotated[Tier | None, "The tier after the step; null while undecided."]
    fact: Annotated[str | None, "The key of facts the step compared."]
    threshold: Annotated[int | None, "The threshold it compared the fact with."]
    passed: Annotated[
        bool | None, "Whether the fact reached the threshold (is at least it); null where none was compared."
    ]


class NextTier(TypedDict):
    """The tier above this one and each fact that stands in its way."""

    tier: Tier
    needs: Annotated[list[str], "Each fact in the way and how far it is."]


UnusableWhy = Literal[
    "missing",
    "device-cgroup",
    "permission",
    "no-driver",
    "not-device-node",
    "hidden-by-variable",
    "other",
]


class AdapterAccess(TypedDict):
    """Whether this process can use one card: its device node opens and no variable of the
    frameworks hides it.

    One entry for each card that the scan kept."""

    name: Annotated[str, "The card, such as card0."]
    device_node: Annotated[
        str | None,
        "The node checked: the render node sysfs lists (/dev/dri/renderD128), or /dev/nvidia<minor> "
        "where NVIDIA's driver lists the card; null when the card lists no render node.",
    ]
    usable: Annotated[
        bool,
        "False only on evidence: the node did not open, or a variable hides every GPU of the card's vendor.",
    ]
    why: Annotated[str | None, "What made it unusable; null when usable."]
    why_code: Annotated[
        UnusableWhy | None,
        "The same as a code: the node missing from this process's /dev, denied by the device cgroup, "
        "refused by its permission bits, without a driver behind it, not a device node, hidden by a "
        "variable of the frameworks, or another failure (why gives the system's message); null when usable.",
    ]
    node_group: Annotated[
        str | None,
        "The device node's group, by name or else by number, where its permission bits refused it; "
        "null otherwise or when unknown.",
    ]
    variable: Annotated[
        str | None, "The variable that hides the card (CUDA_VISIBLE_DEVICES, ...); null when none does."
    ]
    variable_value: Annotated[
        str | None, "That variable's value, whole; null when no variable hides the card."
    ]


class Limits(TypedDict):
    """What this process may use: its cgroups' memory limit and CPU quota, its affinity, the
    memory it can still take and the graphics adapters it can open."""

    memory_bytes: Annotated[
        U64 | None,
        "The smallest memory limit (v2's memory.max, v1's memory.limit_in_bytes) from the process's "
        "group up; null without one.",
    ]
    memory_source: Annotated[str | None, "The file the memory limit came from."]
    memory_available_bytes: Annotated[
        U64 | None,
        "The memory this process can still take: the least of MemAvailable and, for every group with "
        "a memory limit, the lower of its memory.max and memory.high less the group's usage plus its "
        "inactive file pages; null when neither is known.",
    ]
    memory_available_source: Annotated[str | None, 'The files read for that figure, joined by ", ".']
    cpus: Annotated[
        float | None,
        Schema(minimum=0),
        "The CPU quota as a number of CPUs, possibly fractional; null without one.",
    ]
    cpus_source: Annotated[str | None, "The file the CPU quota came from."]
    affinity_cpus: Annotated[int, Schema(minimum=0), "The CPUs of the process's affinity mask."]
    usable_cpus: Annotated[int, Schema(minimum=0), "The affinity count, lowered to the quota rounded up."]
    usable_cpus_from: Annotated[
        Literal["quota", "affinity"] | None,
        'Which limit set usable_cpus: "quota" (the CPU quota rounded up), "affinity" (the CPU '
        "affinity), or null when neither is known.",
    ]
    adapters: Annotated[
        list[AdapterAccess], "Each card the scan kept, by card number: whether this process can use it."
    ]
    affinity_cpu_list: Annotated[
        str | None,
        'The CPUs of the affinity mask as the kernel writes a cpu list ("0-3,8-11"), what taskset -c '
        "and os.sched_setaffinity take; null when the mask cannot be read.",
    ]
    usable_cores: Annotated[
        int | None,
        Schema(minimum=1),
        "The physical cores among the affinity's CPUs, SMT siblings counted once (each CPU's "
        "topology/core_cpus_list, else thread_siblings_list, else /proc/cpuinfo's physical id and "
        "core id), at most the CPU quota rounded up; null when nothing tells.",
    ]
    compute_threads: Annotated[
        int | None,
        Schema(minimum=1),
        "The thread count for compute-bound work: the affinity's CPUs of the strongest kind of core "
        "among those it holds (all its CPUs on a machine of one kind), at most the CPU quota rounded "
        "down, at least 1; null when neither the affinity nor a quota is known.",
    ]
    memory_high_bytes: Annotated[
        U64 | None,
        "The smallest cgroup v2 memory.high from the process's group up: above it the kernel "
        'throttles the group and reclaims hard; null when every one is "max", and on cgroup v1.',
    ]
    memory_high_source: Annotated[str | None, "The file memory.high came from."]


LoweringLimit = Literal["memory-limit", "memory-high", "cpu-quota", "cpu-affinity", "adapter-access"]


class LoweredBy(TypedDict):
    """What lowered each fact of this process below the machine's; null for a fact it has as the
    machine has it.

    A count by the limit it was lowered to (the CPU counts by the limit usable_cpus came from),
    the graphics facts by the adapters the process cannot use."""

    ram_bytes: Annotated[
        LoweringLimit | None,
        '"memory-limit", the cgroups\' memory limit, or "memory-high", their memory.high where it is '
        "below the limit.",
    ]
    logical_threads: Annotated[
        LoweringLimit | None, '"cpu-quota" (the CPU quota rounded up) or "cpu-affinity".'
    ]
    physical_cores: Annotated[
        LoweringLimit | None,
        '"cpu-quota" (the CPU quota rounded up) or "cpu-affinity" (the cores its CPUs hold, '
        "limits.usable_cores where known).",
    ]
    gpu: Annotated[
        LoweringLimit | None,
        '"adapter-access": a card this process cannot use changed gpu_kind, vram_bytes, '
        "has_discrete_gpu or is_intel_arc.",
    ]


class Effective(TypedDict):
    """Tier, reason and facts for this process: the machine's with the graphics adapters it can
    use, lowered to its limits."""

    tier: Tier
    reason: str
    facts: HwFacts
    chosen_adapter: Annotated[
        str | None,
        "The card whose facts this process's answer holds: the choice over the cards it can use; "
        "null when it can use none.",
    ]
    lowered_by: LoweredBy
    chosen_gpu: Annotated[
        int | None,
        Schema(minimum=0),
        "The place in gpus of the GPU whose facts this process's answer holds: the same choice over "
        "every GPU it can use, those outside /sys/class/drm included; null when it can use none.",
    ]


GpuSource = Literal["drm", "nvidia driver", "gpu library"]


class Gpu(TypedDict):
    """One GPU, wherever the kernel or the GPU library shows it: a card of /sys/class/drm, a GPU
    that NVIDIA's driver lists in /proc/driver/nvidia/gpus without a DRM card (nvidia.ko without
    nvidia-drm), or a device of the GPU library that matches no PCI function (WSL 2's /dev/dxg).

    What a program that loads a model asks of it: how much memory it has free, which build of
    its kernels it needs (compute_capability, gfx_target), and whether this process may use it;
    null where a fact is unknown."""

    card: Annotated[str | None, 'The card of /sys/class/drm ("card1"); null when the DRM class lists none.']
    pci_address: Annotated[
        str | None,
        "The PCI function in the kernel's form, \"0000:01:00.0\"; from the card's device link, NVIDIA's "
        "driver listing or the GPU library's bus id; null when none names it.",
    ]
    vendor_id: Annotated[
        U64 | None,
        "The PCI vendor id: the function's vendor file, or the GPU library's pciDeviceId for a device "
        "of the library alone.",
    ]
    device_id: Annotated[U64 | None, "The PCI device id, from the same place."]
    name: Annotated[
        str | None,
        "The GPU library's name (\"NVIDIA GeForce RTX 4090\"), else the PCI id database's device name.",
    ]
    discrete: Annotated[bool, "As the scan decides; a GPU outside the DRM class is NVIDIA's, discrete."]
    driver: Annotated[
        str | None, 'The basename of the PCI function\'s driver link: "nvidia", "amdgpu", "i915" ...'
    ]
    driver_version: Annotated[
        str | None,
        "NVIDIA's: the GPU library's driver version, else /sys/module/nvidia/version; amdgpu's: "
        "/sys/module/amdgpu/version where it exists.",
    ]
    memory_total_bytes: Annotated[
        U64 | None,
        "Its video memory: the GPU library's total for this device (NVIDIA), amdgpu's mem_info_vram_total.",
    ]
    memory_free_bytes: Annotated[
        U64 | None,
        "Its video memory free now: the GPU library's free for this device (NVIDIA), amdgpu's "
        "mem_info_vram_total less mem_info_vram_used.",
    ]
    compute_capability: Annotated[
        str | None, 'NVIDIA\'s CUDA compute capability from the GPU library, major.minor ("8.6").'
    ]
    gfx_target: Annotated[
        str | None,
        'AMD\'s gfx target ("gfx1100") from the gfx_target_version of the KFD topology node whose '
        "drm_render_minor is the card's render node's minor.",
    ]
    uuid: Annotated[str | None, 'NVIDIA\'s UUID from the GPU library ("GPU-5f3c...").']
    library_index: Annotated[
        int | None,
        Schema(minimum=0),
        "The GPU library's index of this device: matched by its bus id, else, where the library "
        "gives none, by the order of the NVIDIA GPUs' PCI addresses when the counts agree.",
    ]
    source: Annotated[
        GpuSource,
        'Where it was first seen: "drm" (/sys/class/drm), "nvidia driver" (/proc/driver/nvidia/gpus) '
        'or "gpu library" (the library alone, as on WSL 2).',
    ]
    device_node: Annotated[
        str | None,
        "The node checked: the card's render node, /dev/nvidia<minor> where NVIDIA's driver lists the "
        "GPU, /dev/dxg on WSL 2; null when there is none to check.",
    ]
    usable: Annotated[
        bool,
        "False only on evidence: the node did not open, or a variable of the frameworks leaves it out.",
    ]
    why: Annotated[str | None, "What made it unusable; null when usable."]
    why_code: Annotated[UnusableWhy | None, "The same as a code, as for limits.adapters; null when usable."]
    node_group: Annotated[
        str | None, "The device node's group where its permission bits refused it; null otherwise."
    ]
    variable: Annotated[str | None, "The variable that leaves it out; null when none does."]
    variable_value: Annotated[str | None, "That variable's value, whole; null when no variable does."]


class Inventory(TypedDict):
    """What `kelvo --json` prints and `kelvo.inventory()` returns: one probe of the machine, the
    tier the rules gave it and why, and the tier this process can use within its limits."""

    tier: Annotated[Tier, "The machine's tier."]
    reason: Annotated[str, 'The pieces of text of the rules that decided the tier, joined by "; ".']
    facts: HwFacts
    chosen_adapter: Annotated[
        str | None, "The card the machine's tier uses (the adapter marked chosen); null without one."
    ]
    memory: Memory
    cpu: Cpu
    adapters: Annotated[
        list[Adapter],
        "Every card<N> entry of /sys/class/drm by card number, those the scan skipped included.",
    ]
    gpu_library: GpuLibrary
    rules: Annotated[list[RuleStep], "The steps of the rules in the order they ran."]
    next_tier: Annotated[
        NextTier | None, "The tier above this one and what stands in its way; null at the top tier."
    ]
    kernel_release: Annotated[str, "The kernel's release as uname(2) gives it."]
    wsl: Annotated[bool, 'Whether the kernel is one of WSL\'s, whose release names it ("microsoft").']
    limits: Limits
    effective: Effective
    gpus: Annotated[
        list[Gpu],
        "Every GPU: the DRM cards the scan kept by card number, then the GPUs no card names by PCI "
        "address, then the GPU library's devices that match no PCI function by its index.",
    ]
