"""The plain report: "<tier>: <reason>", the process's own tier when its limits lower it,
then one "label: value" line per fact."""

from __future__ import annotations

from kelvo.inventory_types import Adapter, AdapterAccess, CoreKind, Cpu, Gpu, GpuLibrary, HwFacts, Inventory
from kelvo.render import _adapter
from kelvo.render._units import count, gib

__all__ = ["core_kind_name", "gpu_kind_name", "render_report", "render_text"]

# gpu_kind values of detect_hw_facts(), by their integer.
_GPU_KIND_NAMES = {0: "none", 1: "integrated", 2: "unified", 3: "discrete"}


def gpu_kind_name(kind: int) -> str:
    """Name of a ``gpu_kind`` value; one the module does not define reads "unknown (<value>)"."""
    return _GPU_KIND_NAMES.get(kind, f"unknown ({kind})")


# The kinds of cores by the names their makers give them.
_CORE_KIND_NAMES = {"performance": "P-cores", "efficiency": "E-cores"}


def core_kind_name(kind: CoreKind) -> str:
    """ "P-cores" or "E-cores"."""
    return _CORE_KIND_NAMES[kind["kind"]]


def _cpu_counts(facts: HwFacts, cpu: Cpu | None) -> str:
    """ "14 cores, 20 threads", with the threads on each kind of core where there are two:
    "(12 on P-cores, 8 on E-cores)"."""
    counts = count(facts["physical_cores"], "core") + ", " + count(facts["logical_threads"], "thread")
    if cpu is None or len(cpu["core_kinds"]) < 2:
        return counts
    return counts + " (" + ", ".join(f"{k['cpus']} on {core_kind_name(k)}" for k in cpu["core_kinds"]) + ")"


def _process_cpu_counts(found: Inventory) -> str:
    """What this process can use of the CPUs, where its affinity or quota lowers the counts:
    "; this process: 9 cores, 10 threads (2 on P-cores, 8 on E-cores), 2 for compute"."""
    effective, limits = found["effective"], found["limits"]
    lowered = effective["lowered_by"]
    if lowered["logical_threads"] is None and lowered["physical_cores"] is None:
        return ""
    facts = effective["facts"]
    counts = [count(facts["logical_threads"], "thread")]
    if facts["physical_cores"] > 0:
        counts.insert(0, count(facts["physical_cores"], "core"))
    text = ", ".join(counts)
    kinds = found["cpu"]["core_kinds"]
    if len(kinds) >= 2:
        text += " (" + ", ".join(f"{k['usable_cpus']} on {core_kind_name(k)}" for k in kinds) + ")"
    if limits["compute_threads"] is not None:
        text += f", {limits['compute_threads']} for compute"
    return "; this process: " + text


def render_text(
    tier: str,
    reason: str,
    facts: HwFacts,
    adapters: list[Adapter] | None = None,
    library: GpuLibrary | None = None,
    installed: int | None = None,
    cpu: Cpu | None = None,
) -> str:
    """The plain report: "<tier>: <reason>", then one "label: value" line per fact; the
    memory line shows the ``installed`` memory beside the kernel's when it is known, the
    graphics line names the chosen adapter when ``adapters`` holds one, and with the GPU
    library's answer an NVIDIA adapter's unknown video memory says why it is unknown. With
    ``cpu``, the CPU line gives the threads on each kind of core where there are two."""
    rows = _fact_rows(facts, adapters or [], library, installed, cpu, "", [])
    return "".join(line + "\n" for line in [_tier_line(tier, reason), *rows])


def _tier_line(tier: str, reason: str) -> str:
    return f"{tier}: {reason}" if reason else tier


def _fact_rows(
    facts: HwFacts,
    adapters: list[Adapter],
    library: GpuLibrary | None,
    installed: int | None,
    cpu: Cpu | None,
    process_cpus: str,
    gpus: list[Gpu],
) -> list[str]:
    """One "label: value" line per fact, labels padded to one column; ``process_cpus``
    follows the CPU line's counts (what this process can use of them), and with ``gpus``
    the video memory line gives the chosen card's free memory where it is known, and a
    line counts the GPUs where there are several."""
    graphics = gpu_kind_name(facts["gpu_kind"])
    chosen = _adapter.chosen(adapters)
    video_memory = gib(facts["vram_bytes"])
    if chosen is not None:
        graphics += f" ({_adapter.label(chosen)})"
        unknown = _adapter.unknown_video_memory(chosen, library)
        if unknown is not None:
            video_memory = f"unknown ({unknown})"
        else:
            free = _free_video_memory(chosen, gpus, facts)
            if free is not None:
                video_memory += f", {gib(free)} free"
    memory = gib(facts["ram_bytes"])
    if installed is not None:
        memory += f" ({gib(installed)} installed)"
    rows = [
        ("memory", memory),
        ("CPU", _cpu_counts(facts, cpu) + process_cpus),
        ("graphics", graphics),
        ("video memory", video_memory),
        *([("GPUs", gpu_counts(gpus))] if len(gpus) > 1 else []),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]
    width = max(len(label) for label, _ in rows) + 2
    return [f"{label + ':':<{width}}{value}" for label, value in rows]


def _free_video_memory(chosen: Adapter, gpus: list[Gpu], facts: HwFacts) -> int | None:
    """The free video memory of the chosen card's GPU, where the total shown is its own."""
    gpu = next((g for g in gpus if g["card"] == chosen["name"]), None)
    if gpu is None or gpu["memory_total_bytes"] != facts["vram_bytes"]:
        return None
    return gpu["memory_free_bytes"]


