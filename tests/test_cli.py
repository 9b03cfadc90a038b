"""The kelvo command as a user meets it: the installed console script and
``python -m kelvo``, run as child processes outside the work tree."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import _kelvo
import pytest

import kelvo
from kelvo import cli
from kelvo.inventory_types import Adapter
from kelvo.render.schema import schema_text
from kelvo.render.text import gpu_kind_name, render_text

FACT_KEYS = [
    "ram_bytes",
    "physical_cores",
    "logical_threads",
    "gpu_kind",
    "vram_bytes",
    "has_discrete_gpu",
    "is_apple_silicon",
    "is_intel_arc",
]
TIERS = {"Mini", "User", "Developer", "Workstation", "Rig"}
LABELS = ["memory", "CPU", "graphics", "video memory", "Intel Arc"]
PROBE_ERROR = "kelvo: cannot probe this machine: "
GIB = 1 << 30

LAUNCHERS = {
    "console script": [str(Path(sysconfig.get_path("scripts")) / "kelvo")],
    "python -m kelvo": [sys.executable, "-m", "kelvo"],
}


@pytest.fixture(params=list(LAUNCHERS))
def launcher(request: pytest.FixtureRequest) -> list[str]:
    command: list[str] = LAUNCHERS[request.param]
    if len(command) == 1:
        assert Path(command[0]).is_file(), f"{command[0]} missing: is the package installed?"
    return command


def run(command: list[str], *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # cwd outside the work tree: `python -m` must find the installed package.
    return subprocess.run([*command, *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def fields(text: str) -> dict[str, str]:
    """The "label: value" lines after the first line of the plain report, and after the line
    of this process's own tier where there is one."""
    lines = text.splitlines()[1:]
    if lines and lines[0].startswith("this process: "):
        lines = lines[1:]
    rows = [line.split(":", 1) for line in lines]
    return {label: value.strip() for label, value in rows}


