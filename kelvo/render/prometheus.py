"""``kelvo --format prometheus``: one probe in the Prometheus text exposition format 0.0.4,
which node_exporter's textfile collector reads."""

from __future__ import annotations

from collections.abc import Iterable

from kelvo import __version__
from kelvo.render._adapter import hex_id
from kelvo.types import TIERS, Adapter, Cpu, Inventory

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
    facts, limits, effective, memory = found["facts"], found["limits"], found["effective"], found["memory"]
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
            "Main memory of the machine as the kernel reports it, in bytes: what the tier's rules compare.",
            [({}, facts["ram_bytes"])],
        ),
        (
            "kelvo_installed_memory_bytes",
            "Memory installed in the machine, in bytes: the memory devices udev recorded from the SMBIOS "
            "tables, else the kernel's memory blocks; about 0.5 to 1.5 GiB above kelvo_memory_bytes; "
            "present only when known.",
            _present(memory["installed_bytes"]),
        ),
        (
            "kelvo_memory_available_bytes",
            "Memory the machine can still give without swapping (MemAvailable of /proc/meminfo), in bytes; "
            "present only when known.",
            _present(memory["available_bytes"]),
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
            _present(limits["memory_bytes"]),
        ),
        (
            "kelvo_process_memory_available_bytes",
            "Memory this process can still take, in bytes: the least of the machine's available memory and, "
            "for each of its cgroups with a memory limit, the limit less the group's usage plus its inactive "
            "file pages; present only when known.",
            _present(limits["memory_available_bytes"]),
        ),
        (
            "kelvo_cpu_quota",
            "The cgroup CPU quota of this process as a number of CPUs, possibly fractional; "
            "present only with a quota.",
            _present(limits["cpus"]),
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
            "kelvo_adapter_usable",
            "1 when this process can use the card, else 0: its device node opens and no variable of the "
            "compute frameworks (CUDA_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES, HIP_VISIBLE_DEVICES, "
            "GPU_DEVICE_ORDINAL) hides it; one series per card the scan kept.",
            [({"card": card["name"]}, card["usable"]) for card in limits["adapters"]],
        ),
        (
            "kelvo_gpu_library_status",
            'The NVIDIA management library\'s answer: status is "not needed" (no NVIDIA '
            'adapter, so it was not loaded), "not found", "incomplete" (a function missing), "init failed" or '
            '"ok"; detail is the loader\'s message, the missing functions or the failed call; always 1.',
            [({"status": library["status"], "detail": library["detail"] or ""}, 1)],
        ),
    ]
    families += _cpu_families(found["cpu"])
    lines = [line for name, help_text, samples in families for line in _family(name, help_text, samples)]
    return "\n".join(lines) + "\n"


def _present(value: int | float | None) -> list[_Sample]:
    """One unlabelled sample of a value, or none when it is not known."""
    return [({}, value)] if value is not None else []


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


def _cpu_families(cpu: Cpu) -> list[tuple[str, str, list[_Sample]]]:
    """What a program picks its build and threads by: the CPU's maker, model and x86-64
    level, each instruction set, the CPUs of each kind of core."""
    return [
        (
            "kelvo_cpu_info",
            "The CPU's vendor (vendor_id, or the Arm implementer's name), model (its model name, or the Arm "
            "cores' name) and x86-64 psABI level from /proc/cpuinfo, each empty when the text gives none or "
            "no x86-64 program runs; always 1.",
            [
                (
                    {
                        "vendor": cpu["vendor"] or "",
                        "model": cpu["model"] or "",
                        "isa_level": cpu["isa_level"] or "",
                    },
                    1,
                )
            ],
        ),
        (
            "kelvo_cpu_feature",
            "One series per instruction set of kelvo's list that every processor's flags (x86) or "
            "Features (Arm) line shows, as the kernel enabled it; always 1.",
            [({"feature": feature}, 1) for feature in cpu["features"]],
        ),
        (
            "kelvo_cpu_kind_cpus",
            "Online logical CPUs of each kind of core (performance, efficiency); present only on a "
            "machine with two kinds.",
            [({"kind": kind["kind"]}, kind["cpus"]) for kind in cpu["core_kinds"]],
        ),
    ]
