"""The formats for fleets, judged by the programs that read them: the Prometheus
text format by prometheus_client's parser and by node_exporter itself, the
node-feature-discovery file by the Kubernetes label rules, ``kelvo --json`` by a
JSON Schema validator, and the schema held against the TypedDicts it is written from."""

import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sysconfig
import threading
import time
import types
import typing
import urllib.request
from pathlib import Path

import _kelvo
import jsonschema
import pytest
import referencing
import simulate
from prometheus_client.parser import text_string_to_metric_families
from simulate import FIXTURE_SYS, GIB, Machine, cpuinfo_text

import kelvo
import kelvo.inventory_types
from kelvo import _inventory
from kelvo.render import render
from kelvo.render.nfd import NFD_PREFIX
from kelvo.render.schema import schema as inventory_schema
from kelvo.render.schema import schema_text

KELVO = Path(sysconfig.get_path("scripts")) / "kelvo"
DESKTOP_CPU = cpuinfo_text(1, 8, 2)

# The numbers of kelvo_tier and kelvo_effective_tier, which dashboards rely on.
TIER_NUMBERS = {"Mini": 0, "User": 1, "Developer": 2, "Workstation": 3, "Rig": 4}

# A PCI id database (sorted by vendor and device, as the real one is) whose names hold what
# the formats must escape or reduce: quotes, backslashes, non-ASCII letters, a name longer
# than a label value.
ODD_PCI_IDS = """\
# List of PCI IDs (test copy with odd names)
10de  NVIDIA "Ünïcode" \\Back\\slash Corp 显卡
\t25a2  GA107M [GeForce RTX 3050 Mobile / Max-Q] "Laptop GPU" édition spéciale, with a name past sixty-three characters
\t2684  AD102 [GeForce RTX 4090] \\"
8086  Intel "Quoted" \\Back\\slash Corporation
\t46a6  Alder Lake-P GT2 [Iris Xe Graphics] «Ünïcode» 显卡
"""

# Run on the simulated machine: each machine format through --output (with a
# umask that --output must not apply), then the plain report on stdout.
WRITE_EACH_FORMAT = r"""
import os, sys
from kelvo import cli
os.umask(0o077)
for name in ("json", "prometheus", "nfd"):
    assert cli.main(["--format", name, "--output", f"out/kelvo.{name}"]) == 0
sys.exit(cli.main([]))
"""

V2_CONTAINER = "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw,nsdelegate\n"


def broken_library(tmp_path: Path) -> dict[str, str]:
    """LD_LIBRARY_PATH to a GPU library that is no library, in a folder whose name holds a
    quote, a backslash, a line feed and a byte that is not UTF-8: the loader's message,
    which names the file, holds them all."""
    folder = tmp_path / 'lib "q" \\b\nn\udcff'
    folder.mkdir()
    (folder / "libnvidia-ml.so.1").write_bytes(b"not a shared object\n")
    return {"LD_LIBRARY_PATH": str(folder)}


def limited_container(tmp_path: Path) -> Path:
    root = simulate.copy_tree(FIXTURE_SYS / "container", tmp_path / "sys")
    (root / "fs" / "cgroup").mkdir(parents=True, exist_ok=True)
    (root / "fs" / "cgroup" / "memory.max").write_text(f"{6 * GIB}\n")
    (root / "fs" / "cgroup" / "memory.current").write_text(f"{2 * GIB}\n")
    (root / "fs" / "cgroup" / "memory.stat").write_text(f"anon {GIB}\ninactive_file {GIB // 2}\n")
    (root / "fs" / "cgroup" / "memory.high").write_text(f"{5 * GIB}\n")
    (root / "fs" / "cgroup" / "cpu.max").write_text("150000 100000\n")
    return root


# Two DIMMs of 32 GiB and an empty slot, as udev records them.
UDEV_RECORD = (
    "E:MEMORY_DEVICE_0_SIZE=34359738368\nE:MEMORY_DEVICE_1_PRESENT=0\nE:MEMORY_DEVICE_2_SIZE=34359738368\n"
)

ADAPTER_FAMILIES = {"kelvo_adapter_info", "kelvo_adapter_video_memory_bytes", "kelvo_adapter_usable"}


def gpu_server(tmp: Path) -> Machine:
    """A server that loads nvidia.ko without nvidia-drm: two GPUs outside /sys/class/drm of
    different builds, the second's name with a quote and a backslash."""
    sys_tree = tmp / "sys"
    (sys_tree / "class" / "drm").mkdir(parents=True)
    driver = simulate.add_nvidia_driver_gpus(sys_tree, ["0000:01:00.0", "0000:41:00.0"])
    library = {
        "KELVO_STANDIN_DEVICES": f"{24 * GIB},{80 * GIB}",
        "KELVO_STANDIN_BUSIDS": "00000000:01:00.0,00000000:41:00.0",
        "KELVO_STANDIN_NAMES": 'NVIDIA L4,NVIDIA "H100" \\ 80GB',
        "KELVO_STANDIN_CCS": "8.9,9.0",
    }
    return Machine(
        cpuinfo=DESKTOP_CPU,
        sys=sys_tree,
        totalram=256 * GIB,
        nvml="full",
        nvml_env=library,
        proc_driver=driver,
        dev=simulate.nvidia_nodes(2),
    )


