"""The CPython interpreters of this machine that the package supports.

The supported X.Y are the "Programming Language :: Python :: 3.N" classifiers
of pyproject.toml. Candidates are the installations under `$(pyenv root)/versions`
(newest first), then python3.N and python3 on PATH; each is asked what it is,
and the first interpreter of each supported X.Y is kept. tools/versions and
tools/dist import this module; both need Python 3.11 or newer to run (tomllib).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import tomllib

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))

# What a candidate reports about itself; free-threaded builds are another ABI
# (a "t" tag) that the package does not build for.
_QUERY = r"""
import json, platform, sys, sysconfig
print(json.dumps({
    "implementation": sys.implementation.name,
    "version": "%d.%d" % sys.version_info[:2],
    "full_version": sys.version,
    "executable": sys.executable,
    "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX"),
    "machine": platform.machine(),
    "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
}))
"""


# Imports the package before pytest adds anything to sys.path, from a working
# directory outside the work tree (-I: without the user's site directory or PYTHON*
# variables), so the tests then use the installed one; it must come from the
# environment named first. The rest goes to pytest.
_TEST_INSTALLED = r"""
import sys, kelvo, _kelvo
label, prefix = sys.argv[1], sys.argv[2] + "/"
for module in (kelvo, _kelvo):
    assert module.__file__.startswith(prefix), f"{module.__file__} is not the installed package"
print(f"{label}: testing {_kelvo.__file__}", flush=True)
import pytest
sys.exit(pytest.main(sys.argv[3:]))
"""


def test_command(label: str, venv: Path, pytest_args: list[str]) -> list[str]:
    """The command that runs the Python tests of the work tree against the
    package installed in venv; run it from a directory outside the tree."""
    return [
        str(venv / "bin" / "python"),
        "-I",
        "-c",
        _TEST_INSTALLED,
        label,
        str(venv),
        "-p",
        "no:cacheprovider",
        str(ROOT / "tests"),
        *pytest_args,
    ]


@dataclass(frozen=True)
class Interpreter:
    version: str  # "3.12"
    executable: Path  # links resolved
    full_version: str  # sys.version, what Py_GetVersion() returns
    ext_suffix: str  # ".cpython-312-x86_64-linux-gnu.so"
    machine: str  # platform.machine(): "x86_64", "aarch64"

    @property
    def tag(self) -> str:
        """The wheel's interpreter and ABI tag: "cp312"."""
        return "cp" + self.version.replace(".", "")


def supported() -> list[str]:
    """The X.Y the package declares, oldest first."""
    found = [
        match[1]
        for classifier in PYPROJECT["project"]["classifiers"]
        if (match := re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", classifier))
    ]
    return sorted(found, key=lambda version: tuple(map(int, version.split("."))))


def _pyenv_root() -> Path:
    """`pyenv root`; where pyenv is not on PATH (a shell that has not run its
    init), the root it would name: $PYENV_ROOT, else ~/.pyenv."""
    pyenv = shutil.which("pyenv")
    if pyenv is not None:
        done = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout.strip():
            return Path(done.stdout.strip())
    return Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv")


def _pyenv_candidates() -> list[Path]:
    """Each installation's python3, the newest version first."""
    return sorted(
        (_pyenv_root() / "versions").glob("*/bin/python3"),
        reverse=True,
        key=lambda path: [
            int(part) if part.isdigit() else -1 for part in re.split(r"[.-]", path.parent.parent.name)
        ],
    )


def _path_candidates(versions: list[str]) -> list[Path]:
    names = [f"python{version}" for version in reversed(versions)] + ["python3"]
    found = []
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        for name in names:
            path = Path(folder or ".") / name
            if path.is_file() and os.access(path, os.X_OK):
                found.append(path)
    return found


def _describe(candidate: Path) -> dict[str, Any] | None:
    """What the candidate says it is; None when it does not run (a pyenv shim
    for a version that is not installed, a broken link)."""
    try:
        done = subprocess.run(
            [str(candidate), "-I", "-c", _QUERY], capture_output=True, text=True, timeout=60
        )
    except OSError:
        return None
    if done.returncode != 0:
        return None
    try:
        facts: dict[str, Any] = json.loads(done.stdout)
    except json.JSONDecodeError:
        return None
    return facts


def find() -> list[Interpreter]:
    """One interpreter for each supported X.Y found on this machine, oldest first."""
    wanted = supported()
    chosen: dict[str, Interpreter] = {}
    for candidate in [*_pyenv_candidates(), *_path_candidates(wanted)]:
        facts = _describe(candidate)
        if (
            facts is None
            or facts["implementation"] != "cpython"
            or facts["free_threaded"]
            or facts["version"] not in wanted
            or facts["version"] in chosen
        ):
            continue
        chosen[facts["version"]] = Interpreter(
            version=facts["version"],
            executable=Path(facts["executable"]).resolve(),
            full_version=facts["full_version"],
            ext_suffix=facts["ext_suffix"],
            machine=facts["machine"],
        )
    return [chosen[version] for version in wanted if version in chosen]
