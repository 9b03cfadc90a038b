# pyright: strict
"""Wrong uses of _kelvo, kelvo.cli and kelvo.render, one a line, each marked with the mypy
error code it must draw. Both type checkers must reject every marked line and
no other; the file is never run."""

import _kelvo

import kelvo.cli
import kelvo.render
import kelvo.render.text

_kelvo.detect_kelvo_word(1)  # E: call-arg
_kelvo.detect_hw_facts(full=True)  # E: call-arg
_kelvo.detect_facts()  # E: attr-defined
_kelvo.detect_hw_facts()["ram_byte"]  # E: typeddict-item
word: bytes = _kelvo.detect_kelvo_word()  # E: assignment
reason: int = _kelvo.detect_kelvo()[1]  # E: assignment
third = _kelvo.detect_kelvo()[2]  # E: misc
cores: str = _kelvo.detect_hw_facts()["physical_cores"]  # E: assignment
vram: bytes = _kelvo.detect_hw_facts()["vram_bytes"]  # E: assignment
arc: str = _kelvo.detect_hw_facts()["is_intel_arc"]  # E: assignment
version: int = _kelvo.__version__  # E: assignment
status: str = kelvo.cli.main([])  # E: assignment
kelvo.cli.main([1])  # E: list-item
kelvo.render.text.gpu_kind_name("discrete")  # E: arg-type
kelvo.render.render(kelvo.inventory(), "yaml")  # E: arg-type
kelvo.inventory()["adapters"][0]["vendor"].upper()  # E: union-attr
kelvo.inventory()["next_tier"]["tier"]  # E: index
kelvo.inventory()["rules"][0]["step"]  # E: typeddict-item
limit: int = kelvo.inventory()["limits"]["memory_bytes"]  # E: assignment
huge: kelvo.Tier = "Huge"  # E: assignment
machine_tier: kelvo.Tier = _kelvo.detect_kelvo_word()  # E: assignment
level: kelvo.IsaLevel = "x86-64-v5"  # E: assignment
kelvo.inventory()["cpu"]["model"].lower()  # E: union-attr
kelvo.inventory()["cpu"]["core_kinds"][0]["cores"]  # E: typeddict-item
