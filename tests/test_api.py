"""The kelvo package's own face: the tier order, the version, and what
``import kelvo`` loads."""

import subprocess
import sys
import typing
from pathlib import Path

import _kelvo

import kelvo
from kelvo import _inventory


def test_tiers_are_the_rules_own_order() -> None:
    # _inventory.TIERS is read off the native enumeration the rules compare.
    assert kelvo.TIERS == _inventory.TIERS == ("Mini", "User", "Developer", "Workstation", "Rig")
    assert typing.get_args(kelvo.Tier) == kelvo.TIERS
    found = kelvo.inventory()
    assert found["tier"] in kelvo.TIERS and found["effective"]["tier"] in kelvo.TIERS
    if found["next_tier"] is not None:
        assert kelvo.TIERS.index(found["next_tier"]["tier"]) == kelvo.TIERS.index(found["tier"]) + 1


def test_version_is_the_modules() -> None:
    assert kelvo.__version__ == _kelvo.__version__ == _inventory.__version__


def test_import_loads_no_command_line(tmp_path: Path) -> None:
    # The command line (argparse, json and the renderers) loads when it runs, not
    # when a program imports the package for its inventory.
    code = (
        "import sys, kelvo; kelvo.inventory(); "
        "print(sorted(m for m in ('argparse', 'json', 'kelvo.cli', 'kelvo.render') if m in sys.modules))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "[]\n")