# name, the machine (built in tmp_path), the families only some machines have
MACHINES = [
    (
        "hybrid_laptop_with_odd_names",
        lambda tmp: Machine(
            cpuinfo=simulate.hybrid_cpuinfo_text(6, 8),
            # Two NUMA nodes, so that every object of the inventory has an entry.
            sys=simulate.add_numa_nodes(
                simulate.add_hybrid_pmus(
                    simulate.copy_tree(FIXTURE_SYS / "hybrid-laptop", tmp / "sys"), "0-11", "12-19", "0-19"
                ),
                {0: ("0-11", 16 * GIB), 1: ("12-19", 16 * GIB)},
            ),
            totalram=32 * GIB,
            nvml="full",
            nvml_env={"KELVO_STANDIN_DEVICES": str(8 * GIB)},
            pci_ids=ODD_PCI_IDS,
        ),
        ADAPTER_FAMILIES | {"kelvo_cpu_kind_cpus", "kelvo_process_kind_cpus"},
    ),
    (
        "nvidia_library_that_fails_to_load",
        lambda tmp: Machine(
            cpuinfo=DESKTOP_CPU,
            sys=FIXTURE_SYS / "nvidia-desktop",
            totalram=64 * GIB,
            env=broken_library(tmp),
            pci_ids=ODD_PCI_IDS,
        ),
        ADAPTER_FAMILIES,
    ),
    (
        "container_with_memory_limit_and_quota",
        lambda tmp: Machine(
            cpuinfo=DESKTOP_CPU,
            sys=limited_container(tmp),
            totalram=64 * GIB,
            proc_self={"mountinfo": V2_CONTAINER, "cgroup": "0::/\n"},
            udev_record=UDEV_RECORD,
        ),
        {
            "kelvo_memory_limit_bytes",
            "kelvo_process_memory_high_bytes",
            "kelvo_cpu_quota",
            "kelvo_installed_memory_bytes",
        },
    ),
    ("gpu_server_without_nvidia_drm", lambda tmp: gpu_server(tmp), set()),
]
OPTIONAL_FAMILIES = ADAPTER_FAMILIES | {
    "kelvo_memory_limit_bytes",
    "kelvo_process_memory_high_bytes",
    "kelvo_cpu_quota",
    "kelvo_installed_memory_bytes",
    "kelvo_cpu_kind_cpus",
    "kelvo_process_kind_cpus",
}
ODD_LAPTOP, ODD_LIBRARY = (build for _, build, _ in MACHINES[:2])


def write_formats(machine_run, tmp_path: Path, machine: Machine) -> tuple[dict, dict[str, str], str]:
    """The inventory, the text of each machine format as --output wrote it, and the plain report."""
    (tmp_path / "out").mkdir()
    done = machine_run.run(machine, WRITE_EACH_FORMAT)
    assert done.returncode == 0, done.stderr
    written = sorted(os.listdir(tmp_path / "out"))
    assert written == ["kelvo.json", "kelvo.nfd", "kelvo.prometheus"], "a temporary file was left behind"
    texts = {}
    for name in written:
        path = tmp_path / "out" / name
        assert path.stat().st_mode & 0o777 == 0o644
        texts[path.suffix[1:]] = path.read_text(encoding="utf-8")
    found = json.loads(texts["json"])
    assert done.stdout.splitlines()[0] == f"{found['tier']}: {found['reason']}"  # --output kept stdout clean
    return found, texts, done.stdout


# Each family of the Prometheus text and what its series come from: one series of the inventory
# (""), or one per item of a list in it; the value and each label, a path in that inventory or
# item ("" the item itself), a constant, or a function of it. A bool reads 1 or 0 as a value and
# "true" or "false" as a label, a tier its number, an id four hex digits, and an unknown value
# (None) leaves its family out and a label empty.
def addressed_gpus(found: dict) -> list[dict]:
    """The GPUs whose series a family holds: those with a PCI address, which tells them apart."""
    return [gpu for gpu in found["gpus"] if gpu["pci_address"] is not None]