def test_plain_report(launcher: list[str], tmp_path: Path) -> None:
    result = run(launcher, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    tier, reason = _kelvo.detect_kelvo()
    first, *_ = result.stdout.splitlines()
    assert first == f"{tier}: {reason}"
    report = fields(result.stdout)
    assert list(report) == LABELS
    # The line of this process's tier stands there exactly when a limit lowers a fact (as
    # taskset -c 0 does) or a card is hidden: this process has the child's limits.
    found = kelvo.inventory()
    lowered = found["effective"]["facts"] != found["facts"] or not all(
        card["usable"] for card in found["limits"]["adapters"]
    )
    assert result.stdout.splitlines()[1].startswith("this process: ") == lowered
    facts = _kelvo.detect_hw_facts()
    assert report["graphics"] == gpu_kind_name(facts["gpu_kind"])
    # The kernel's figure, then the installed size where the machine tells it.
    kernel, _, installed = report["memory"].partition(" (")
    assert kernel.endswith(" GiB")
    assert installed == "" or installed.endswith(" GiB installed)")
    assert report["CPU"].startswith(f"{facts['physical_cores']} core")


@pytest.mark.parametrize("args", [["--json"], ["--format", "json"]], ids=["--json", "--format json"])
def test_json_report(launcher: list[str], tmp_path: Path, args: list[str]) -> None:
    result = run(launcher, *args, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    report = json.loads(result.stdout)
    # The keys of the first report stay first, so their readers keep working.
    assert list(report)[:3] == ["tier", "reason", "facts"]
    assert set(report) == set(kelvo.inventory())
    assert report["tier"] in TIERS
    assert (report["tier"], report["reason"]) == _kelvo.detect_kelvo()
    facts = report["facts"]
    assert list(facts) == FACT_KEYS
    assert [type(facts[k]) for k in FACT_KEYS] == [int] * 5 + [bool] * 3
    assert facts == _kelvo.detect_hw_facts()


@pytest.mark.parametrize(
    "args, status, out_starts, err_has",
    [
        (["--version"], 0, f"kelvo {_kelvo.__version__}\n", None),
        (["--help"], 0, "usage: kelvo [-h] [--json] [--format {text,json,prometheus,nfd}]", None),
        (["--jsn"], 2, "", "unrecognized arguments: --jsn"),
        (["extra"], 2, "", "unrecognized arguments: extra"),
        # An abbreviation would change its meaning once a longer option shares its start.
        (["--js"], 2, "", "unrecognized arguments: --js"),
        (["--form", "json"], 2, "", "unrecognized arguments: --form json"),
        (["--format", "yaml"], 2, "", "argument --format: invalid choice: 'yaml'"),
        (
            ["--explain", "--format", "prometheus"],
            2,
            "",
            "argument --explain: not allowed with --format prometheus",
        ),
        (["--json", "--format", "nfd"], 2, "", "argument --json: not allowed with --format nfd"),
        (["--schema", "--json"], 2, "", "argument --schema: not allowed with --json, --format or --explain"),
        (
            ["--schema", "--explain"],
            2,
            "",
            "argument --schema: not allowed with --json, --format or --explain",
        ),
        (
            ["--schema", "--format", "nfd"],
            2,
            "",
            "argument --schema: not allowed with --json, --format or --explain",
        ),
    ],
    ids=[
        "version",
        "help",
        "misspelt option",
        "stray argument",
        "abbreviation",
        "abbreviated option with value",
        "unknown format",
        "explain with a machine format",
        "json with another format",
        "schema with json",
        "schema with explain",
        "schema with a format",
    ],
)
def test_options(
    launcher: list[str], tmp_path: Path, args: list[str], status: int, out_starts: str, err_has: str | None
) -> None:
    result = run(launcher, *args, cwd=tmp_path)
    assert result.returncode == status
    assert result.stdout.startswith(out_starts)
    assert "Traceback" not in result.stderr
    if err_has is None:
        assert result.stderr == ""
    else:
        assert result.stdout == ""
        assert result.stderr.startswith("usage: kelvo")
        assert result.stderr.splitlines()[-1].startswith(f"kelvo: error: {err_has}")


def _closed_pipe() -> int:
    """The write end of a pipe whose reader is gone already."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


@pytest.mark.parametrize(
    "args",
    [[], ["--explain"], ["--help"], ["--version"], ["--output", "-"]],
    ids=["plain", "explain", "help", "version", "output dash"],
)
@pytest.mark.parametrize(
    "stdout, shell, status, err",
    [
        # A closed pipe, as `kelvo --explain | head -1` meets it: quiet, with the
        # status a shell gives a tool that SIGPIPE ended.
        (_closed_pipe, "", 128 + 13, ""),
        (
            lambda: os.open("/dev/full", os.O_WRONLY),
            "",
            1,
            "kelvo: cannot write output: No space left on device\n",
        ),
        (lambda: subprocess.DEVNULL, ">&-", 1, "kelvo: cannot write output: standard output is closed\n"),
    ],
    ids=["closed pipe", "disk full", "closed stdout"],
)
def test_output_errors_end_in_one_line(
    launcher: list[str], tmp_path: Path, args: list[str], stdout, shell: str, status: int, err: str
) -> None:
    target = stdout()
    try:
        result = subprocess.run(
            ["sh", "-c", f'exec "$@" {shell}', "sh", *launcher, *args],
            stdout=target,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            text=True,
            timeout=60,
        )
    finally:
        if isinstance(target, int) and target >= 0:
            os.close(target)
    assert (result.returncode, result.stderr) == (status, err)  # no traceback, no "Exception ignored"


def _needed_or_skip(reason: str) -> None:
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason}; CI=true, so this test must run")
    pytest.skip(reason)


@pytest.fixture
def unreadable_drm(tmp_path: Path) -> str:
    """A shell command prefix that runs the rest of the line in a mount namespace
    where /sys/class/drm exists but cannot be listed."""
    if os.geteuid() != 0:
        _needed_or_skip("needs root for a private mount namespace")
    for tool in ("unshare", "setpriv"):
        if shutil.which(tool) is None:
            _needed_or_skip(f"{tool} is not installed")
    sys_class = tmp_path / "class"
    (sys_class / "drm").mkdir(parents=True)
    (sys_class / "drm").chmod(0)
    # Dropping these two capabilities from the bounding set makes root meet
    # the directory's mode like any other user.
    prefix = (
        f"mount --bind {sys_class} /sys/class && exec setpriv --bounding-set=-dac_override,-dac_read_search"
    )
    check = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"{prefix} true"], capture_output=True, text=True, timeout=60
    )
    if check.returncode != 0:
        _needed_or_skip(f"cannot bind-mount in a new mount namespace: {check.stderr.strip()}")
    return prefix


@pytest.mark.parametrize("args", [[], ["--json"]], ids=["plain", "json"])
def test_probe_error_is_one_line_and_status_1(
    launcher: list[str], unreadable_drm: str, tmp_path: Path, args: list[str]
) -> None:
    command = shlex.join([*launcher, *args])
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"{unreadable_drm} {command}"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith(PROBE_ERROR)
    assert "Permission denied" in line
    assert "/sys/class/drm" in line


def test_schema_is_printed_without_probing(launcher: list[str], unreadable_drm: str, tmp_path: Path) -> None:
    # On the machine where the probe fails (above), --schema still prints.
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"{unreadable_drm} {shlex.join([*launcher, '--schema'])}"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == schema_text()


@pytest.mark.parametrize("args", [[], ["--json"], ["--explain"]])
@pytest.mark.parametrize(
    "error, message",
    [
        (
            RuntimeError("filesystem error: directory iterator cannot open directory"),
            "filesystem error: directory iterator cannot open directory",
        ),
        (OSError(5, "Input/output error"), "[Errno 5] Input/output error"),
        (MemoryError(), "out of memory"),
    ],
    ids=["runtime error", "os error", "memory error without a message"],
)
def test_each_probe_error_kind_is_reported(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    args: list[str],
    error: BaseException,
    message: str,
) -> None:
    def fail() -> None:
        raise error

    monkeypatch.setattr(cli, "inventory", fail)
    assert cli.main(args) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("", PROBE_ERROR + message + "\n")


def facts_with(**changes: int) -> kelvo.HwFacts:
    facts: kelvo.HwFacts = {
        "ram_bytes": 16 * GIB,
        "physical_cores": 8,
        "logical_threads": 16,
        "gpu_kind": 3,
        "vram_bytes": 8 * GIB,
        "has_discrete_gpu": True,
        "is_apple_silicon": False,
        "is_intel_arc": False,
    }
    return {**facts, **changes}  # type: ignore[typeddict-item]


@pytest.mark.parametrize(
    "changes, label, shown",
    [
        ({"gpu_kind": 0}, "graphics", "none"),
        ({"gpu_kind": 1}, "graphics", "integrated"),
        ({"gpu_kind": 2}, "graphics", "unified"),
        ({"gpu_kind": 3}, "graphics", "discrete"),
        ({"gpu_kind": 7}, "graphics", "unknown (7)"),
        ({"gpu_kind": -1}, "graphics", "unknown (-1)"),
        ({"ram_bytes": 16 * GIB}, "memory", "16.00 GiB"),
        # rounded down: just under a threshold never reads as reaching it
        ({"ram_bytes": 16 * GIB - 1}, "memory", "15.99 GiB"),
        ({"ram_bytes": 0}, "memory", "0.00 GiB"),
        ({"ram_bytes": 2**64 - 1}, "memory", "17179869183.99 GiB"),
        ({"vram_bytes": 512 << 20}, "video memory", "0.50 GiB"),
        ({"vram_bytes": 0}, "video memory", "0.00 GiB"),
        ({"physical_cores": 1, "logical_threads": 1}, "CPU", "1 core, 1 thread"),
        ({"physical_cores": 8, "logical_threads": 16}, "CPU", "8 cores, 16 threads"),
        ({"physical_cores": 0, "logical_threads": 4}, "CPU", "0 cores, 4 threads"),
        ({"is_intel_arc": True}, "Intel Arc", "yes"),
        ({"is_intel_arc": False}, "Intel Arc", "no"),
    ],
)
def test_plain_report_units(changes: dict[str, int], label: str, shown: str) -> None:
    text = render_text("Workstation", "discrete GPU", facts_with(**changes))
    assert text.splitlines()[0] == "Workstation: discrete GPU"
    assert fields(text)[label] == shown


def test_plain_report_first_line_without_reason() -> None:
    assert render_text("Mini", "", facts_with()).splitlines()[0] == "Mini"


def adapter(**changes: object) -> Adapter:
    card: Adapter = {
        "name": "card1",
        "pci_address": "0000:01:00.0",
        "vendor_id": 0x10DE,
        "device_id": 0x2204,
        "vendor": "NVIDIA Corporation",
        "device": "GA102 [GeForce RTX 3090]",
        "discrete": True,
        "vram_bytes": 24 * GIB,
        "shared_memory_bytes": None,
        "is_arc": False,
        "score": 1_999_010_000,
        "chosen": True,
        "skipped": None,
    }
    return {**card, **changes}  # type: ignore[typeddict-item]


@pytest.mark.parametrize(
    "changes, shown",
    [
        ({}, "discrete (card1: NVIDIA Corporation GA102 [GeForce RTX 3090] at 0000:01:00.0)"),
        ({"device": None}, "discrete (card1: NVIDIA Corporation 10de:2204 at 0000:01:00.0)"),
        ({"vendor": None, "device": None, "pci_address": None}, "discrete (card1: 10de:2204)"),
        ({"device_id": None, "vendor": None, "device": None}, "discrete (card1: 10de:? at 0000:01:00.0)"),
        ({"chosen": False}, "discrete"),
    ],
    ids=["names", "vendor name only", "ids only", "no device id", "none chosen"],
)
def test_graphics_line_names_the_chosen_adapter(changes: dict[str, object], shown: str) -> None:
    text = render_text("Rig", "discrete GPU VRAM kelvo", facts_with(), [adapter(**changes)])
    assert fields(text)["graphics"] == shown
