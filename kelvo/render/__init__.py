"""Every output format of kelvo, one module each, behind one entry, ``render()``.

``text`` (the plain report) and ``explain`` (the report with its reasons), ``json``,
``prometheus`` (for node_exporter's textfile collector) and ``nfd`` (node labels for
node-feature-discovery) render one inventory; ``schema`` is the JSON Schema of ``json``.
"""

from __future__ import annotations

from typing import Literal

from kelvo.inventory_types import Inventory
from kelvo.render.explain import render_explain
from kelvo.render.json import render_inventory_json
from kelvo.render.nfd import render_nfd
from kelvo.render.prometheus import render_prometheus
from kelvo.render.text import render_report

__all__ = ["FORMATS", "Format", "render"]

Format = Literal["text", "json", "prometheus", "nfd"]

# The formats of one inventory, as ``kelvo --format`` names them; the first is the default.
FORMATS: tuple[Format, ...] = ("text", "json", "prometheus", "nfd")


def render(found: Inventory, fmt: Format, *, explain: bool = False) -> str:
    """The inventory in the format ``fmt``; with ``explain``, the text format's reasons too."""
    if fmt == "json":
        return render_inventory_json(found)
    if fmt == "prometheus":
        return render_prometheus(found)
    if fmt == "nfd":
        return render_nfd(found)
    if fmt == "text":
        return render_explain(found) if explain else render_report(found)
    raise ValueError(f"unknown format {fmt!r}")
