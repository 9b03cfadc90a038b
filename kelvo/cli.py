"""The ``kelvo`` command: probe the machine once and print what it found and why."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import sys
import textwrap
from collections.abc import Sequence

from kelvo import TIERS, __version__, export, inventory
from kelvo.types import Adapter, GpuLibrary, HwFacts, Inventory, Limits, RuleStep

__all__ = [
    "HwFacts",
    "gpu_kind_name",
    "main",
    "render_explain",
    "render_inventory_json",
    "render_json",
    "render_text",
]


# gpu_kind values of detect_hw_facts(), by their integer.
_GPU_KIND_NAMES = {0: "none", 1: "integrated", 2: "unified", 3: "discrete"}

_GIB = 1 << 30
_NVIDIA = 0x10DE


def gpu_kind_name(kind: int) -> str:
    """Name of a ``gpu_kind`` value; one the module does not define reads "unknown (<value>)"."""
    return _GPU_KIND_NAMES.get(kind, f"unknown ({kind})")


def _gib(size: int) -> str:
    # Rounded down, so a machine just under a GiB threshold of the tier rules
    # never reads as reaching it.
    hundredths = size * 100 // _GIB
    return f"{hundredths // 100}.{hundredths % 100:02d} GiB"


def _count(n: float, word: str) -> str:
    # A CPU quota may be fractional ("1.5 CPUs"); counts are whole.
    shown = f"{n:g}" if isinstance(n, float) else str(n)
    return f"{shown} {word}" if n == 1 else f"{shown} {word}s"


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
        return [
            "note: this is WSL, where /sys/class/drm lists no graphics adapter: "
            "the tier cannot see a GPU here"
        ]
    return []


def _unknown_video_memory(adapter: Adapter, library: GpuLibrary | None) -> str | None:
    """Why an NVIDIA adapter's video memory is unknown ("the NVIDIA management library was
    not found"), or None when it is known: only that library gives it."""
    if (
        library is None
        or adapter["vendor_id"] != _NVIDIA
        or adapter["vram_bytes"] != 0
        or adapter["skipped"] is not None
    ):
        return None
    status, detail, name = library["status"], library["detail"], "the NVIDIA management library"
    if status == "not found":
        return f"{name} was not found"
    if status == "incomplete":
        return f"{name} lacks {detail}" if detail else f"{name} is incomplete"
    if status == "init failed":
        return f"{name} did not start: {detail}" if detail else f"{name} did not start"
    if status == "ok":
        if detail == "no devices":
            return f"{name} lists no devices"
        errors = [d["error"] for d in library["devices"] if d["error"]]
        if detail or errors:
            return f"{name} did not answer: {errors[0] if errors else detail}"
        return f"{name} gave no video memory"
    return None