PROMETHEUS_FAMILIES = [
    (
        "kelvo_info",
        "",
        1,
        {
            "tier": "tier",
            "reason": "reason",
            "effective_tier": "effective.tier",
            "version": lambda _: _kelvo.__version__,
        },
    ),
    ("kelvo_tier", "", "tier", {}),
    ("kelvo_effective_tier", "", "effective.tier", {}),
    ("kelvo_memory_bytes", "", "facts.ram_bytes", {}),
    ("kelvo_installed_memory_bytes", "", "memory.installed_bytes", {}),
    ("kelvo_memory_available_bytes", "", "memory.available_bytes", {}),
    ("kelvo_physical_cores", "", "facts.physical_cores", {}),
    ("kelvo_logical_threads", "", "facts.logical_threads", {}),
    ("kelvo_video_memory_bytes", "", "facts.vram_bytes", {}),
    ("kelvo_discrete_gpu", "", "facts.has_discrete_gpu", {}),
    ("kelvo_intel_arc", "", "facts.is_intel_arc", {}),
    ("kelvo_memory_limit_bytes", "", "limits.memory_bytes", {}),
    ("kelvo_process_memory_available_bytes", "", "limits.memory_available_bytes", {}),
    ("kelvo_cpu_quota", "", "limits.cpus", {}),
    ("kelvo_usable_cpus", "", "limits.usable_cpus", {}),
    ("kelvo_process_usable_cores", "", "limits.usable_cores", {}),
    ("kelvo_process_compute_threads", "", "limits.compute_threads", {}),
    ("kelvo_process_memory_high_bytes", "", "limits.memory_high_bytes", {}),
    (
        "kelvo_adapter_info",
        "adapters",
        1,
        {
            "card": "name",
            "pci_address": "pci_address",
            "vendor_id": "vendor_id",
            "device_id": "device_id",
            "vendor": "vendor",
            "device": "device",
            "chosen": "chosen",
            "skipped": "skipped",
        },
    ),
    ("kelvo_adapter_video_memory_bytes", "adapters", "vram_bytes", {"card": "name"}),
    ("kelvo_adapter_usable", "limits.adapters", "usable", {"card": "name"}),
    (
        "kelvo_gpu_info",
        lambda found: addressed_gpus(found),
        1,
        {
            "pci_address": "pci_address",
            "card": "card",
            "vendor_id": "vendor_id",
            "device_id": "device_id",
            "name": "name",
            "driver": "driver",
            "driver_version": "driver_version",
            "compute_capability": "compute_capability",
            "gfx_target": "gfx_target",
            "source": "source",
        },
    ),
    (
        "kelvo_gpu_memory_total_bytes",
        lambda found: addressed_gpus(found),
        "memory_total_bytes",
        {"pci_address": "pci_address"},
    ),
    (
        "kelvo_gpu_memory_free_bytes",
        lambda found: addressed_gpus(found),
        "memory_free_bytes",
        {"pci_address": "pci_address"},
    ),
    ("kelvo_gpu_usable", lambda found: addressed_gpus(found), "usable", {"pci_address": "pci_address"}),
    ("kelvo_gpu_library_status", "", 1, {"status": "gpu_library.status", "detail": "gpu_library.detail"}),
    ("kelvo_cpu_info", "", 1, {"vendor": "cpu.vendor", "model": "cpu.model", "isa_level": "cpu.isa_level"}),
    ("kelvo_cpu_feature", "cpu.features", 1, {"feature": ""}),
    ("kelvo_cpu_kind_cpus", "cpu.core_kinds", "cpus", {"kind": "kind"}),
    ("kelvo_process_kind_cpus", "cpu.core_kinds", "usable_cpus", {"kind": "kind"}),
]


def inventory_value(source, item):
    if callable(source):
        return source(item)
    if not isinstance(source, str):
        return source
    for key in source.split(".") if source else []:
        item = item[key]
    return item


def sample_value(value) -> float | None:
    if isinstance(value, str):
        return TIER_NUMBERS[value]
    return int(value) if isinstance(value, bool) else value  # the parser reads an integer whole


def label_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return f"{value:04x}"
    return "" if value is None else value


def expected_series(found: dict, series_from: str, value, labels: dict) -> list[tuple[dict, float]]:
    """The series a family must hold, from the inventory: a labels dict and a value each."""
    items = inventory_value(series_from, found) if series_from else [found]
    series = []
    for item in items:
        number = sample_value(inventory_value(value, item))
        if number is not None:
            series.append(
                ({name: label_value(inventory_value(path, item)) for name, path in labels.items()}, number)
            )
    return series


def assert_exposition(text: str) -> None:
    """Each kelvo family's HELP and TYPE lines once, in that order, before its samples, which
    stand together: a family never begins twice."""
    finished: set[str] = set()
    family, typed = None, False
    for line in text.splitlines():
        if not line.removeprefix("# HELP ").removeprefix("# TYPE ").startswith("kelvo_"):
            continue  # what node_exporter adds of its own
        if line.startswith("# HELP "):
            name = line.split(" ", 3)[2]
            assert name not in finished, f"a second HELP line of {name}"
            assert name != family, f"a second HELP line of {name}"
            if family is not None:
                finished.add(family)
            family, typed = name, False
        elif line.startswith("# TYPE "):
            assert line.split(" ")[2] == family, f"a TYPE line out of place: {line!r}"
            assert not typed, f"a second TYPE line: {line!r}"
            typed = True
        elif line and not line.startswith("#"):
            name = re.split(r"[{ ]", line, maxsplit=1)[0]
            assert name == family, f"a sample outside its family's lines: {line!r}"
            assert typed, f"a sample before its family's TYPE line: {line!r}"


def assert_prometheus_holds(text: str, found: dict) -> None:
    """The Prometheus text of an inventory, read by prometheus_client's parser: every family
    of the table and no other, each a documented gauge whose series carry the same label names,
    holding exactly the series that the inventory's values give."""
    assert_exposition(text)
    families = {f.name: f for f in text_string_to_metric_families(text) if f.name.startswith("kelvo_")}
    assert set(families) <= {row[0] for row in PROMETHEUS_FAMILIES}, "a family the table does not know"
    for name, series_from, value, labels in PROMETHEUS_FAMILIES:
        expected = expected_series(found, series_from, value, labels)
        family = families.get(name)
        if not expected:
            assert family is None, f"{name} without a value to show"
            continue
        assert family is not None, f"{name} is missing"
        assert family.type == "gauge", name
        assert family.documentation, name
        assert {frozenset(sample.labels) for sample in family.samples} == {frozenset(labels)}, name
        assert [sample.name for sample in family.samples] == [name] * len(family.samples)
        # In the inventory's order in our text; node_exporter sorts a family's series.
        assert sorted((sorted(s.labels.items()), s.value) for s in family.samples) == sorted(
            (sorted(labels.items()), number) for labels, number in expected
        ), name


