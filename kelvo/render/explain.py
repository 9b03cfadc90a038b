"""``kelvo --explain``: the plain report, then why: the rules step by step, every adapter,
the GPU library's answer, every GPU with every key, the CPU, what the next tier needs and this process's limits, with
the memory it can still take and the adapters it can use."""

from __future__ import annotations

from kelvo.inventory_types import AdapterAccess, Cpu, GpuLibrary, HwFacts, Inventory, Limits, RuleStep
from kelvo.render import _adapter
from kelvo.render._units import count, gib, threshold_gib
from kelvo.render.text import core_kind_name, gpu_kind_name, render_report

__all__ = ["render_explain"]


def render_explain(found: Inventory) -> str:
    """The plain report, then the rules step by step, the adapters, the GPU
    library's answer, the CPU and what the next tier needs."""
    lines = [render_report(found).rstrip("\n")]
    lines += ["", "rules:", *_rule_lines(found)]
    lines += ["", "adapters:", *_adapter_lines(found)]
    lines += ["", "GPU library:", *_library_lines(found["gpu_library"])]
    lines += ["", "GPUs (wherever the kernel or the GPU library shows them):", *_gpu_lines(found)]
    lines += ["", "CPU (from /proc/cpuinfo and the kernel's sysfs):", *_cpu_lines(found["cpu"])]
    next_tier = found["next_tier"]
    if next_tier is None:
        lines += ["", "next tier: none, this is the top tier"]
    else:
        lines += [
            "",
            f"next tier: {next_tier['tier']}, which needs:",
            *(f"  - {_need(n, found)}" for n in next_tier["needs"]),
        ]
    lines += ["", "limits of this process (its cgroups, CPU affinity and devices):", *_limits_lines(found)]
    return "\n".join(lines) + "\n"


_FACT_WORDS = {"ram_bytes": "memory", "vram_bytes": "video memory"}


def _need(need: str, found: Inventory) -> str:
    """A need of the next tier; the memory's says, when the installed size is known, that the
    rules compare the memory the kernel manages."""
    installed = found["memory"]["installed_bytes"]
    if not need.startswith("memory: ") or installed is None:
        return need
    kernel = gib(found["facts"]["ram_bytes"])
    return f"{need} (the rules compare the {kernel} the kernel manages; {gib(installed)} installed)"


def _comparison(step: RuleStep, facts: HwFacts, installed: int | None = None) -> str:
    """What a step compared: "memory 23.54 GiB < 24 GiB", "2 cores < 6", "graphics: none";
    with the installed size, "memory the kernel manages 23.54 GiB (24.00 GiB installed) < 24 GiB"."""
    fact, threshold = step["fact"], step["threshold"]
    if fact is None:
        return ""
    if fact == "gpu_kind":
        return f"graphics: {gpu_kind_name(facts['gpu_kind'])}"
    value: int = facts[fact]  # type: ignore[literal-required]
    if fact == "ram_bytes" and installed is not None:
        shown = f"memory the kernel manages {gib(value)} ({gib(installed)} installed)"
        limit = threshold_gib(threshold) if threshold is not None else ""
    elif fact in _FACT_WORDS:
        shown = f"{_FACT_WORDS[fact]} {gib(value)}"
        limit = threshold_gib(threshold) if threshold is not None else ""
    else:
        if threshold is None:
            return "no core or thread count"
        shown = count(value, "core" if fact == "physical_cores" else "thread")
        limit = str(threshold)
    if threshold is None:
        return shown
    return f"{shown} {'>=' if step['passed'] else '<'} {limit}"


def _rule_lines(found: Inventory) -> list[str]:
    steps = found["rules"]
    width = max(len(step["rule"]) for step in steps)
    lines = []
    installed = found["memory"]["installed_bytes"]
    for step in steps:
        parts = [p for p in (_comparison(step, found["facts"], installed), step["text"]) if p]
        outcome = step["tier"] if step["tier"] is not None else "passes"
        if step["rule"] == "floor":
            parts = ["no machine past the RAM gate is below User"]
        lines.append(f"  {step['rule']:<{width}}  {'; '.join(parts)} -> {outcome}")
    return lines


