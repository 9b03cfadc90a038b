"""``kelvo --format nfd``: a feature file for node-feature-discovery's local source, one
node label a line."""

from __future__ import annotations

import re
import unicodedata

from kelvo.inventory_types import Cpu, Gpu, Inventory
from kelvo.render import _adapter
from kelvo.render._units import GIB

__all__ = ["NFD_PREFIX", "render_nfd"]

# A sub-namespace of node-feature-discovery's own: nfd-master allows it without
# configuration, and it keeps kelvo's labels apart from every other source's.
NFD_PREFIX = "kelvo.feature.node.kubernetes.io/"

AMD = 0x1002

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
    facts, installed = found["facts"], found["memory"]["installed_bytes"]
    chosen = _adapter.chosen(found["adapters"])
    labels = {
        "tier": found["tier"],
        "effective-tier": found["effective"]["tier"],
        "discrete-gpu": _flag(facts["has_discrete_gpu"]),
        "intel-arc": _flag(facts["is_intel_arc"]),
        # Whole GiB, rounded down, so a label never claims a threshold the machine misses.
        "video-memory-gib": str(facts["vram_bytes"] // GIB),
        "memory-gib": str(facts["ram_bytes"] // GIB),
        "installed-memory-gib": str(installed // GIB) if installed is not None else "",
        "physical-cores": str(facts["physical_cores"]),
        "logical-threads": str(facts["logical_threads"]),
        "gpu-vendor": (chosen["vendor"] or "") if chosen else "",
        "gpu-vendor-id": _adapter.hex_id(chosen["vendor_id"]) if chosen else "",
        "gpu-device": (chosen["device"] or "") if chosen else "",
        "gpu-device-id": _adapter.hex_id(chosen["device_id"]) if chosen else "",
        "gpu-library": found["gpu_library"]["status"],
        **_gpu_labels(found["gpus"]),
        **_cpu_labels(found["cpu"]),
    }
    return "".join(f"{NFD_PREFIX}{name}={_nfd_value(value)}\n" for name, value in labels.items())


def _agreed(gpus: list[Gpu], vendor_id: int, key: str) -> str:
    """The value of key that every GPU of the vendor has, or empty where one differs or is unknown."""
    values = {gpu[key] for gpu in gpus if gpu["vendor_id"] == vendor_id}  # type: ignore[literal-required]
    if len(values) != 1:
        return ""
    value = values.pop()
    return value if isinstance(value, str) else ""


def _gpu_labels(gpus: list[Gpu]) -> dict[str, str]:
    """How many GPUs, the largest memory in whole GiB (rounded down), and the build the NVIDIA
    GPUs and the AMD GPUs each need where all of theirs agree."""
    totals = [gpu["memory_total_bytes"] for gpu in gpus if gpu["memory_total_bytes"] is not None]
    return {
        "gpu-count": str(len(gpus)),
        "gpu-memory-gib": str(max(totals) // GIB) if totals else "",
        "cuda-compute-capability": _agreed(gpus, _adapter.NVIDIA, "compute_capability"),
        "gfx-target": _agreed(gpus, AMD, "gfx_target"),
    }


def _cpu_labels(cpu: Cpu) -> dict[str, str]:
    """The x86-64 level and the count of performance CPUs where there are two kinds of core;
    node-feature-discovery's own CPU source labels the CPUID flags, so they are not repeated."""
    performance = [kind["cpus"] for kind in cpu["core_kinds"] if kind["kind"] == "performance"]
    return {
        "cpu-isa-level": cpu["isa_level"] or "",
        "performance-cpus": str(performance[0]) if performance and len(cpu["core_kinds"]) > 1 else "",
    }
