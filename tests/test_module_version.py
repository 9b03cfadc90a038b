"""One version: the installed distribution's metadata, the module's constant
and the command's --version all say the version of pyproject.toml."""

import importlib.metadata
import subprocess
import sysconfig
from pathlib import Path

import _kelvo
import pytest

pytestmark = [pytest.mark.native, pytest.mark.arm]


def test_module_command_and_metadata_agree(tmp_path: Path) -> None:
    distribution = importlib.metadata.distribution("kelvo")
    # The module imported is the one this distribution installed, not a stale
    # build or the work tree's.
    installed = {Path(distribution.locate_file(file)).resolve() for file in distribution.files or []}
    assert Path(_kelvo.__file__).resolve() in installed, f"{_kelvo.__file__} is not kelvo's"

    command = Path(sysconfig.get_path("scripts")) / "kelvo"
    done = subprocess.run([str(command), "--version"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (_kelvo.__version__, done.stdout) == (distribution.version, f"kelvo {distribution.version}\n")
