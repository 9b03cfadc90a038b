"""The ``kelvo`` command: probe the machine once and print what it found and why."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence

import _kelvo
from kelvo.machine import Adapter, GpuLibrary, HwFacts, Inventory, Limits, RuleStep, inventory

__all__ = ["HwFacts", "gpu_kind_name", "main", "render_explain", "render_inventory_json", "render_json",
           "render_text"]


# gpu_kind values of detect_hw_facts(), by their integer.
_GPU_KIND_NAMES = {0: "none", 1: "integrated", 2: "unified", 3: "discrete"}

_GIB = 1 << 30


def gpu_kind_name(kind: int) -> str:
    """Name of a ``gpu_kind`` value; one the module does not define reads "unknown (<value>)"."""
    return _GPU_KIND_NAMES.get(kind, f"unknown ({kind})")


def _gib(size: int) -> str:
    # Rounded down, so a machine just under a GiB threshold of the tier rules
    # never reads as reaching it.
    hundredths = size * 100 // _GIB
    return f"{hundredths // 100}.{hundredths % 100:02d} GiB"


def _count(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _adapter_label(adapter: Adapter) -> str:
    """ "card1: NVIDIA Corporation GA102 [GeForce RTX 3090] at 0000:01:00.0", or with the ids
    where the PCI id database does not name it."""
    names = " ".join(n for n in (adapter["vendor"], adapter["device"]) if n)
    if not names or adapter["device"] is None:
        names = " ".join(filter(None, [names, _ids(adapter)]))
    label = f"{adapter['name']}: {names}"
    return f"{label} at {adapter['pci_address']}" if adapter["pci_address"] else label


def _ids(adapter: Adapter) -> str:
    vendor, device = adapter["vendor_id"], adapter["device_id"]
    return "{}:{}".format(*("?" if n is None else f"{n:04x}" for n in (vendor, device)))


def _chosen(adapters: list[Adapter]) -> Adapter | None:
    return next((a for a in adapters if a["chosen"]), None)


def _is_wsl(found: Inventory) -> bool:
    # WSL's kernels name themselves; its GPU is reached through /dev/dxg, not DRM.
    return "microsoft" in found["kernel_release"].lower()


def _wsl_note(found: Inventory) -> list[str]:
    if _is_wsl(found) and not found["adapters"]:
        return ["note: this is WSL, where /sys/class/drm lists no graphics adapter: "
                "the tier cannot see a GPU here"]
    return []


def render_text(tier: str, reason: str, facts: HwFacts, adapters: list[Adapter] | None = None) -> str:
    """The plain report: "<tier>: <reason>", then one "label: value" line per fact; the
    graphics line names the chosen adapter when ``adapters`` holds one."""
    graphics = gpu_kind_name(facts["gpu_kind"])
    chosen = _chosen(adapters or [])
    if chosen is not None:
        graphics += f" ({_adapter_label(chosen)})"
    rows = [
        ("memory", _gib(facts["ram_bytes"])),
        ("CPU", _count(facts["physical_cores"], "core") + ", "
                + _count(facts["logical_threads"], "thread")),
        ("graphics", graphics),
        ("video memory", _gib(facts["vram_bytes"])),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"{tier}: {reason}" if reason else tier]
    lines += [f"{label + ':':<{width}}{value}" for label, value in rows]
    return "\n".join(lines) + "\n"


_FACT_WORDS = {"ram_bytes": "memory", "vram_bytes": "video memory"}


def _threshold_gib(size: int) -> str:
    # The rules' thresholds are whole or half GiB.
    return f"{size / _GIB:g} GiB"


def _comparison(step: RuleStep, facts: HwFacts) -> str:
    """What a step compared: "memory 23.54 GiB < 24 GiB", "2 cores < 6", "graphics: none"."""
    fact, threshold = step["fact"], step["threshold"]
    if fact is None:
        return ""
    if fact == "gpu_kind":
        return f"graphics: {gpu_kind_name(facts['gpu_kind'])}"
    value: int = facts[fact]  # type: ignore[literal-required]
    if fact in _FACT_WORDS:
        shown = f"{_FACT_WORDS[fact]} {_gib(value)}"
        limit = _threshold_gib(threshold) if threshold is not None else ""
    else:
        if threshold is None:
            return "no core or thread count"
        shown = _count(value, "core" if fact == "physical_cores" else "thread")
        limit = str(threshold)
    if threshold is None:
        return shown
    return f"{shown} {'>=' if value >= threshold else '<'} {limit}"


def _rule_lines(found: Inventory) -> list[str]:
    steps = found["rules"]
    width = max(len(step["rule"]) for step in steps)
    lines = []
    for step in steps:
        parts = [p for p in (_comparison(step, found["facts"]), step["text"]) if p]
        outcome = step["tier"] if step["tier"] is not None else "passes"
        if step["rule"] == "floor":
            parts = ["no machine past the RAM gate is below User"]
        lines.append(f"  {step['rule']:<{width}}  {'; '.join(parts)} -> {outcome}")
    return lines


def _adapter_lines(adapters: list[Adapter]) -> list[str]:
    if not adapters:
        return ["  none listed in /sys/class/drm"]
    header = ["", "card", "PCI address", "ids", "discrete", "video memory", "shared memory", "score",
              "name or why skipped"]
    rows: list[list[str]] = [header]
    for a in adapters:
        names = " ".join(n for n in (a["vendor"], a["device"]) if n)
        shared = a["shared_memory_bytes"]
        rows.append([
            "*" if a["chosen"] else "",
            a["name"],
            a["pci_address"] or "-",
            _ids(a),
            "yes" if a["discrete"] else "no",
            _gib(a["vram_bytes"]),
            _gib(shared) if shared is not None else "-",
            str(a["score"]) if a["score"] is not None else "-",
            f"skipped: {a['skipped']}" if a["skipped"] else names or "-",
        ])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = ["  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    return lines + ["  (* the adapter the tier uses)"]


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
        answer = _gib(total) if total is not None else device["error"] or "no answer"
        lines.append(f"  device {device['index']}: {answer}")
    if status == "ok":
        lines.append(f"  video memory given to the NVIDIA adapters: {_gib(library['vram_bytes'])}")
    return lines


def _limit_causes(found: Inventory) -> list[str]:
    """The limits that lowered this process's facts below the machine's."""
    machine, process, limits = found["facts"], found["effective"]["facts"], found["limits"]
    causes = []
    if process["ram_bytes"] < machine["ram_bytes"] and limits["memory_bytes"] is not None:
        causes.append(f"memory limit {_gib(limits['memory_bytes'])}")
    if (process["logical_threads"], process["physical_cores"]) != (machine["logical_threads"],
                                                                   machine["physical_cores"]):
        cpus = limits["cpus"]
        if cpus is not None and (limits["affinity_cpus"] <= 0 or -(-cpus // 1) <= limits["affinity_cpus"]):
            causes.append(f"CPU quota {cpus:g} {'CPU' if cpus == 1 else 'CPUs'}")
        else:
            causes.append(f"CPU affinity {_count(limits['affinity_cpus'], 'CPU')}")
    return causes


def _process_line(found: Inventory) -> list[str]:
    """One line when this process can use less than the machine's tier."""
    effective = found["effective"]
    if effective["tier"] == found["tier"]:
        return []
    causes = ", ".join(_limit_causes(found))
    return [f"this process: {effective['tier']}" + (f" ({causes})" if causes else "")]