def parsed_samples(text: str, prefix: str = "kelvo_") -> dict[tuple[str, frozenset], float]:
    """The samples prometheus_client's parser reads, each family a documented gauge."""
    samples = {}
    for family in text_string_to_metric_families(text):
        if not family.name.startswith(prefix):
            continue
        assert family.type == "gauge", family.name
        assert family.documentation, family.name
        for sample in family.samples:
            key = (sample.name, frozenset(sample.labels.items()))
            assert key not in samples, f"two samples {key}"
            samples[key] = sample.value
    return samples


# A Kubernetes label: an optional DNS subdomain prefix and "/", then the name;
# name and value at most 63 characters of [A-Za-z0-9._-], alphanumeric at both ends.
LABEL_PART = r"[A-Za-z0-9]([A-Za-z0-9._-]{0,61}[A-Za-z0-9])?"
DNS_LABEL = r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?"
LABEL_LINE = re.compile(
    rf"(?:(?P<prefix>{DNS_LABEL}(\.{DNS_LABEL})*)/)?(?P<name>{LABEL_PART})=(?P<value>({LABEL_PART})?)"
)


def nfd_labels(text: str) -> dict[str, str]:
    labels = {}
    assert text.endswith("\n")
    for line in text.splitlines():
        match = LABEL_LINE.fullmatch(line)
        assert match is not None, f"not a valid label line: {line!r}"
        assert len(match["prefix"] or "") <= 253
        assert match["prefix"] == NFD_PREFIX.rstrip("/")
        assert match["name"] not in labels
        labels[match["name"]] = match["value"]
    return labels


