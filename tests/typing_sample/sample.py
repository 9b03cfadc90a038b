# pyright: strict
"""A small typed program over _kelvo and the kelvo package; mypy --strict and
pyright's strict mode must accept it, and it must also run."""

from __future__ import annotations

import _kelvo

import kelvo
from kelvo.render import render
from kelvo.render.explain import render_explain
from kelvo.render.json import render_json
from kelvo.render.text import gpu_kind_name, render_text


def graphics_summary(facts: kelvo.HwFacts) -> str:
    kind: int = facts["gpu_kind"]
    vram_gib: float = facts["vram_bytes"] / 2**30
    discrete: bool = facts["has_discrete_gpu"]
    arc: bool = facts["is_intel_arc"]
    return f"{gpu_kind_name(kind)} {vram_gib:.1f} GiB discrete={discrete} arc={arc}"


def build_and_threads(found: kelvo.Inventory) -> tuple[str, int]:
    """The README's pick of a build and a thread count."""
    cpu: kelvo.Cpu = found["cpu"]
    features: set[kelvo.CpuFeature] = set(cpu["features"])
    level: kelvo.IsaLevel | None = cpu["isa_level"]
    if level == "x86-64-v4" and "avx512_vnni" in features:
        build = "avx512-vnni"
    elif level in ("x86-64-v3", "x86-64-v4"):
        build = "avx2"
    elif {"sve", "i8mm"} <= features:
        build = "arm-sve-i8mm"
    else:
        build = "generic"
    threads: int | None = found["limits"]["compute_threads"]
    kinds: list[kelvo.CoreKind] = cpu["core_kinds"]
    pinned: str | None = kinds[0]["usable_cpu_list"] if kinds else found["limits"]["affinity_cpu_list"]
    cores: str | None = kinds[0]["model"] if kinds else None
    vendor: str | None = cpu["vendor"]
    guest: bool | None = cpu["hypervisor"]
    nodes: list[kelvo.NumaNode] = cpu["numa_nodes"]
    per_node: list[tuple[int, str, int | None]] = [
        (node["node"], node["usable_cpu_list"], node["memory_bytes"]) for node in nodes if node["usable_cpus"]
    ]
    usable_cores: int | None = found["limits"]["usable_cores"]
    if cpu["isa_level_absent"] == "32-bit-kernel":
        build = "generic"
    print(pinned, cores, vendor, guest, per_node, usable_cores)
    return build, threads or 1


def main() -> int:
    version: str = _kelvo.__version__
    word: str = _kelvo.detect_kelvo_word()
    tier, reason = _kelvo.detect_kelvo()
    facts = _kelvo.detect_hw_facts()
    ram_gib: float = facts["ram_bytes"] / 2**30
    cores: int = facts["physical_cores"]
    threads: int = facts["logical_threads"]
    apple: bool = facts["is_apple_silicon"]
    print(version, word, f"{ram_gib:.1f} GiB", cores, threads, apple, graphics_summary(facts))
    print(render_text(tier, reason, facts), render_json(tier, reason, facts), sep="")
    found: kelvo.Inventory = kelvo.inventory()
    chosen = [a for a in found["adapters"] if a["chosen"]]
    names: list[str | None] = [a["vendor"] for a in chosen]
    status: str = found["gpu_library"]["status"]
    steps: list[str] = [s["rule"] for s in found["rules"]]
    next_tier = found["next_tier"]
    needs: list[str] = next_tier["needs"] if next_tier is not None else []
    memory_limit: int | None = found["limits"]["memory_bytes"]
    quota: float | None = found["limits"]["cpus"]
    usable: int = found["limits"]["usable_cpus"]
    usable_from: str | None = found["limits"]["usable_cpus_from"]
    room: int | None = found["limits"]["memory_available_bytes"]
    high: int | None = found["limits"]["memory_high_bytes"]
    high_source: str | None = found["limits"]["memory_high_source"]
    memory: kelvo.Memory = found["memory"]
    installed: int | None = memory["installed_bytes"]
    cards: list[kelvo.AdapterAccess] = found["limits"]["adapters"]
    hidden: list[str | None] = [card["why"] for card in cards if not card["usable"]]
    gpus: list[kelvo.Gpu] = found["gpus"]
    free: list[int | None] = [gpu["memory_free_bytes"] for gpu in gpus if gpu["usable"]]
    builds: list[str | None] = [gpu["compute_capability"] or gpu["gfx_target"] for gpu in gpus]
    process: kelvo.Effective = found["effective"]
    tier_for_defaults: kelvo.Tier = process["tier"]
    at_least_developer: bool = kelvo.TIERS.index(tier_for_defaults) >= kelvo.TIERS.index("Developer")
    package_version: str = kelvo.__version__
    print(tier_for_defaults, at_least_developer, package_version, build_and_threads(found))
    print(
        names,
        status,
        steps,
        needs,
        memory_limit,
        quota,
        usable,
        usable_from,
        room,
        high,
        high_source,
        installed,
        hidden,
        free,
        builds,
        process["tier"],
        render_explain(found),
        render(found, "prometheus"),
        sep="\n",
    )
    return kelvo.main(["--json"])


if __name__ == "__main__":
    raise SystemExit(main())