def _limits_lines(found: Inventory) -> list[str]:
    limits: Limits = found["limits"]
    memory, cpus = limits["memory_bytes"], limits["cpus"]
    effective = found["effective"]
    return [
        "  memory limit: " + (f"{_gib(memory)} (from {limits['memory_source']})" if memory is not None
                              else "none"),
        "  CPU quota:    " + (f"{cpus:g} CPUs (from {limits['cpus_source']})" if cpus is not None else "none"),
        f"  affinity:     {_count(limits['affinity_cpus'], 'CPU')}",
        f"  usable:       {_count(limits['usable_cpus'], 'CPU')}",
        f"  tier for this process: {effective['tier']}: {effective['reason']}",
    ]


def render_explain(found: Inventory) -> str:
    """The plain report, then the rules step by step, the adapters, the GPU
    library's answer and what the next tier needs."""
    lines = [_render_plain(found).rstrip("\n")]
    lines += ["", "rules:", *_rule_lines(found)]
    lines += ["", "adapters:", *_adapter_lines(found["adapters"])]
    lines += ["", "GPU library:", *_library_lines(found["gpu_library"])]
    next_tier = found["next_tier"]
    if next_tier is None:
        lines += ["", "next tier: none, this is the top tier"]
    else:
        lines += ["", f"next tier: {next_tier['tier']}, which needs:", *(f"  - {n}" for n in next_tier["needs"])]
    lines += ["", "limits of this process (its cgroups and CPU affinity):", *_limits_lines(found)]
    return "\n".join(lines) + "\n"


def render_json(tier: str, reason: str, facts: HwFacts) -> str:
    """One JSON object: ``tier``, ``reason`` and ``facts`` with the module's raw values."""
    return json.dumps({"tier": tier, "reason": reason, "facts": facts}, indent=2) + "\n"


def render_inventory_json(found: Inventory) -> str:
    """The inventory as one JSON object, as ``kelvo --json`` prints it; ``tier``,
    ``reason`` and ``facts`` come first, as in ``render_json``."""
    return json.dumps(found, indent=2) + "\n"


def _render_plain(found: Inventory) -> str:
    first, rest = render_text(found["tier"], found["reason"], found["facts"], found["adapters"]).split("\n", 1)
    return "".join(line + "\n" for line in [first, *_process_line(found)]) + rest + "".join(
        line + "\n" for line in _wsl_note(found))


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelvo",
        description="Sort this machine into a hardware tier (Mini, User, Developer, "
        "Workstation, Rig) from its memory, CPU cores and graphics adapter.",
        epilog="Exit status: 0 on success, 1 if the machine cannot be probed, 2 for a usage error.",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print everything the probe saw as one JSON object (tier, reason, facts, "
        "adapters, GPU library, rules, next tier)",
    )
    parser.add_argument(
        "--explain",
        action="store_true",
        help="also show the rules step by step, every adapter, the GPU library's answer "
        "and what the next tier needs",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_kelvo.__version__}")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    args = _parser().parse_args(argv)
    try:
        found = inventory()  # one probe: the tier and the facts come from the same moment
    except MemoryError:
        print("kelvo: cannot probe this machine: out of memory", file=sys.stderr)
        return 1
    except (RuntimeError, OSError) as exc:
        print(f"kelvo: cannot probe this machine: {exc}", file=sys.stderr)
        return 1
    if args.json:
        sys.stdout.write(render_inventory_json(found))
    elif args.explain:
        sys.stdout.write(render_explain(found))
    else:
        sys.stdout.write(_render_plain(found))
    return 0