@pytest.mark.parametrize("name, build, families", MACHINES, ids=[m[0] for m in MACHINES])
def test_each_format_on_simulated_machines(machine_run, tmp_path, name, build, families):
    found, texts, _ = write_formats(machine_run, tmp_path, build(tmp_path))
    jsonschema.Draft202012Validator(inventory_schema()).validate(found)
    assert_prometheus_holds(texts["prometheus"], found)
    samples = parsed_samples(texts["prometheus"])
    assert {family for family, _ in samples} & OPTIONAL_FAMILIES == families

    labels = nfd_labels(texts["nfd"])
    facts = found["facts"]
    chosen = next((a for a in found["adapters"] if a["chosen"]), None)
    installed = found["memory"]["installed_bytes"]
    assert labels["installed-memory-gib"] == (str(installed // GIB) if installed is not None else "")
    assert {
        key: labels[key]
        for key in (
            "tier",
            "effective-tier",
            "discrete-gpu",
            "video-memory-gib",
            "memory-gib",
            "physical-cores",
            "logical-threads",
            "gpu-vendor-id",
            "cpu-isa-level",
            "performance-cpus",
        )
    } == {
        "tier": found["tier"],
        "effective-tier": found["effective"]["tier"],
        "discrete-gpu": "true" if facts["has_discrete_gpu"] else "false",
        "video-memory-gib": str(facts["vram_bytes"] // GIB),
        "memory-gib": str(facts["ram_bytes"] // GIB),
        "physical-cores": str(facts["physical_cores"]),
        "logical-threads": str(facts["logical_threads"]),
        "gpu-vendor-id": f"{chosen['vendor_id']:04x}" if chosen else "",
        "cpu-isa-level": found["cpu"]["isa_level"] or "",
        "performance-cpus": next(
            (str(k["cpus"]) for k in found["cpu"]["core_kinds"] if k["kind"] == "performance"), ""
        ),
    }
    gpus = found["gpus"]
    totals = [gpu["memory_total_bytes"] for gpu in gpus if gpu["memory_total_bytes"] is not None]

    def agreed(vendor_id: int, key: str) -> str:
        values = {gpu[key] for gpu in gpus if gpu["vendor_id"] == vendor_id}
        return values.pop() if len(values) == 1 and None not in values else ""

    assert {
        key: labels[key] for key in ("gpu-count", "gpu-memory-gib", "cuda-compute-capability", "gfx-target")
    } == {
        "gpu-count": str(len(gpus)),
        "gpu-memory-gib": str(max(totals) // GIB) if totals else "",
        "cuda-compute-capability": agreed(0x10DE, "compute_capability"),
        "gfx-target": agreed(0x1002, "gfx_target"),
    }
    if chosen is not None and chosen["vendor_id"] == 0x10DE:
        # The machine's text, reduced to the label alphabet: accents dropped, other runs one "-".
        assert labels["gpu-vendor"] == "NVIDIA-Unicode-Back-slash-Corp"


def test_texts_with_quotes_backslashes_and_line_feeds_reach_the_labels_whole(machine_run, tmp_path):
    laptop, texts, _ = write_formats(machine_run, tmp_path, ODD_LAPTOP(tmp_path))
    names = {(a["vendor"], a["device"]) for a in laptop["adapters"]}
    assert (
        'Intel "Quoted" \\Back\\slash Corporation',
        "Alder Lake-P GT2 [Iris Xe Graphics] «Ünïcode» 显卡",
    ) in names
    labels = nfd_labels(texts["nfd"])
    assert labels["gpu-device"] == "GA107M-GeForce-RTX-3050-Mobile-Max-Q-Laptop-GPU-edition-special"  # 63

    shutil.rmtree(tmp_path / "out")
    desktop, texts, report = write_formats(machine_run, tmp_path, ODD_LIBRARY(tmp_path))
    detail = desktop["gpu_library"]["detail"]
    assert desktop["gpu_library"]["status"] == "not found"
    assert 'lib "q" \\b\nn\ufffd/libnvidia-ml.so.1' in detail
    sample = parsed_samples(texts["prometheus"])
    assert (
        sample[("kelvo_gpu_library_status", frozenset({"status": "not found", "detail": detail}.items()))]
        == 1
    )
    assert nfd_labels(texts["nfd"])["gpu-device"] == "AD102-GeForce-RTX-4090"
    assert "video memory: unknown (the NVIDIA management library was not found)" in report


def test_the_schema_refuses_what_kelvo_would_never_print(machine_run, tmp_path):
    found, _, _ = write_formats(machine_run, tmp_path, ODD_LAPTOP(tmp_path))
    validator = jsonschema.Draft202012Validator(inventory_schema())
    jsonschema.Draft202012Validator.check_schema(inventory_schema())
    validator.validate(found)
    without_tier = {key: value for key, value in found.items() if key != "tier"}
    ram_as_text = {**found, "facts": {**found["facts"], "ram_bytes": str(found["facts"]["ram_bytes"])}}
    unknown_tier = {**found, "tier": "Server"}
    unknown_effective_tier = {**found, "effective": {**found["effective"], "tier": "Server"}}
    nameless_adapter = {**found, "adapters": [{k: v for k, v in found["adapters"][0].items() if k != "name"}]}
    unknown_key = {**found, "limits": {**found["limits"], "swap_bytes": 0}}
    unknown_gpu_kind = {**found, "facts": {**found["facts"], "gpu_kind": 7}}
    unknown_feature = {**found, "cpu": {**found["cpu"], "features": ["avx", "avx10"]}}
    unknown_level = {**found, "cpu": {**found["cpu"], "isa_level": "x86-64-v5"}}
    unknown_absence = {**found, "cpu": {**found["cpu"], "isa_level": None, "isa_level_absent": "16-bit"}}
    unknown_kind = {
        **found,
        "cpu": {**found["cpu"], "core_kinds": [{"kind": "big", "cpus": 1, "cpu_list": "0", "model": None}]},
    }
    # The bounds that the types' Schema metadata gives and a Python int does not.
    kind_without_cpus = {
        **found,
        "cpu": {**found["cpu"], "core_kinds": [{**found["cpu"]["core_kinds"][0], "cpus": 0}]},
    }
    negative_cores = {**found, "facts": {**found["facts"], "physical_cores": -1}}
    ram_past_64_bits = {**found, "facts": {**found["facts"], "ram_bytes": 2**64}}
    negative_quota = {**found, "limits": {**found["limits"], "cpus": -0.5}}
    for broken in (
        without_tier,
        ram_as_text,
        unknown_tier,
        unknown_effective_tier,
        nameless_adapter,
        unknown_key,
        unknown_gpu_kind,
        unknown_feature,
        unknown_level,
        unknown_kind,
        unknown_absence,
        kind_without_cpus,
        negative_cores,
        ram_past_64_bits,
        negative_quota,
    ):
        assert not validator.is_valid(broken)


def test_help_lists_every_key_that_json_prints(machine_run, tmp_path):
    # The hybrid laptop fills every object: adapters, library devices, a next tier, kinds of cores.
    found, _, _ = write_formats(machine_run, tmp_path, ODD_LAPTOP(tmp_path))
    printed: dict[str, list[str]] = {}

    def walk(value, path):
        if isinstance(value, dict):
            printed.setdefault(path, list(value))
            for key, child in value.items():
                walk(child, f"{path}.{key}" if path else key)
        elif isinstance(value, list):
            for item in value:
                walk(item, path + "[]")

    walk(found, "")
    help_text = subprocess.run([KELVO, "--help"], capture_output=True, text=True, check=True).stdout
    section = help_text.split("Keys of --json", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    listed: dict[str, list[str]] = {}
    for line in "\n".join(section).replace("\n    ", " ").splitlines():
        path, keys = line.strip().split(": ", 1)
        listed["" if path == "top level" else path] = keys.split(", ")
    assert listed == printed
    assert "Mini < User < Developer < Workstation < Rig" in " ".join(help_text.split())
    assert "README" in help_text


def _hint_parts(hint) -> list:
    if typing.get_origin(hint) in (typing.Union, types.UnionType):
        return list(typing.get_args(hint))
    return [hint]


def _schema_branches(node: dict, resolver) -> list[dict]:
    """The schema's alternatives for a value, one per JSON type it allows, references followed."""
    if "$ref" in node:
        return _schema_branches(resolver.lookup(node["$ref"]).contents, resolver)
    alternatives = node.get("anyOf", [node])
    if len(alternatives) > 1:
        return [branch for alternative in alternatives for branch in _schema_branches(alternative, resolver)]
    if None in node.get("enum", []) and len(node["enum"]) > 1:
        # An enum with null among its values: the values, or null.
        return [{**node, "enum": [v for v in node["enum"] if v is not None]}, {"type": "null"}]
    kinds = node.get("type")
    return [{**node, "type": kind} for kind in kinds] if isinstance(kinds, list) else [node]


JSON_TYPES = {bool: "boolean", int: "integer", float: "number", str: "string", type(None): "null"}


def _assert_described(hint, node: dict, resolver, where: str) -> None:
    """The schema node allows exactly what the type hint allows, object keys at every level."""
    branches = _schema_branches(node, resolver)
    parts = _hint_parts(hint)
    assert len(branches) == len(parts), f"{where}: {hint} against {branches}"
    for part in parts:
        if typing.get_origin(part) is typing.Literal:
            assert any(b.get("enum") == list(typing.get_args(part)) for b in branches), f"{where}: {part}"
        elif typing.is_typeddict(part):
            (branch,) = [b for b in branches if b.get("type") == "object"]
            hints = typing.get_type_hints(part)
            assert list(branch["properties"]) == list(hints), f"{where}: keys of {part.__name__}"
            assert branch["required"] == list(hints), where
            assert branch["additionalProperties"] is False, where
            for key, child in hints.items():
                _assert_described(child, branch["properties"][key], resolver, f"{where}.{key}")
        elif typing.get_origin(part) is list:
            (branch,) = [b for b in branches if b.get("type") == "array"]
            _assert_described(typing.get_args(part)[0], branch["items"], resolver, f"{where}[]")
        else:
            # A plain type: that JSON type, or an enum of such values (gpu_kind's
            # numbers, an int to the type checkers).
            kind = JSON_TYPES[part]
            assert any(
                b.get("type") == kind or ("enum" in b and all(type(v) is part for v in b["enum"]))
                for b in branches
            ), f"{where}: {part} against {branches}"


def test_the_shipped_schema_is_what_tools_schema_writes_from_the_types():
    found = importlib.util.spec_from_file_location("schema_tool", simulate.ROOT / "tools" / "schema.py")
    assert found is not None
    assert found.loader is not None
    tool = importlib.util.module_from_spec(found)
    found.loader.exec_module(tool)
    assert tool.schema_text(kelvo.inventory_types) == schema_text(), "run python3 tools/schema.py"


def test_the_schema_describes_the_typed_dicts_key_for_key():
    schema = inventory_schema()
    resolver = referencing.Registry().with_resource("", referencing.Resource.from_contents(schema)).resolver()
    _assert_described(kelvo.Inventory, schema, resolver, "inventory")
    assert schema["$defs"]["tier"]["enum"] == list(TIER_NUMBERS) == list(kelvo.TIERS)
    assert (
        subprocess.run([KELVO, "--schema"], capture_output=True, text=True, check=True).stdout
        == schema_text()
    )


# The formats over an inventory made here, where a test needs values no simulated machine gives.
# An adapter-access entry's codes where nothing made the card unusable.
NO_CODES = {"why_code": None, "node_group": None, "variable": None, "variable_value": None}

# The GPU of inventory_with's card0, as the gpus list gives it.
GPU = {
    "card": "card0",
    "pci_address": "0000:01:00.0",
    "vendor_id": 0x10DE,
    "device_id": 0x2684,
    "name": "NVIDIA GeForce RTX 4090",
    "discrete": True,
    "driver": "nvidia",
    "driver_version": "550.54.14",
    "memory_total_bytes": 24 * GIB,
    "memory_free_bytes": 20 * GIB,
    "compute_capability": "8.9",
    "gfx_target": None,
    "uuid": "GPU-5f3c0e4a-0000-0000-0000-000000000001",
    "library_index": 0,
    "source": "drm",
    "device_node": "/dev/nvidia0",
    "usable": True,
    "why": None,
    **NO_CODES,
}


def inventory_with(*, facts=None, limits=None, adapters=None, memory=None, cpu=None, **top) -> dict:
    card = {
        "name": "card0",
        "pci_address": "0000:01:00.0",
        "vendor_id": 0x10DE,
        "device_id": 0x2684,
        "vendor": "NVIDIA Corporation",
        "device": "AD102 [GeForce RTX 4090]",
        "discrete": True,
        "vram_bytes": 24 * GIB,
        "shared_memory_bytes": None,
        "is_arc": False,
        "score": 1_999_024_000,
        "chosen": True,
        "skipped": None,
    }
    machine_facts = {
        "ram_bytes": 64 * GIB,
        "physical_cores": 8,
        "logical_threads": 16,
        "gpu_kind": 3,
        "vram_bytes": 24 * GIB,
        "has_discrete_gpu": True,
        "is_apple_silicon": False,
        "is_intel_arc": False,
        **(facts or {}),
    }
    found = {
        "tier": "Rig",
        "reason": "discrete GPU VRAM kelvo",
        "facts": machine_facts,
        "chosen_adapter": "card0",
        "cpu": {
            "vendor": "AuthenticAMD",
            "model": "AMD Ryzen 7 7700X 8-Core Processor",
            "isa_level": "x86-64-v4",
            "features": [],
            "core_kinds": [],
            "hypervisor": False,
            "isa_level_absent": None,
            "numa_nodes": [],
            **(cpu or {}),
        },
        "adapters": [card] if adapters is None else adapters,
        "gpu_library": {
            "status": "ok",
            "outcome": "devices",
            "detail": None,
            "devices": [],
            "vram_bytes": 24 * GIB,
        },
        "rules": [
            {
                "rule": "graphics",
                "text": "discrete GPU VRAM kelvo",
                "tier": "Rig",
                "fact": None,
                "threshold": None,
                "passed": None,
            }
        ],
        "next_tier": None,
        "kernel_release": "6.1.0-18-amd64",
        "wsl": False,
        "memory": {
            "available_bytes": None,
            "available_source": None,
            "installed_bytes": None,
            "installed_source": None,
            **(memory or {}),
        },
        "limits": {
            "memory_bytes": None,
            "memory_source": None,
            "memory_available_bytes": None,
            "memory_available_source": None,
            "cpus": None,
            "cpus_source": None,
            "affinity_cpus": 16,
            "usable_cpus": 16,
            "usable_cpus_from": "affinity",
            "adapters": [],
            "affinity_cpu_list": "0-15",
            "usable_cores": 8,
            "compute_threads": 16,
            "memory_high_bytes": None,
            "memory_high_source": None,
            **(limits or {}),
        },
        "effective": {
            "tier": "Rig",
            "reason": "discrete GPU VRAM kelvo",
            "facts": machine_facts,
            "chosen_adapter": "card0",
            "lowered_by": {"ram_bytes": None, "logical_threads": None, "physical_cores": None, "gpu": None},
            "chosen_gpu": 0,
        },
        "gpus": [GPU],
        **top,
    }
    jsonschema.Draft202012Validator(inventory_schema()).validate(found)  # one kelvo could print
    return found


def test_a_family_without_a_sample_is_left_out_whole():
    found = inventory_with(adapters=[])
    text = render(found, "prometheus")
    assert_prometheus_holds(text, found)
    for name in (
        "kelvo_memory_limit_bytes",
        "kelvo_cpu_quota",
        "kelvo_adapter_info",
        "kelvo_adapter_video",
        "kelvo_adapter_usable",
        "kelvo_installed_memory_bytes",
        "kelvo_memory_available_bytes",
        "kelvo_process_memory_available_bytes",
        "kelvo_cpu_feature",
        "kelvo_cpu_kind_cpus",
        "kelvo_process_kind_cpus",
        "kelvo_process_memory_high_bytes",
    ):
        assert name not in text
    lines = text.splitlines()
    for number, line in enumerate(lines):  # every TYPE line has a sample of its family under it
        if line.startswith("# TYPE "):
            family = line.split()[2]
            assert re.match(rf"{family}[ {{]", lines[number + 1]), f"no sample under {line!r}"


@pytest.mark.parametrize("tier", list(TIER_NUMBERS))
def test_the_tier_numbers_of_the_help_are_those_of_the_samples(tier):
    found = inventory_with(tier=tier)
    found["effective"] = {**found["effective"], "tier": tier}
    families = {f.name: f for f in text_string_to_metric_families(render(found, "prometheus"))}
    numbering = ", ".join(f"{number} {name}" for name, number in TIER_NUMBERS.items())
    for name in ("kelvo_tier", "kelvo_effective_tier"):
        assert families[name].documentation.endswith(f", as a number: {numbering}."), name
        assert [sample.value for sample in families[name].samples] == [TIER_NUMBERS[tier]]


def test_the_usable_help_names_the_variables_the_probe_reads():
    card = {"name": "card0", "device_node": None, "usable": True, "why": None, **NO_CODES}
    text = render(inventory_with(limits={"adapters": [card]}), "prometheus")
    families = {f.name: f for f in text_string_to_metric_families(text)}
    named = f"({', '.join(_inventory.GPU_VISIBILITY_VARIABLES)})"
    assert named in families["kelvo_adapter_usable"].documentation


# what the inventory holds, the sample line it must give
SAMPLE_LINES = [
    ({"facts": {"ram_bytes": 32 * GIB}}, "kelvo_memory_bytes 34359738368"),
    ({"facts": {"ram_bytes": 2**53 + 1}}, "kelvo_memory_bytes 9007199254740993"),  # past a double's 53 bits
    ({"facts": {"vram_bytes": 2**64 - 1}}, f"kelvo_video_memory_bytes {2**64 - 1}"),
    ({"facts": {"has_discrete_gpu": True}}, "kelvo_discrete_gpu 1"),
    ({"limits": {"memory_bytes": 6 * GIB, "memory_source": "/m"}}, "kelvo_memory_limit_bytes 6442450944"),
    ({"limits": {"cpus": 1.5, "cpus_source": "/c", "usable_cpus": 2}}, "kelvo_cpu_quota 1.5"),
    (
        {"memory": {"installed_bytes": 2**53 + 1, "installed_source": "/run/udev/data/+dmi:id"}},
        "kelvo_installed_memory_bytes 9007199254740993",
    ),
    (
        {"memory": {"available_bytes": 3 * GIB, "available_source": "/proc/meminfo"}},
        "kelvo_memory_available_bytes 3221225472",
    ),
    (
        {"limits": {"memory_available_bytes": 0, "memory_available_source": "/m"}},
        "kelvo_process_memory_available_bytes 0",
    ),
    (
        {
            "limits": {
                "adapters": [
                    {
                        "name": "card0",
                        "device_node": None,
                        "usable": False,
                        "why": "x",
                        **NO_CODES,
                        "why_code": "other",
                    }
                ]
            }
        },
        'kelvo_adapter_usable{card="card0"} 0',
    ),
]


@pytest.mark.parametrize(
    "changes, line",
    SAMPLE_LINES,
    ids=[line.split()[0] + "_" + line.split()[1][:6] for _, line in SAMPLE_LINES],
)
def test_integer_samples_are_written_whole(changes, line):
    found = inventory_with(**changes)
    text = render(found, "prometheus")
    assert line in text.splitlines()
    assert_prometheus_holds(text, found)


def test_pci_ids_are_four_hex_digits_in_every_format():
    card = {
        **inventory_with()["adapters"][0],
        "vendor_id": 0x0E11,
        "device_id": 0x00B1,
        "vendor": None,
        "device": None,
    }
    found = inventory_with(adapters=[card])
    (labels,) = [
        s.labels
        for f in text_string_to_metric_families(render(found, "prometheus"))
        for s in f.samples
        if s.name == "kelvo_adapter_info"
    ]
    assert (labels["vendor_id"], labels["device_id"]) == ("0e11", "00b1")
    nfd = nfd_labels(render(found, "nfd"))
    assert (nfd["gpu-vendor-id"], nfd["gpu-device-id"]) == ("0e11", "00b1")


# the adapter's vendor name, its label value
LABEL_VALUES = [
    ("Red Hat, Inc.", "Red-Hat-Inc"),
    ("_Intel_", "Intel"),
    (".NVIDIA.", "NVIDIA"),
    ("-- AMD --", "AMD"),
    ("a" * 62 + ".b", "a" * 62),  # cut to 63 first, then its end trimmed
    ("a" * 62 + " b", "a" * 62),
    ("b" + "." * 70 + "c", "b"),
]


@pytest.mark.parametrize("vendor, value", LABEL_VALUES, ids=[f"case_{n}" for n in range(len(LABEL_VALUES))])
def test_a_label_value_is_cut_then_trimmed_to_alphanumeric_ends(vendor, value):
    card = {**inventory_with()["adapters"][0], "vendor": vendor}
    assert nfd_labels(render(inventory_with(adapters=[card]), "nfd"))["gpu-vendor"] == value


def test_whole_gib_labels_are_rounded_down():
    found = inventory_with(facts={"ram_bytes": int(23.6 * GIB), "vram_bytes": int(7.99 * GIB)})
    labels = nfd_labels(render(found, "nfd"))
    assert (labels["memory-gib"], labels["video-memory-gib"]) == ("23", "7")
    assert labels["installed-memory-gib"] == ""  # unknown: the name stays, its value empty
    found = inventory_with(memory={"installed_bytes": 32 * GIB - 1, "installed_source": "/m"})
    assert nfd_labels(render(found, "nfd"))["installed-memory-gib"] == "31"


@pytest.fixture
def node_exporter(tmp_path):
    """Debian's prometheus-node-exporter on a free loopback port with only the textfile
    collector, reading tmp_path/textfile; yields its /metrics address and that folder."""
    binary = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if binary is None:
        if os.environ.get("CI") == "true":
            pytest.fail("prometheus-node-exporter is not installed; CI=true, so this test must run")
        pytest.skip("prometheus-node-exporter is not installed")
    folder = tmp_path / "textfile"
    folder.mkdir()
    # Not the sanitizer's preloads of tools/sanitize: the exporter is not the code under test.
    exporter_env = {
        name: value for name, value in os.environ.items() if not name.startswith(("LD_", "ASAN_", "UBSAN_"))
    }
    for _ in range(5):  # another program may take the port between our look and its bind
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(tmp_path / "exporter.log", "w") as log:
            process = subprocess.Popen(
                [
                    binary,
                    f"--web.listen-address=127.0.0.1:{port}",
                    "--collector.disable-defaults",
                    "--collector.textfile",
                    f"--collector.textfile.directory={folder}",
                ],
                stdout=log,
                stderr=subprocess.STDOUT,
                env=exporter_env,
            )
        url = f"http://127.0.0.1:{port}/metrics"
        try:
            deadline = time.monotonic() + 20
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    urllib.request.urlopen(url, timeout=5).close()
                except OSError:
                    time.sleep(0.05)
                    continue
                yield url, folder
                return
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    pytest.fail(f"node_exporter did not start: {(tmp_path / 'exporter.log').read_text()}")


def scrape(url: str) -> str:
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode("utf-8")


REWRITE = r"""
import sys
from kelvo import cli
for _ in range(150):
    assert cli.main(["--format", "prometheus", "--output", PATH]) == 0
"""


def test_node_exporter_reads_every_rewrite_whole(machine_run, tmp_path, node_exporter):
    url, folder = node_exporter
    target = str(folder / "kelvo.prom")
    machine = ODD_LIBRARY(tmp_path)  # odd names and the loader's odd message reach Go's parser too
    (tmp_path / "out").mkdir()
    code = (
        "import sys; from kelvo import cli; sys.exit(cli.main(['--json', '--output', 'out/kelvo.json']) or "
        f"cli.main(['--format', 'prometheus', '--output', {target!r}]))"
    )
    done = machine_run.run(machine, code)
    assert done.returncode == 0, done.stderr
    found = json.loads((tmp_path / "out" / "kelvo.json").read_text())
    first = scrape(url)
    assert parsed_samples(first, "node_textfile_scrape_error") == {
        ("node_textfile_scrape_error", frozenset()): 0
    }
    assert_prometheus_holds(first, found)

    rewrites: list[subprocess.CompletedProcess] = []
    rewriting = threading.Thread(
        target=lambda: rewrites.append(machine_run.run(machine, f"PATH = {target!r}" + REWRITE))
    )
    rewriting.start()
    failures, scrapes = [], 0
    while rewriting.is_alive():
        text = scrape(url)
        scrapes += 1
        errors = parsed_samples(text, "node_textfile_scrape_error")
        if errors != {("node_textfile_scrape_error", frozenset()): 0}:
            failures.append(f"scrape {scrapes}: {errors}")
        if re.search(r"^kelvo_tier \d$", text, re.MULTILINE) is None:
            failures.append(f"scrape {scrapes} lacks kelvo_tier")
    rewriting.join()
    (done,) = rewrites
    assert done.returncode == 0, done.stderr
    assert failures == []
    assert scrapes >= 10, f"only {scrapes} scrapes while the file was rewritten"
    assert os.listdir(folder) == ["kelvo.prom"]