def _adapter_lines(found: Inventory) -> list[str]:
    """Every adapter, "*" marking the one the tier uses and, where this process's answer uses
    another, "+" marking that one."""
    adapters, library = found["adapters"], found["gpu_library"]
    if not adapters:
        return ["  none listed in /sys/class/drm"]
    process_card = found["effective"]["chosen_adapter"]
    if process_card == found["chosen_adapter"]:
        process_card = None
    header = [
        "",
        "card",
        "PCI address",
        "ids",
        "discrete",
        "video memory",
        "shared memory",
        "score",
        "name or why skipped",
    ]
    rows: list[list[str]] = [header]
    for a in adapters:
        names = " ".join(n for n in (a["vendor"], a["device"]) if n)
        shared = a["shared_memory_bytes"]
        rows.append(
            [
                "*" if a["chosen"] else "+" if a["name"] == process_card else "",
                a["name"],
                a["pci_address"] or "-",
                _adapter.ids(a),
                "yes" if a["discrete"] else "no",
                "unknown" if _adapter.unknown_video_memory(a, library) else gib(a["vram_bytes"]),
                gib(shared) if shared is not None else "-",
                str(a["score"]) if a["score"] is not None else "-",
                f"skipped: {a['skipped']}" if a["skipped"] else names or "-",
            ]
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = [
        "  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip() for row in rows
    ]
    legend = ["  (* the adapter the tier uses)"]
    if process_card is not None:
        legend.append("  (+ the adapter this process's tier uses)")
    return [*lines, *legend]


def _gpu_value(key: str, value: object) -> str:
    """One key of a GPU as the section shows it: ids in hex, byte counts in GiB, "-" for null."""
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int) and key in ("vendor_id", "device_id"):
        return f"0x{value:04x}"
    if isinstance(value, int) and key.endswith("_bytes"):
        return f"{gib(value)} ({value} bytes)"
    return str(value)


def _gpu_lines(found: Inventory) -> list[str]:
    """Every GPU with every key, the one this process's tier uses marked."""
    gpus = found["gpus"]
    if not gpus:
        return ["  none"]
    chosen = found["effective"]["chosen_gpu"]
    lines = []
    for place, gpu in enumerate(gpus):
        mark = " (this process's tier uses it)" if place == chosen else ""
        lines.append(f"  {place}: {_adapter.gpu_name(gpu)}{mark}")
        width = max(len(key) for key in gpu) + 1
        lines += [f"    {key + ':':<{width}} {_gpu_value(key, value)}" for key, value in gpu.items()]
    return lines


def _library_lines(library: GpuLibrary) -> list[str]:
    status = library["status"]
    line = f"  {status}"
    if status == "not needed":
        line += " (no NVIDIA adapter, so it was not loaded)"
    elif library["detail"]:
        line += f": {library['detail']}"
    lines = [line]
    for device in library["devices"]:
        total = device["total_bytes"]
        answer = gib(total) if total is not None else device["error"] or "no answer"
        lines.append(f"  device {device['index']}: {answer}")
    if status == "ok":
        lines.append(f"  video memory given to the NVIDIA adapters: {gib(library['vram_bytes'])}")
    return lines


def _limits_lines(found: Inventory) -> list[str]:
    limits: Limits = found["limits"]
    memory, high, cpus = limits["memory_bytes"], limits["memory_high_bytes"], limits["cpus"]
    effective = found["effective"]
    rows = [
        ("memory limit", f"{gib(memory)} (from {limits['memory_source']})" if memory is not None else "none"),
        ("memory.high", f"{gib(high)} (from {limits['memory_high_source']})" if high is not None else "none"),
        ("CPU quota", f"{count(cpus, 'CPU')} (from {limits['cpus_source']})" if cpus is not None else "none"),
        *_cpu_rows(found),
    ]
    width = max(len(label) for label, _ in rows) + 2
    return [
        *(f"  {(label + ':') if label else '':<{width}}{value}" for label, value in rows),
        _available_line(found),
        *_access_lines(limits["adapters"]),
        f"  tier for this process: {effective['tier']}: {effective['reason']}",
    ]


_USABLE_FROM = {"quota": "the CPU quota rounded up", "affinity": "the affinity"}


def _cpu_rows(found: Inventory) -> list[tuple[str, str]]:
    """Which CPUs this process may run on (and of which kinds and nodes), how many at once, on
    how many cores, and how many threads compute-bound work should start."""
    limits, cpu = found["limits"], found["cpu"]
    affinity = count(limits["affinity_cpus"], "CPU")
    if limits["affinity_cpu_list"]:
        affinity += f": {limits['affinity_cpu_list']}"
    rows = [("affinity", affinity)]
    rows += [
        ("", f"{core_kind_name(k)}: {_share(k['usable_cpus'], k['cpus'], k['usable_cpu_list'])}")
        for k in cpu["core_kinds"]
    ]
    rows += [
        ("", f"NUMA node {n['node']}: {_share(n['usable_cpus'], n['cpus'], n['usable_cpu_list'])}")
        for n in cpu["numa_nodes"]
    ]
    usable_from = limits["usable_cpus_from"]
    rows.append(
        (
            "usable",
            count(limits["usable_cpus"], "CPU") + (f" ({_USABLE_FROM[usable_from]})" if usable_from else ""),
        )
    )
    cores = limits["usable_cores"]
    rows.append(
        (
            "cores",
            f"{count(cores, 'core')} (SMT siblings counted once"
            + (", at most the CPU quota rounded up)" if limits["cpus"] is not None else ")")
            if cores is not None
            else "unknown (the kernel tells no core of these CPUs)",
        )
    )
    threads = limits["compute_threads"]
    rows.append(
        (
            "threads",
            f"{threads} for compute-bound work" + _threads_why(found) if threads is not None else "unknown",
        )
    )
    return rows


