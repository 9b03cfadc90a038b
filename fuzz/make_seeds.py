#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets into OUTPUT/<target>/.

The seeds come from what the tests already use: the simulated machines'
cpuinfo texts (simulation/simulate.py), the sysfs fixture trees (tests/fixtures/sys)
and, where it is present, the recorded machine data in ../shared/corpus. The
handwritten seeds under fuzz/seeds/ are passed to the fuzzers separately.

Usage: make_seeds.py OUTPUT
"""

from __future__ import annotations

import hashlib
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True  # leave tests/ as it is
sys.path.insert(0, str(ROOT / "simulation"))

import simulate  # noqa: E402  (the tests' own cpuinfo generator)

FIXTURE_SYS = ROOT / "tests" / "fixtures" / "sys"
CORPUS = simulate.CORPUS
GIB = 1 << 30

# Small sysfs attribute files: the number readers' natural inputs.
NUMBER_FILES = {
    "vendor",
    "device",
    "subsystem_vendor",
    "subsystem_device",
    "class",
    "revision",
    "mem_info_vram_total",
    "mem_info_vis_vram_total",
    "mem_info_gtt_total",
}
COUNTED_KEYS = {"processor", "physical id", "core id"}


class Seeds:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.seen: dict[str, set[bytes]] = {}

    def add(self, target: str, name: str, data: bytes) -> None:
        seen = self.seen.setdefault(target, set())
        if data in seen:
            return
        seen.add(data)
        folder = self.root / target
        folder.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha1(data).hexdigest()[:12]
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)[:80]
        (folder / f"{safe}-{digest}").write_bytes(data)

    def count(self, target: str) -> int:
        return len(self.seen.get(target, ()))


def reduced_cpuinfo(text: bytes) -> bytes:
    """Only the lines that count and the block separators: a whole machine's
    topology in a few bytes per CPU."""
    kept = []
    for line in text.split(b"\n"):
        key = line.split(b":", 1)[0].strip(b" \t\r")
        if not line or (b":" in line and key.decode("latin-1") in COUNTED_KEYS):
            kept.append(line)
    return b"\n".join(kept)


def cpuinfo_seeds(seeds: Seeds) -> None:
    shapes = [
        ("one-cpu", dict(sockets=1, cores=1, threads=1)),
        ("four-cores-two-threads", dict(sockets=1, cores=4, threads=2)),
        ("two-sockets", dict(sockets=2, cores=2, threads=2)),
        ("no-ids", dict(sockets=1, cores=4, threads=2, ids=False)),
        ("no-final-blank", dict(sockets=1, cores=3, threads=1, final_blank=False)),
        ("six-cores", dict(sockets=1, cores=6, threads=1)),
    ]
    texts = []
    for name, shape in shapes:
        text = simulate.cpuinfo_text(**shape).encode()
        texts.append((f"simulated-{name}", text))
        texts.append((f"simulated-{name}-no-line-feed", text.rstrip(b"\n")))
    texts.append(("simulated-empty", b""))
    corpus_dir = CORPUS / "cpuinfo"
    if corpus_dir.is_dir():
        for path in sorted(corpus_dir.glob("*.txt")):
            texts.append((f"recorded-{path.stem}", path.read_bytes()))
    for name, text in texts:
        for target in ("cpuinfo_parser", "probe_files"):
            seeds.add(target, name, text)
            seeds.add(target, name + "-reduced", reduced_cpuinfo(text))


def sysfs_trees() -> list[Path]:
    trees = [p for p in sorted(FIXTURE_SYS.iterdir()) if p.is_dir()]
    drm_corpus = CORPUS / "drm"
    if drm_corpus.is_dir():
        trees += [p for p in sorted(drm_corpus.iterdir()) if p.is_dir()]
    return trees


def sysfs_seeds(seeds: Seeds) -> None:
    for tree in sysfs_trees():
        for path in sorted(tree.rglob("*")):
            if path.is_symlink():
                # The card entries are links: their names are the filter's inputs.
                if path.parent.name == "drm":
                    seeds.add("card_name", path.name, path.name.encode())
                continue
            if path.parent.name == "drm":
                seeds.add("card_name", path.name, path.name.encode())
            if path.is_dir():
                continue
            if path.name in NUMBER_FILES and path.stat().st_size <= 256:
                data = path.read_bytes()
                relative = path.relative_to(tree.parent)
                for target in ("number_readers", "probe_files"):
                    seeds.add(target, str(relative), data)


def record(
    ram: int,
    cores: int,
    threads: int,
    gpu_kind: int,
    vram: int,
    discrete: bool = False,
    apple: bool = False,
    arc: bool = False,
    other_ram: int | None = None,
) -> bytes:
    """The classify target's layout: the eight HwFacts fields, then a second ram_bytes."""
    wrap = (1 << 64) - 1
    data = struct.pack("<Qiii Q BBB", ram & wrap, cores, threads, gpu_kind, vram & wrap, discrete, apple, arc)
    return data + struct.pack("<Q", (other_ram if other_ram is not None else ram + GIB) & wrap)


