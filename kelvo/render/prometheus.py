"""``kelvo --format prometheus``: one probe in the Prometheus text exposition format 0.0.4,
which node_exporter's textfile collector reads."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import NamedTuple

from kelvo import __version__
from kelvo.inventory_types import TIERS, Adapter, Gpu, Inventory
from kelvo.render._adapter import hex_id

__all__ = ["render_prometheus"]


def _escape_label(text: str) -> str:
    # The exposition format's three escapes; every other character stands as it is.
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _help_text(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def _number(value: int | float | bool) -> str:
    # Integers in full (a byte count beyond 2**53 keeps its digits), a quota as Python writes a float.
    return str(int(value)) if isinstance(value, bool) else repr(value)


_Sample = tuple[dict[str, str], int | float | bool]


class _Family(NamedTuple):
    """A metric family: its name, its HELP text, its TYPE, and the samples an inventory gives it."""

    name: str
    help: str
    type: str
    samples: Callable[[Inventory], Iterable[_Sample]]


def _lines(family: _Family, found: Inventory) -> list[str]:
    """HELP, TYPE and one line per sample; nothing when there is no sample."""
    lines = []
    for labels, value in family.samples(found):
        pairs = ",".join(f'{key}="{_escape_label(text)}"' for key, text in labels.items())
        lines.append(
            f"{family.name}{{{pairs}}} {_number(value)}" if pairs else f"{family.name} {_number(value)}"
        )
    if not lines:
        return []
    return [f"# HELP {family.name} {_help_text(family.help)}", f"# TYPE {family.name} {family.type}", *lines]


def render_prometheus(found: Inventory) -> str:
    """One probe in the Prometheus text exposition format 0.0.4, every family a gauge with
    HELP and TYPE; a family without a sample (no memory limit, no adapter) is left out."""
    return "\n".join(line for family in _FAMILIES for line in _lines(family, found)) + "\n"


def _tier_help(what: str) -> str:
    return f"{what}, as a number: " + ", ".join(f"{n} {tier}" for n, tier in enumerate(TIERS)) + "."


def _one(value: int | float | bool) -> list[_Sample]:
    return [({}, value)]


def _present(value: int | float | None) -> list[_Sample]:
    """One unlabelled sample of a value, or none when it is not known."""
    return [({}, value)] if value is not None else []


def _info(found: Inventory) -> list[_Sample]:
    labels = {
        "tier": found["tier"],
        "reason": found["reason"],
        "effective_tier": found["effective"]["tier"],
        "version": __version__,
    }
    return [(labels, 1)]


def _adapter_labels(adapter: Adapter) -> dict[str, str]:
    # The same label names on every card, empty where a value is missing:
    # a family's series must not differ in their label names.
    return {
        "card": adapter["name"],
        "pci_address": adapter["pci_address"] or "",
        "vendor_id": hex_id(adapter["vendor_id"]),
        "device_id": hex_id(adapter["device_id"]),
        "vendor": adapter["vendor"] or "",
        "device": adapter["device"] or "",
        "chosen": "true" if adapter["chosen"] else "false",
        "skipped": adapter["skipped"] or "",
    }


def _addressed(found: Inventory) -> list[Gpu]:
    # A GPU's series are told apart by its PCI address: one without is left out.
    return [gpu for gpu in found["gpus"] if gpu["pci_address"] is not None]


def _gpu_labels(gpu: Gpu) -> dict[str, str]:
    return {
        "pci_address": gpu["pci_address"] or "",
        "card": gpu["card"] or "",
        "vendor_id": hex_id(gpu["vendor_id"]),
        "device_id": hex_id(gpu["device_id"]),
        "name": gpu["name"] or "",
        "driver": gpu["driver"] or "",
        "driver_version": gpu["driver_version"] or "",
        "compute_capability": gpu["compute_capability"] or "",
        "gfx_target": gpu["gfx_target"] or "",
        "source": gpu["source"],
    }


def _gpu_figures(found: Inventory, key: str) -> list[_Sample]:
    figures: list[_Sample] = []
    for gpu in _addressed(found):
        value = gpu[key]  # type: ignore[literal-required]
        if value is not None:
            figures.append(({"pci_address": gpu["pci_address"] or ""}, value))
    return figures


def _gpu_library(found: Inventory) -> list[_Sample]:
    library = found["gpu_library"]
    return [({"status": library["status"], "detail": library["detail"] or ""}, 1)]


def _cpu_info(found: Inventory) -> list[_Sample]:
    cpu = found["cpu"]
    labels = {"vendor": cpu["vendor"] or "", "model": cpu["model"] or "", "isa_level": cpu["isa_level"] or ""}
    return [(labels, 1)]


# Every family in the order the file lists them. The CPU's last: what a program picks its
# build and threads by (the maker, model and x86-64 level, each instruction set, the CPUs
# of each kind of core).
_FAMILIES: tuple[_Family, ...] = (
    _Family(
        "kelvo_info",
        "The machine's tier and the reason the rules gave, the tier this process can use "
        "within its limits, and the kelvo version; always 1.",
        "gauge",
        _info,
    ),
    _Family(
        "kelvo_tier",
        _tier_help("The machine's hardware tier"),
        "gauge",
        lambda found: _one(TIERS.index(found["tier"])),
    ),
    _Family(
        "kelvo_effective_tier",
        _tier_help("The tier this process can use within its cgroup limits and CPU affinity"),
        "gauge",
        lambda found: _one(TIERS.index(found["effective"]["tier"])),
    ),
    _Family(
        "kelvo_memory_bytes",
        "Main memory of the machine as the kernel reports it, in bytes: what the tier's rules compare.",
        "gauge",
        lambda found: _one(found["facts"]["ram_bytes"]),
    ),
    _Family(
        "kelvo_installed_memory_bytes",
        "Memory installed in the machine, in bytes: the memory devices udev recorded from the SMBIOS "
        "tables, else the kernel's memory blocks; about 0.5 to 1.5 GiB above kelvo_memory_bytes; "
        "present only when known.",
        "gauge",
        lambda found: _present(found["memory"]["installed_bytes"]),
    ),
    _Family(
        "kelvo_memory_available_bytes",
        "Memory the machine can still give without swapping (MemAvailable of /proc/meminfo), in bytes; "
        "present only when known.",
        "gauge",
        lambda found: _present(found["memory"]["available_bytes"]),
    ),
    _Family(
        "kelvo_physical_cores",
        "Physical CPU cores of the machine; 0 when /proc/cpuinfo gives no core ids.",
        "gauge",
        lambda found: _one(found["facts"]["physical_cores"]),
    ),
    _Family(
        "kelvo_logical_threads",
        "Logical CPUs (hardware threads) of the machine.",
        "gauge",
        lambda found: _one(found["facts"]["logical_threads"]),
    ),
    _Family(
        "kelvo_video_memory_bytes",
        "Dedicated video memory of the graphics adapter the tier uses, in bytes; "
        "0 without one or when it is unknown.",
        "gauge",
        lambda found: _one(found["facts"]["vram_bytes"]),
    ),
    _Family(
        "kelvo_discrete_gpu",
        "1 when the tier uses a discrete graphics adapter, else 0.",
        "gauge",
        lambda found: _one(found["facts"]["has_discrete_gpu"]),
    ),
    _Family(
        "kelvo_intel_arc",
        "1 when the adapter the tier uses is an Intel Arc-class GPU, else 0.",
        "gauge",
        lambda found: _one(found["facts"]["is_intel_arc"]),
    ),
    _Family(
        "kelvo_memory_limit_bytes",
        "The smallest cgroup memory limit of this process, in bytes; present only with a limit.",
        "gauge",
        lambda found: _present(found["limits"]["memory_bytes"]),
    ),
    _Family(
        "kelvo_process_memory_available_bytes",
        "Memory this process can still take, in bytes: the least of the machine's available memory and, "
        "for each of its cgroups with a memory limit, the limit less the group's usage plus its inactive "
        "file pages; present only when known.",
        "gauge",
        lambda found: _present(found["limits"]["memory_available_bytes"]),
    ),
    _Family(
        "kelvo_cpu_quota",
        "The cgroup CPU quota of this process as a number of CPUs, possibly fractional; "
        "present only with a quota.",
        "gauge",
        lambda found: _present(found["limits"]["cpus"]),
    ),
    _Family(
        "kelvo_usable_cpus",
        "CPUs this process can run on at once: its affinity, lowered to its CPU quota rounded up.",
        "gauge",
        lambda found: _one(found["limits"]["usable_cpus"]),
    ),
    _Family(
        "kelvo_process_usable_cores",
        "Physical cores among the CPUs of this process's affinity, SMT siblings counted once, at most "
        "its CPU quota rounded up; present only when the kernel tells the cores.",
        "gauge",
        lambda found: _present(found["limits"]["usable_cores"]),
    ),
    _Family(
        "kelvo_process_compute_threads",
        "Threads for compute-bound work in this process: the CPUs of its affinity on the strongest kind "
        "of core among those it holds, at most its CPU quota rounded down, at least 1; present only when known.",
        "gauge",
        lambda found: _present(found["limits"]["compute_threads"]),
    ),
    _Family(
        "kelvo_process_memory_high_bytes",
        "The smallest cgroup v2 memory.high of this process, in bytes: above it the kernel throttles the "
        "group and reclaims hard; present only where one is set.",
        "gauge",
        lambda found: _present(found["limits"]["memory_high_bytes"]),
    ),
    _Family(
        "kelvo_adapter_info",
        "One series per card<N> entry of /sys/class/drm: its PCI address, vendor and "
        "device ids in hex, their names from the PCI id database (empty without one), whether the tier uses it, "
        "and why the scan skipped it (empty when kept); always 1.",
        "gauge",
        lambda found: [(_adapter_labels(a), 1) for a in found["adapters"]],
    ),
    _Family(
        "kelvo_adapter_video_memory_bytes",
        "Dedicated video memory of each card, in bytes; 0 when it is unknown or the card was skipped.",
        "gauge",
        lambda found: [({"card": a["name"]}, a["vram_bytes"]) for a in found["adapters"]],
    ),
    _Family(
        "kelvo_adapter_usable",
        "1 when this process can use the card, else 0: its device node opens and no variable of the "
        "compute frameworks (CUDA_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES, HIP_VISIBLE_DEVICES, "
        "GPU_DEVICE_ORDINAL) hides it; one series per card the scan kept.",
        "gauge",
        lambda found: [({"card": card["name"]}, card["usable"]) for card in found["limits"]["adapters"]],
    ),
    _Family(
        "kelvo_gpu_info",
        "One series per GPU with a PCI address, wherever the kernel or the GPU library shows it "
        "(/sys/class/drm, NVIDIA's driver listing, WSL's /dev/dxg): its card, PCI ids in hex, name, "
        "driver and its version, CUDA compute capability or gfx target, and where it was first seen "
        "(drm, nvidia driver, gpu library); a label is empty where its value is unknown; always 1.",
        "gauge",
        lambda found: [(_gpu_labels(gpu), 1) for gpu in _addressed(found)],
    ),
    _Family(
        "kelvo_gpu_memory_total_bytes",
        "Video memory of each GPU, in bytes: the GPU library's for NVIDIA's, amdgpu's mem_info_vram_total; "
        "present only where known.",
        "gauge",
        lambda found: _gpu_figures(found, "memory_total_bytes"),
    ),
    _Family(
        "kelvo_gpu_memory_free_bytes",
        "Video memory free on each GPU now, in bytes: the GPU library's for NVIDIA's, amdgpu's total less "
        "mem_info_vram_used; present only where known.",
        "gauge",
        lambda found: _gpu_figures(found, "memory_free_bytes"),
    ),
    _Family(
        "kelvo_gpu_usable",
        "1 when this process can use the GPU, else 0: its device node opens (or passes the same check) "
        "and no variable of the compute frameworks leaves it out.",
        "gauge",
        lambda found: [
            ({"pci_address": gpu["pci_address"] or ""}, gpu["usable"]) for gpu in _addressed(found)
        ],
    ),
    _Family(
        "kelvo_gpu_library_status",
        'The NVIDIA management library\'s answer: status is "not needed" (no NVIDIA '
        'adapter, so it was not loaded), "not found", "incomplete" (a function missing), "init failed" or '
        '"ok"; detail is the loader\'s message, the missing functions or the failed call; always 1.',
        "gauge",
        _gpu_library,
    ),
    _Family(
        "kelvo_cpu_info",
        "The CPU's vendor (vendor_id, or the Arm implementer's name), model (its model name, or the Arm "
        "cores' name) and x86-64 psABI level from /proc/cpuinfo, each empty when the text gives none or "
        "no x86-64 program runs; always 1.",
        "gauge",
        _cpu_info,
    ),
    _Family(
        "kelvo_cpu_feature",
        "One series per instruction set of kelvo's list that every processor's flags (x86) or "
        "Features (Arm) line shows, as the kernel enabled it; always 1.",
        "gauge",
        lambda found: [({"feature": feature}, 1) for feature in found["cpu"]["features"]],
    ),
    _Family(
        "kelvo_cpu_kind_cpus",
        "Online logical CPUs of each kind of core (performance, efficiency); present only on a "
        "machine with two kinds.",
        "gauge",
        lambda found: [({"kind": kind["kind"]}, kind["cpus"]) for kind in found["cpu"]["core_kinds"]],
    ),
    _Family(
        "kelvo_process_kind_cpus",
        "Logical CPUs of each kind of core (performance, efficiency) that this process's affinity holds; "
        "present only on a machine with two kinds.",
        "gauge",
        lambda found: [({"kind": kind["kind"]}, kind["usable_cpus"]) for kind in found["cpu"]["core_kinds"]],
    ),
)
