"""``kelvo --json``: the inventory as one JSON object."""

from __future__ import annotations

import json

from kelvo.inventory_types import HwFacts, Inventory

__all__ = ["render_inventory_json", "render_json"]


def render_json(tier: str, reason: str, facts: HwFacts) -> str:
    """One JSON object: ``tier``, ``reason`` and ``facts`` with the module's raw values."""
    return json.dumps({"tier": tier, "reason": reason, "facts": facts}, indent=2) + "\n"


def render_inventory_json(found: Inventory) -> str:
    """The inventory as one JSON object, as ``kelvo --json`` prints it; ``tier``,
    ``reason`` and ``facts`` come first, as in ``render_json``."""
    return json.dumps(found, indent=2) + "\n"