def classify_seeds(seeds: Seeds) -> None:
    g = GIB
    examples = [  # ram, cores, threads, gpu_kind, vram, discrete, apple, arc
        (4 * g, 8, 16, 3, 24 * g, True, False, False),
        (16 * g, 8, 16, 3, 8 * g, True, False, False),
        (32 * g, 8, 16, 3, 12 * g, True, False, False),
        (64 * g, 16, 32, 3, 24 * g, True, False, False),
        (128 * g, 4, 8, 3, 24 * g, True, False, False),
        (32 * g, 8, 16, 3, 1 * g, True, False, False),
        (16 * g, 4, 8, 1, 0, False, False, False),
        (32 * g, 8, 16, 1, 0, False, False, True),
        (16 * g, 8, 16, 1, 0, False, False, True),
        (8 * g, 4, 8, 1, 0, False, False, True),
        (64 * g, 10, 10, 2, 0, False, False, False),
        (24 * g, 12, 12, 0, 0, False, True, False),
        (16 * g, 0, 8, 0, 0, False, False, False),
        (64 * g, 0, 12, 0, 0, False, False, False),
        (64 * g, 6, 12, 0, 0, False, False, False),
    ]
    for i, fields in enumerate(examples):
        seeds.add("classify", f"example-{i:02d}", record(*fields))
    gate = 15 * g // 2
    edges = {
        "ram-one-below-gate": record(gate - 1, 8, 16, 3, 24 * g, True),
        "ram-at-gate": record(gate, 8, 16, 0, 0),
        "ram-zero": record(0, 0, 0, 0, 0),
        "ram-max": record((1 << 64) - 1, 64, 128, 3, (1 << 64) - 1, True, True, True),
        "vram-at-24": record(128 * g, 16, 32, 3, 24 * g, True),
        "vram-below-24": record(128 * g, 16, 32, 3, 24 * g - 1, True),
        "vram-below-2": record(128 * g, 16, 32, 0, 2 * g - 1, True),
        "ram-one-below-64": record(64 * g - 1, 16, 32, 3, 24 * g, True),
        "arc-at-16": record(16 * g, 8, 16, 1, 0, False, False, True),
        "arc-below-16": record(16 * g - 1, 8, 16, 1, 0, False, False, True),
        "arc-beside-discrete": record(64 * g, 8, 16, 3, 8 * g, False, False, True),
        "apple-beside-discrete": record(64 * g, 8, 16, 0, 8 * g, True, True, False),
        "gpu-kind-7": record(64 * g, 8, 16, 7, 0),
        "gpu-kind-negative": record(64 * g, 8, 16, -1, 0),
        "cores-5": record(64 * g, 5, 64, 0, 0),
        "cores-negative-threads-11": record(64 * g, -1, 11, 0, 0),
        "threads-negative": record(64 * g, 0, -5, 0, 0),
        "ram-decreasing": record(64 * g, 8, 16, 0, 0, other_ram=gate - 1),
    }
    for name, data in edges.items():
        seeds.add("classify", name, data)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    seeds = Seeds(Path(sys.argv[1]))
    cpuinfo_seeds(seeds)
    sysfs_seeds(seeds)
    classify_seeds(seeds)
    for target in ("cpuinfo_parser", "number_readers", "card_name", "classify", "probe_files"):
        (seeds.root / target).mkdir(parents=True, exist_ok=True)
        print(f"{target}: {seeds.count(target)} seeds", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
