"""What several formats say about a graphics adapter: its PCI ids, its label, the one
the tier uses, why an NVIDIA adapter's video memory is unknown, and a GPU's name."""

from __future__ import annotations

from kelvo.inventory_types import Adapter, Gpu, GpuLibrary

NVIDIA = 0x10DE


def hex_id(value: int | None) -> str:
    """A PCI id as four hex digits, "0fc6"; empty for None."""
    return "" if value is None else f"{value:04x}"


def ids(adapter: Adapter) -> str:
    """ "10de:2204", with "?" for an id that is not known."""
    return ":".join(hex_id(n) or "?" for n in (adapter["vendor_id"], adapter["device_id"]))


def label(adapter: Adapter) -> str:
    """ "card1: NVIDIA Corporation GA102 [GeForce RTX 3090] at 0000:01:00.0", or with the ids
    where the PCI id database does not name it."""
    names = " ".join(n for n in (adapter["vendor"], adapter["device"]) if n)
    if not names or adapter["device"] is None:
        names = " ".join(filter(None, [names, ids(adapter)]))
    text = f"{adapter['name']}: {names}"
    return f"{text} at {adapter['pci_address']}" if adapter["pci_address"] else text


def chosen(adapters: list[Adapter]) -> Adapter | None:
    """The adapter the tier uses, if any."""
    return next((a for a in adapters if a["chosen"]), None)


def unknown_video_memory(adapter: Adapter, library: GpuLibrary | None) -> str | None:
    """Why an NVIDIA adapter's video memory is unknown ("the NVIDIA management library was
    not found"), or None when it is known: only that library gives it."""
    if (
        library is None
        or adapter["vendor_id"] != NVIDIA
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
        if library["outcome"] == "no-devices":
            return f"{name} lists no devices"
        errors = [d["error"] for d in library["devices"] if d["error"]]
        if detail or errors:
            return f"{name} did not answer: {errors[0] if errors else detail}"
        return f"{name} gave no video memory"
    return None


def gpu_name(gpu: Gpu) -> str:
    """A GPU's name, else its PCI ids ("10de:2330"), else "GPU"."""
    if gpu["name"]:
        return gpu["name"]
    if gpu["vendor_id"] is None:
        return "GPU"
    return ":".join(hex_id(n) or "?" for n in (gpu["vendor_id"], gpu["device_id"]))
