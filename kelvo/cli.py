"""The ``kelvo`` command: probe the machine through ``_kelvo`` and print what it found."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import TypedDict

import _kelvo

__all__ = ["HwFacts", "gpu_kind_name", "main", "render_json", "render_text"]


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


def render_text(tier: str, reason: str, facts: HwFacts) -> str:
    """The plain report: "<tier>: <reason>", then one "label: value" line per fact."""
    rows = [
        ("memory", _gib(facts["ram_bytes"])),
        ("CPU", _count(facts["physical_cores"], "core") + ", "
                + _count(facts["logical_threads"], "thread")),
        ("graphics", gpu_kind_name(facts["gpu_kind"])),
        ("video memory", _gib(facts["vram_bytes"])),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"{tier}: {reason}" if reason else tier]
    lines += [f"{label + ':':<{width}}{value}" for label, value in rows]
    return "\n".join(lines) + "\n"


def render_json(tier: str, reason: str, facts: HwFacts) -> str:
    """One JSON object: ``tier``, ``reason`` and ``facts`` with the module's raw values."""
    return json.dumps({"tier": tier, "reason": reason, "facts": facts}, indent=2) + "\n"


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
        help="print one JSON object with the tier, the reason and the raw facts",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_kelvo.__version__}")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    args = _parser().parse_args(argv)
    try:
        # Two probes: the module has no call that returns the tier and the facts together.
        tier, reason = _kelvo.detect_kelvo()
        facts = _kelvo.detect_hw_facts()
    except MemoryError:
        print("kelvo: cannot probe this machine: out of memory", file=sys.stderr)
        return 1
    except (RuntimeError, OSError) as exc:
        print(f"kelvo: cannot probe this machine: {exc}", file=sys.stderr)
        return 1
    render = render_json if args.json else render_text
    sys.stdout.write(render(tier, reason, facts))
    return 0