def gpu_counts(gpus: list[Gpu]) -> str:
    """The GPUs counted by name and memory, in their order: "2 × NVIDIA H100 80GB HBM3, 80.00 GiB
    each", groups joined by "; "."""
    groups: dict[tuple[str, int | None], int] = {}
    for gpu in gpus:
        key = (_adapter.gpu_name(gpu), gpu["memory_total_bytes"])
        groups[key] = groups.get(key, 0) + 1
    parts = []
    for (name, total), number in groups.items():
        part = f"{number} × {name}"
        if total is not None:
            part += f", {gib(total)}" + (" each" if number > 1 else "")
        parts.append(part)
    return "; ".join(parts)


def render_report(found: Inventory) -> str:
    """What ``kelvo`` prints: the report ``render_text`` makes of the inventory, with the
    line of the tier this process can use under the first when a limit lowers a fact or
    hides a card, what this process can use of the CPUs, the GPUs' free memory and count,
    and the notes on GPUs the machine's tier cannot see last."""
    rows = _fact_rows(
        found["facts"],
        found["adapters"],
        found["gpu_library"],
        found["memory"]["installed_bytes"],
        found["cpu"],
        _process_cpu_counts(found),
        found["gpus"],
    )
    lines = [_tier_line(found["tier"], found["reason"]), *_process_line(found), *rows]
    return "".join(line + "\n" for line in [*lines, *_wsl_note(found), *_outside_note(found)])


def _wsl_note(found: Inventory) -> list[str]:
    # WSL's GPU is reached through /dev/dxg, not DRM.
    if found["wsl"] and not found["adapters"] and not found["gpus"]:
        return [
            "note: this is WSL, where /sys/class/drm lists no graphics adapter: "
            "the tier cannot see a GPU here"
        ]
    return []


def _outside_note(found: Inventory) -> list[str]:
    """What the machine's tier cannot see: the GPUs that /sys/class/drm does not list, and why."""
    outside = [gpu for gpu in found["gpus"] if gpu["card"] is None]
    if not outside:
        return []
    if any(gpu["source"] == "nvidia driver" for gpu in outside):
        why = "listed by NVIDIA's driver without nvidia-drm"
    elif found["wsl"]:
        why = "passed through WSL's /dev/dxg"
    else:
        why = "seen by the GPU library alone"
    return [
        f"note: the machine's tier cannot see {count(len(outside), 'GPU')} outside /sys/class/drm "
        f"({why}); this process's tier counts each one it can use"
    ]


# How the process line says in short why a card is unusable, by its code.
_SHORT_WHY = {
    "missing": "missing from /dev",
    "device-cgroup": "denied by the device cgroup",
    "no-driver": "without a driver",
    "not-device-node": "without a device node",
}


def _hidden_card(card: AdapterAccess | Gpu, name: str) -> str:
    """A card or GPU this process cannot use, in short: "card0 missing from /dev", "card1 hidden
    by CUDA_VISIBLE_DEVICES", "card0 refused by its permissions (group render)"."""
    code = card["why_code"]
    if code in _SHORT_WHY:
        return f"{name} {_SHORT_WHY[code]}"
    if code == "permission":
        group = card["node_group"]
        return f"{name} refused by its permissions" + (f" (group {group})" if group else "")
    if code == "hidden-by-variable":
        return f"{name} hidden by {card['variable']}"
    return f"{name} unusable: {card['why'] or 'unusable'}"


def _limit_causes(found: Inventory) -> list[str]:
    """The limits that lowered this process's facts below the machine's, and the cards it
    cannot use."""
    lowered, limits = found["effective"]["lowered_by"], found["limits"]
    causes = []
    if lowered["ram_bytes"] == "memory-limit" and limits["memory_bytes"] is not None:
        causes.append(f"memory limit {gib(limits['memory_bytes'])}")
    elif lowered["ram_bytes"] == "memory-high" and limits["memory_high_bytes"] is not None:
        causes.append(f"memory.high {gib(limits['memory_high_bytes'])}")
    cpus_lowered_by = {lowered["logical_threads"], lowered["physical_cores"]}
    cpus = limits["cpus"]
    if "cpu-quota" in cpus_lowered_by and cpus is not None:
        causes.append(f"CPU quota {count(cpus, 'CPU')}")
    if "cpu-affinity" in cpus_lowered_by:
        which = limits["affinity_cpu_list"]
        causes.append(
            f"CPU affinity {count(limits['affinity_cpus'], 'CPU')}" + (f" ({which})" if which else "")
        )
    causes += [_hidden_card(card, card["name"]) for card in limits["adapters"] if not card["usable"]]
    causes += [
        _hidden_card(gpu, gpu["pci_address"] or "a GPU")
        for gpu in found["gpus"]
        if gpu["card"] is None and not gpu["usable"]
    ]
    return causes


def _process_line(found: Inventory) -> list[str]:
    """One line when a limit lowers a fact of this process or hides a card or GPU from it,
    naming each, or when its answer differs from the machine's."""
    effective = found["effective"]
    causes = ", ".join(_limit_causes(found))
    if not causes and effective["tier"] == found["tier"] and effective["facts"] == found["facts"]:
        return []
    return [f"this process: {effective['tier']}" + (f" ({causes})" if causes else "")]
