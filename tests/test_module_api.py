"""The kelvo package's own face: the tier order, the version, what ``import kelvo``
loads, and what it says when it is imported from a source tree."""

import os
import shutil
import subprocess
import sys
import typing
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import _kelvo
import pytest

import kelvo
from kelvo import _inventory

pytestmark = [pytest.mark.native, pytest.mark.arm]


def test_tiers_are_the_rules_own_order() -> None:
    # _inventory.TIERS is read off the native enumeration the rules compare.
    assert kelvo.TIERS == _inventory.TIERS == ("Mini", "User", "Developer", "Workstation", "Rig")
    assert typing.get_args(kelvo.Tier) == kelvo.TIERS
    found = kelvo.inventory()
    assert found["tier"] in kelvo.TIERS
    assert found["effective"]["tier"] in kelvo.TIERS
    if found["next_tier"] is not None:
        assert kelvo.TIERS.index(found["next_tier"]["tier"]) == kelvo.TIERS.index(found["tier"]) + 1


def test_the_feature_type_lists_the_native_words() -> None:
    # The type checkers need a static Literal; the words and their order are the probe's table.
    assert typing.get_args(kelvo.CpuFeature) == _inventory.CPU_FEATURES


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


def _needed_or_skip(reason: str) -> None:
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason}; CI=true, so this test must run")
    pytest.skip(reason)


ROOT = Path(__file__).resolve().parents[1]


def test_run_inside_the_source_tree_says_what_to_do() -> None:
    # From the checkout's root the work tree's kelvo/, without native modules,
    # shadows the installed package (installed here: the tests import it).
    if not (ROOT / "pyproject.toml").is_file():
        _needed_or_skip(f"no source tree at {ROOT}")
    cause = (
        f"kelvo was imported from its source tree ({ROOT / 'kelvo'}), which holds no native modules "
        "and hides the installed package: run Python from another folder"
    )
    command = subprocess.run(
        [sys.executable, "-m", "kelvo"], cwd=ROOT, capture_output=True, text=True, timeout=60
    )
    assert (command.returncode, command.stdout, command.stderr) == (1, "", f"python -m kelvo: {cause}\n")
    imported = subprocess.run(
        [sys.executable, "-c", "import kelvo"], cwd=ROOT, capture_output=True, text=True, timeout=60
    )
    assert imported.returncode == 1
    assert "circular import" not in imported.stderr
    assert imported.stderr.splitlines()[-1] == f"ImportError: {cause}"


def test_run_inside_the_package_folder_runs_the_installed_command() -> None:
    # No module of kelvo/ shadows one of the standard library's, which the
    # interpreter's own start would import from there.
    if not (ROOT / "kelvo").is_dir():
        _needed_or_skip(f"no source tree at {ROOT}")
    result = subprocess.run(
        [sys.executable, "-m", "kelvo", "--version"],
        cwd=ROOT / "kelvo",
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, f"kelvo {kelvo.__version__}\n", "")


# A C file whose shared object needs a symbol that nothing defines: the loader refuses it.
UNDEFINED_SYMBOL = (
    "extern int kelvo_nowhere(void);\nint PyInit__inventory(void) { return kelvo_nowhere(); }\n"
)


@pytest.mark.parametrize(
    "native, loader_says",
    [("damaged", "invalid ELF header"), ("undefined_symbol", "undefined symbol: kelvo_nowhere")],
)
def test_a_checkout_whose_native_module_fails_to_load_raises_the_loaders_error(
    tmp_path: Path, native: str, loader_says: str
) -> None:
    # A checkout's root with a built kelvo/ that cannot load: not the source tree's message.
    (tmp_path / "pyproject.toml").write_text("")
    package = tmp_path / "kelvo"
    shutil.copytree(
        Path(kelvo.__file__).parent, package, ignore=shutil.ignore_patterns("*.so", "__pycache__")
    )
    module = package / f"_inventory{EXTENSION_SUFFIXES[0]}"
    if native == "damaged":
        module.write_bytes(b"not a shared object\n" + bytes(4096))
    else:
        source = tmp_path / "undefined.c"
        source.write_text(UNDEFINED_SYMBOL)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(module), str(source)], check=True)
    result = subprocess.run(
        [sys.executable, "-c", "import kelvo"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 1
    last = result.stderr.splitlines()[-1]
    assert last.startswith("ImportError: "), last
    assert str(module) in last, last
    assert loader_says in last, last
    assert "source tree" not in result.stderr
