"""Sizes and counts as the human formats write them: "23.54 GiB", "1.5 CPUs", "2 cores"."""

from __future__ import annotations

GIB = 1 << 30


def gib(size: int) -> str:
    """A size in GiB with two decimals, "23.54 GiB"."""
    # Rounded down, so a machine just under a GiB threshold of the tier rules
    # never reads as reaching it.
    hundredths = size * 100 // GIB
    return f"{hundredths // 100}.{hundredths % 100:02d} GiB"


def threshold_gib(size: int) -> str:
    """A threshold of the rules, "24 GiB", "7.5 GiB"."""
    # The rules' thresholds are whole or half GiB.
    return f"{size / GIB:g} GiB"


def count(n: float, word: str) -> str:
    """ "1 CPU", "2 CPUs", "1.5 CPUs"."""
    # A CPU quota may be fractional ("1.5 CPUs"); counts are whole.
    shown = f"{n:g}" if isinstance(n, float) else str(n)
    return f"{shown} {word}" if n == 1 else f"{shown} {word}s"
