"""Kelvo hardware classification (native extension)"""

from typing import TypedDict

__version__: str

# detect_hw_facts() returns a plain dict at run time; this names its keys and
# value types for type checkers only, which is why the name is private;
# kelvo.HwFacts is the same shape under a public name.
class _HwFacts(TypedDict):
    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int  # 0 none, 1 integrated, 2 unified, 3 discrete
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

def detect_kelvo_word() -> str:
    """Return the hardware classification as a single string (e.g., 'User', 'Developer')."""

def detect_kelvo() -> tuple[str, str]:
    """Return a tuple of (kelvo_name, reason_string) explaining the classification."""

def detect_hw_facts() -> _HwFacts:
    """Return a dictionary containing raw hardware facts detected on the system."""