def render_text(
    tier: str,
    reason: str,
    facts: HwFacts,
    adapters: list[Adapter] | None = None,
    library: GpuLibrary | None = None,
) -> str:
    """The plain report: "<tier>: <reason>", then one "label: value" line per fact; the
    graphics line names the chosen adapter when ``adapters`` holds one, and with the GPU
    library's answer an NVIDIA adapter's unknown video memory says why it is unknown."""
    graphics = gpu_kind_name(facts["gpu_kind"])
    chosen = _chosen(adapters or [])
    video_memory = _gib(facts["vram_bytes"])
    if chosen is not None:
        graphics += f" ({_adapter_label(chosen)})"
        unknown = _unknown_video_memory(chosen, library)
        if unknown is not None:
            video_memory = f"unknown ({unknown})"
    rows = [
        ("memory", _gib(facts["ram_bytes"])),
        ("CPU", _count(facts["physical_cores"], "core") + ", " + _count(facts["logical_threads"], "thread")),
        ("graphics", graphics),
        ("video memory", video_memory),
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


def _adapter_lines(adapters: list[Adapter], library: GpuLibrary) -> list[str]:
    if not adapters:
        return ["  none listed in /sys/class/drm"]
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
                "*" if a["chosen"] else "",
                a["name"],
                a["pci_address"] or "-",
                _ids(a),
                "yes" if a["discrete"] else "no",
                "unknown" if _unknown_video_memory(a, library) else _gib(a["vram_bytes"]),
                _gib(shared) if shared is not None else "-",
                str(a["score"]) if a["score"] is not None else "-",
                f"skipped: {a['skipped']}" if a["skipped"] else names or "-",
            ]
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = [
        "  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip() for row in rows
    ]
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
    if (process["logical_threads"], process["physical_cores"]) != (
        machine["logical_threads"],
        machine["physical_cores"],
    ):
        cpus = limits["cpus"]
        if cpus is not None and (limits["affinity_cpus"] <= 0 or -(-cpus // 1) <= limits["affinity_cpus"]):
            causes.append(f"CPU quota {_count(cpus, 'CPU')}")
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
        "  memory limit: "
        + (f"{_gib(memory)} (from {limits['memory_source']})" if memory is not None else "none"),
        "  CPU quota:    "
        + (f"{_count(cpus, 'CPU')} (from {limits['cpus_source']})" if cpus is not None else "none"),
        f"  affinity:     {_count(limits['affinity_cpus'], 'CPU')}",
        f"  usable:       {_count(limits['usable_cpus'], 'CPU')}",
        f"  tier for this process: {effective['tier']}: {effective['reason']}",
    ]


def render_explain(found: Inventory) -> str:
    """The plain report, then the rules step by step, the adapters, the GPU
    library's answer and what the next tier needs."""
    lines = [_render_plain(found).rstrip("\n")]
    lines += ["", "rules:", *_rule_lines(found)]
    lines += ["", "adapters:", *_adapter_lines(found["adapters"], found["gpu_library"])]
    lines += ["", "GPU library:", *_library_lines(found["gpu_library"])]
    next_tier = found["next_tier"]
    if next_tier is None:
        lines += ["", "next tier: none, this is the top tier"]
    else:
        lines += [
            "",
            f"next tier: {next_tier['tier']}, which needs:",
            *(f"  - {n}" for n in next_tier["needs"]),
        ]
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
    first, rest = render_text(
        found["tier"], found["reason"], found["facts"], found["adapters"], found["gpu_library"]
    ).split("\n", 1)
    return (
        "".join(line + "\n" for line in [first, *_process_line(found)])
        + rest
        + "".join(line + "\n" for line in _wsl_note(found))
    )


_FORMATS = ("text", "json", "prometheus", "nfd")
# What a shell reports for a tool that a closed pipe's signal ended, as `yes | head -1` does.
_BROKEN_PIPE = 128 + signal.SIGPIPE


def _wrap(text: str, indent: str = "") -> str:
    """A paragraph of the help, or with indent a line whose continuation goes two columns further."""
    # The width argparse gives its own part of the help.
    width = shutil.get_terminal_size().columns - 2
    return textwrap.fill(
        text,
        width=width,
        initial_indent=indent,
        subsequent_indent=indent + "  " if indent else "",
        break_on_hyphens=False,
        break_long_words=False,
    )


def _epilog() -> str:
    keys = [_wrap(f"{path or 'top level'}: {', '.join(names)}", "  ") for path, names in export.json_keys()]
    return "\n".join(
        [
            _wrap(
                "Tiers, lowest first: " + " < ".join(TIERS) + ". The plain report's second line, "
                '"this process: <tier> (<the limits>)", appears only when the tier this process can use '
                "within its cgroup limits and CPU affinity differs from the machine's."
            ),
            "",
            "Keys of --json, object by object (kelvo --schema prints their JSON Schema):",
            *keys,
            "",
            _wrap(
                "Exit status: 0 on success; 1 if the machine cannot be probed or the output cannot be written; "
                "2 for a usage error. A reader that closes the pipe early ends the command quietly."
            ),
            "",
            _wrap(
                "The full documentation is kelvo's README (README.md in its source; also the package's "
                "description on its index page)."
            ),
        ]
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelvo",
        description=_wrap(
            "Sort this machine into a hardware tier (" + ", ".join(TIERS) + ") from "
            "its memory, CPU cores and graphics adapter."
        ),
        epilog=_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        # An abbreviation that works today breaks a script when an option is added.
        allow_abbrev=False,
        # Help and version are written here, not by argparse, which drops a write error.
        add_help=False,
    )
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    parser.add_argument(
        "--json",
        action="store_true",
        help="print everything the probe saw as one JSON object (the keys are below); the same as "
        "--format json",
    )
    parser.add_argument(
        "--format",
        choices=_FORMATS,
        help="text: the plain report (the default); json: as --json; prometheus: the Prometheus text "
        "format, for node_exporter's textfile collector; nfd: node labels under "
        f"{export.NFD_PREFIX}, a feature file for node-feature-discovery",
    )
    parser.add_argument(
        "--output",
        metavar="FILE",
        help="write to FILE instead of standard output: a temporary file beside it, synced, then "
        "renamed over it, so a reader sees the old file or the new one, never a part",
    )
    parser.add_argument(
        "--explain",
        action="store_true",
        help="also show the rules step by step, every adapter, the GPU library's answer "
        "and what the next tier needs (plain report only)",
    )
    parser.add_argument(
        "--schema", action="store_true", help="print the JSON Schema of what --json prints, without probing"
    )
    parser.add_argument("--version", action="store_true", help="show program's version number and exit")
    return parser


def _chosen_format(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    """The format the options ask for; a usage error for a combination that makes no sense."""
    if args.schema and (args.json or args.format or args.explain):
        parser.error("argument --schema: not allowed with --json, --format or --explain")
    if args.json and args.format not in (None, "json"):
        parser.error(f"argument --json: not allowed with --format {args.format}")
    if args.explain and args.format not in (None, "text"):
        parser.error(f"argument --explain: not allowed with --format {args.format}")
    chosen: str = args.format or ("json" if args.json else "text")
    return chosen


def _render(found: Inventory, chosen: str, explain: bool) -> str:
    if chosen == "json":
        return render_inventory_json(found)
    if chosen == "prometheus":
        return export.render_prometheus(found)
    if chosen == "nfd":
        return export.render_nfd(found)
    return render_explain(found) if explain else _render_plain(found)


def _complain(line: str) -> None:
    """One line on standard error, if there is one to write to."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(line, file=sys.stderr, flush=True)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _silence_stdout() -> None:
    """Standard output from here on goes nowhere, so that the interpreter's flush at exit
    does not meet the same error again and print a traceback."""
    with contextlib.suppress(OSError, ValueError, AttributeError):  # no file descriptor: nothing to flush
        devnull = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _write_stdout(text: str, encoding: str | None) -> int:
    """Writes text to standard output in encoding (None: the stream's own); the exit status.
    A closed pipe ends quietly; any other error is one line on standard error and status 1."""
    out = sys.stdout
    if out is None:  # the process started with its standard output closed
        _complain("kelvo: cannot write output: standard output is closed")
        return 1
    try:
        buffer = getattr(out, "buffer", None)
        if text and buffer is not None:
            out.flush()
            buffer.write(text.encode(encoding or out.encoding or "utf-8", "replace"))
        elif text:
            out.write(text)
        out.flush()
    except BrokenPipeError:
        _silence_stdout()
        return _BROKEN_PIPE
    except OSError as error:
        _silence_stdout()
        _complain(f"kelvo: cannot write output: {_reason(error)}")
        return 1
    return 0


def _deliver(text: str, output: str | None, encoding: str | None) -> int:
    if output is None:
        return _write_stdout(text, encoding)
    try:
        export.write_atomic(output, text.encode("utf-8"))
    except OSError as error:
        _complain(f"kelvo: cannot write {output}: {_reason(error)}")
        return 1
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.help:
        return _write_stdout(parser.format_help(), None)
    if args.version:
        return _write_stdout(f"kelvo {__version__}\n", None)
    chosen = _chosen_format(parser, args)
    if args.schema:
        return _deliver(export.schema_text(), args.output, "utf-8")
    try:
        found = inventory()  # one probe: the tier and the facts come from the same moment
    except MemoryError:
        _complain("kelvo: cannot probe this machine: out of memory")
        return 1
    except (RuntimeError, OSError) as exc:
        _complain(f"kelvo: cannot probe this machine: {exc}")
        return 1
    return _deliver(_render(found, chosen, args.explain), args.output, None if chosen == "text" else "utf-8")