def _share(usable: int, cpus: int, cpu_list: str) -> str:
    """ "2 of 12 CPUs, 0-1", "none of 8 CPUs"."""
    return f"{usable} of {count(cpus, 'CPU')}, {cpu_list}" if usable else f"none of {count(cpus, 'CPU')}"


def _threads_why(found: Inventory) -> str:
    """Where the compute thread count comes from: the strongest kind the affinity holds, the quota."""
    limits, kinds = found["limits"], found["cpu"]["core_kinds"]
    held = next((k for k in kinds if k["usable_cpus"]), None)
    parts = [f"its CPUs on {core_kind_name(held)}" if held is not None else "its CPUs"]
    if limits["cpus"] is not None:
        parts.append("at most the CPU quota rounded down")
    return " (" + ", ".join(parts) + ")"


def _available_line(found: Inventory) -> str:
    """The memory this process can still take, and the machine's when a group leaves less."""
    limits, machine = found["limits"], found["memory"]
    available = limits["memory_available_bytes"]
    if available is None:
        return "  memory available now: unknown"
    source = limits["memory_available_source"]
    line = f"  memory available now: {gib(available)} (from {_files(source) if source else 'unknown'})"
    if machine["available_bytes"] is not None and machine["available_source"] != source:
        line += f"; the machine's: {gib(machine['available_bytes'])} (from {machine['available_source']})"
    return line


def _files(source: str) -> str:
    """The files of a figure, their folder named once where they share one:
    "memory.max, memory.current and memory.stat of /sys/fs/cgroup/job"."""
    paths = source.split(", ")
    folders = {path.rpartition("/")[0] for path in paths}
    if len(paths) < 2 or len(folders) != 1:
        return source
    names = [path.rpartition("/")[2] for path in paths]
    return f"{', '.join(names[:-1])} and {names[-1]} of {folders.pop() or '/'}"


def _access_lines(cards: list[AdapterAccess]) -> list[str]:
    """Each card the scan kept: the node checked and whether this process can use it."""
    if not cards:
        return ["  adapters it can use: none kept by the scan"]
    rows = [
        (
            card["name"],
            card["device_node"] or "-",
            "yes" if card["usable"] else f"no: {card['why']}",
        )
        for card in cards
    ]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    lines = ["  adapters it can use:"]
    for name, node, usable in rows:
        if node == "-" and usable == "yes":
            usable = "yes (it lists no render node to check)"
        lines.append(f"    {name:<{widths[0]}}  {node:<{widths[1]}}  {usable}")
    return lines


# Why the inventory gives no x86-64 level, by the code it sets.
_NO_LEVEL = {
    "no-flags": "none (no x86 flags lines)",
    "below-v1": "none (below x86-64-v1)",
    "32-bit-kernel": "none (a 32-bit x86 kernel, which runs no x86-64 program, whatever the flags say)",
    "other-machine": "none (the kernel's machine is not x86_64, so no x86-64 program runs)",
}


def _cpu_lines(cpu: Cpu) -> list[str]:
    """Vendor, model, x86-64 level, instruction sets, kinds of cores, hypervisor."""
    absent = cpu["isa_level_absent"]
    level = cpu["isa_level"] or (_NO_LEVEL[absent] if absent is not None else "none")
    hypervisor = {True: "yes (a virtual machine)", False: "no", None: "unknown (no x86 flags lines)"}
    kinds = [
        f"{kind['kind']} ({core_kind_name(kind)}): {count(kind['cpus'], 'CPU')}, {kind['cpu_list']}"
        + (f" ({kind['model']})" if kind["model"] else "")
        for kind in cpu["core_kinds"]
    ] or ["none told apart (one kind of core, or the kernel names none)"]
    rows = [
        ("vendor", cpu["vendor"] or "not named in /proc/cpuinfo"),
        ("model", cpu["model"] or "not named in /proc/cpuinfo"),
        ("ISA level", level),
        ("features", " ".join(cpu["features"]) or "none of those kelvo lists"),
        ("core kinds", kinds[0]),
        *(("", kind) for kind in kinds[1:]),
        ("hypervisor", hypervisor[cpu["hypervisor"]]),
    ]
    width = max(len(label) for label, _ in rows) + 2
    return [f"  {(label + ':') if label else '':<{width}}{value}" for label, value in rows]
