"""The inventory in the formats of the programs that fleets already run, and the file writer they need.

``render_prometheus`` gives the text exposition format (0.0.4) that node_exporter's
textfile collector reads; ``render_nfd`` a feature file for node-feature-discovery's
local source; ``schema_text`` the JSON Schema of ``kelvo --json``. ``write_atomic``
puts a file in place so that a collector reading at any moment sees the old file
or the new one, never a part.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import tempfile
import unicodedata
from collections.abc import Iterable
from importlib import resources
from typing import Any

from kelvo import __version__
from kelvo.types import TIERS, Adapter, Inventory

__all__ = [
    "NFD_PREFIX",
    "json_keys",
    "render_nfd",
    "render_prometheus",
    "schema",
    "schema_text",
    "write_atomic",
]

# A sub-namespace of node-feature-discovery's own: nfd-master allows it without
# configuration, and it keeps kelvo's labels apart from every other source's.
NFD_PREFIX = "kelvo.feature.node.kubernetes.io/"

SCHEMA_FILE = "inventory.schema.json"

_GIB = 1 << 30


def schema_text() -> str:
    """The JSON Schema (draft 2020-12) of what ``kelvo --json`` prints, as shipped in the package."""
    return resources.files("kelvo").joinpath(SCHEMA_FILE).read_text(encoding="utf-8")


def schema() -> dict[str, Any]:
    """``schema_text()`` parsed."""
    parsed: dict[str, Any] = json.loads(schema_text())
    return parsed


def json_keys() -> list[tuple[str, list[str]]]:
    """Every object of the schema with its keys in order, by its path in the JSON (a list's
    items as "[]"): ``("", ["tier", "reason", ...])``, ``("facts", [...])``, ``("adapters[]", [...])``."""
    root = schema()
    return _object_keys(root, root, "")


def _object_keys(node: dict[str, Any], root: dict[str, Any], path: str) -> list[tuple[str, list[str]]]:
    found: list[tuple[str, list[str]]] = []
    for branch in _branches(node, root):
        if "properties" in branch:
            found.append((path, list(branch["properties"])))
            for key, child in branch["properties"].items():
                found += _object_keys(child, root, f"{path}.{key}" if path else key)
        elif "items" in branch:
            found += _object_keys(branch["items"], root, path + "[]")
    return found


def _branches(node: dict[str, Any], root: dict[str, Any]) -> list[dict[str, Any]]:
    """The node with its reference followed, or each alternative of its anyOf."""
    if "$ref" in node:
        target = root
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        return _branches(target, root)
    if "anyOf" in node:
        return [branch for alternative in node["anyOf"] for branch in _branches(alternative, root)]
    return [node]


# --- Prometheus text format -------------------------------------------------------------------


def _escape_label(text: str) -> str:
    # The exposition format's three escapes; every other character stands as it is.
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _help_text(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def _number(value: int | float | bool) -> str:
    # Integers in full (a byte count beyond 2**53 keeps its digits), a quota as Python writes a float.
    return str(int(value)) if isinstance(value, bool) else repr(value)


def _hex_id(value: int | None) -> str:
    return "" if value is None else f"{value:04x}"


_Sample = tuple[dict[str, str], int | float | bool]


def _family(name: str, help_text: str, samples: Iterable[_Sample]) -> list[str]:
    """A gauge family: HELP, TYPE and one line per sample; nothing when there is no sample."""
    lines = []
    for labels, value in samples:
        pairs = ",".join(f'{key}="{_escape_label(text)}"' for key, text in labels.items())
        lines.append(f"{name}{{{pairs}}} {_number(value)}" if pairs else f"{name} {_number(value)}")
    if not lines:
        return []
    return [f"# HELP {name} {_help_text(help_text)}", f"# TYPE {name} gauge", *lines]


def _tier_help(what: str) -> str:
    return f"{what}, as a number: " + ", ".join(f"{n} {tier}" for n, tier in enumerate(TIERS)) + "."


def render_prometheus(found: Inventory) -> str:
    """One probe in the Prometheus text exposition format 0.0.4, every family a gauge with
    HELP and TYPE; a family without a sample (no memory limit, no adapter) is left out."""
    facts, limits, effective = found["facts"], found["limits"], found["effective"]
    library = found["gpu_library"]
    adapters = found["adapters"]
    families: list[tuple[str, str, list[_Sample]]] = [
        (
            "kelvo_info",
            "The machine's tier and the reason the rules gave, the tier this process can use "
            "within its limits, and the kelvo version; always 1.",
            [
                (
                    {
                        "tier": found["tier"],
                        "reason": found["reason"],
                        "effective_tier": effective["tier"],
                        "version": __version__,
                    },
                    1,
                )
            ],
        ),
        ("kelvo_tier", _tier_help("The machine's hardware tier"), [({}, TIERS.index(found["tier"]))]),
        (
            "kelvo_effective_tier",
            _tier_help("The tier this process can use within its cgroup limits and CPU affinity"),
            [({}, TIERS.index(effective["tier"]))],
        ),
        (
            "kelvo_memory_bytes",
            "Main memory of the machine as the kernel reports it, in bytes.",
            [({}, facts["ram_bytes"])],
        ),
        (
            "kelvo_physical_cores",
            "Physical CPU cores of the machine; 0 when /proc/cpuinfo gives no core ids.",
            [({}, facts["physical_cores"])],
        ),
        (
            "kelvo_logical_threads",
            "Logical CPUs (hardware threads) of the machine.",
            [({}, facts["logical_threads"])],
        ),
        (
            "kelvo_video_memory_bytes",
            "Dedicated video memory of the graphics adapter the tier uses, in bytes; "
            "0 without one or when it is unknown.",
            [({}, facts["vram_bytes"])],
        ),
        (
            "kelvo_discrete_gpu",
            "1 when the tier uses a discrete graphics adapter, else 0.",
            [({}, facts["has_discrete_gpu"])],
        ),
        (
            "kelvo_intel_arc",
            "1 when the adapter the tier uses is an Intel Arc-class GPU, else 0.",
            [({}, facts["is_intel_arc"])],
        ),
        (
            "kelvo_memory_limit_bytes",
            "The smallest cgroup memory limit of this process, in bytes; present only with a limit.",
            [({}, limits["memory_bytes"])] if limits["memory_bytes"] is not None else [],
        ),
        (
            "kelvo_cpu_quota",
            "The cgroup CPU quota of this process as a number of CPUs, possibly fractional; "
            "present only with a quota.",
            [({}, limits["cpus"])] if limits["cpus"] is not None else [],
        ),
        (
            "kelvo_usable_cpus",
            "CPUs this process can run on at once: its affinity, lowered to its CPU quota rounded up.",
            [({}, limits["usable_cpus"])],
        ),
        (
            "kelvo_adapter_info",
            "One series per card<N> entry of /sys/class/drm: its PCI address, vendor and "
            "device ids in hex, their names from the PCI id database (empty without one), whether the tier uses it, "
            "and why the scan skipped it (empty when kept); always 1.",
            [(_adapter_labels(a), 1) for a in adapters],
        ),
        (
            "kelvo_adapter_video_memory_bytes",
            "Dedicated video memory of each card, in bytes; 0 when it is unknown or the card was skipped.",
            [({"card": a["name"]}, a["vram_bytes"]) for a in adapters],
        ),
        (
            "kelvo_gpu_library_status",
            'The NVIDIA management library\'s answer: status is "not needed" (no NVIDIA '
            'adapter, so it was not loaded), "not found", "incomplete" (a function missing), "init failed" or '
            '"ok"; detail is the loader\'s message, the missing functions or the failed call; always 1.',
            [({"status": library["status"], "detail": library["detail"] or ""}, 1)],
        ),
    ]
    lines = [line for name, help_text, samples in families for line in _family(name, help_text, samples)]
    return "\n".join(lines) + "\n"


def _adapter_labels(adapter: Adapter) -> dict[str, str]:
    # The same label names on every card, empty where a value is missing:
    # a family's series must not differ in their label names.
    return {
        "card": adapter["name"],
        "pci_address": adapter["pci_address"] or "",
        "vendor_id": _hex_id(adapter["vendor_id"]),
        "device_id": _hex_id(adapter["device_id"]),
        "vendor": adapter["vendor"] or "",
        "device": adapter["device"] or "",
        "chosen": "true" if adapter["chosen"] else "false",
        "skipped": adapter["skipped"] or "",
    }


# --- node-feature-discovery ---------------------------------------------------------------------

_LABEL_LIMIT = 63
_OUTSIDE_ALPHABET = re.compile(r"[^A-Za-z0-9._-]+")
_EDGES = re.compile(r"^[^A-Za-z0-9]+|[^A-Za-z0-9]+$")


def _nfd_value(text: str) -> str:
    """``text`` as a Kubernetes label value: letters with accents lose them, every other run of
    characters outside ``[A-Za-z0-9._-]`` becomes one "-", at most 63 characters, beginning and
    ending alphanumeric (or empty)."""
    plain = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode("ascii")
    return _EDGES.sub("", _EDGES.sub("", _OUTSIDE_ALPHABET.sub("-", plain))[:_LABEL_LIMIT])


def _flag(value: bool) -> str:
    return "true" if value else "false"


def render_nfd(found: Inventory) -> str:
    """A node-feature-discovery feature file: one ``name=value`` line per label, every
    name under ``NFD_PREFIX``, every value a valid label value. The same names on every
    machine: a value that does not apply is empty."""
    facts = found["facts"]
    chosen = next((a for a in found["adapters"] if a["chosen"]), None)
    labels = {
        "tier": found["tier"],
        "effective-tier": found["effective"]["tier"],
        "discrete-gpu": _flag(facts["has_discrete_gpu"]),
        "intel-arc": _flag(facts["is_intel_arc"]),
        # Whole GiB, rounded down, so a label never claims a threshold the machine misses.
        "video-memory-gib": str(facts["vram_bytes"] // _GIB),
        "memory-gib": str(facts["ram_bytes"] // _GIB),
        "physical-cores": str(facts["physical_cores"]),
        "logical-threads": str(facts["logical_threads"]),
        "gpu-vendor": (chosen["vendor"] or "") if chosen else "",
        "gpu-vendor-id": _hex_id(chosen["vendor_id"]) if chosen else "",
        "gpu-device": (chosen["device"] or "") if chosen else "",
        "gpu-device-id": _hex_id(chosen["device_id"]) if chosen else "",
        "gpu-library": found["gpu_library"]["status"],
    }
    return "".join(f"{NFD_PREFIX}{name}={_nfd_value(value)}\n" for name, value in labels.items())


# --- writing a file that others read ------------------------------------------------------------


def write_atomic(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes ``data`` to a temporary file beside ``path`` (a dot file: neither node_exporter's
    ``*.prom`` nor node-feature-discovery reads it), flushes and fsyncs it, gives it mode 0644
    and renames it over ``path``. On an error ``path`` is as it was, the temporary file is
    gone, and the OSError is raised."""
    target = os.fspath(path)
    directory, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory or ".")
    try:
        with open(fd, "wb", closefd=True) as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
            os.fchmod(file.fileno(), 0o644)
        os.rename(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    # The rename itself reaches the disk with the directory; the file is in place already,
    # so a directory that cannot be synced is no failure of the write.
    with contextlib.suppress(OSError):
        directory_fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(directory_fd)
        finally:
            os.close(directory_fd)
