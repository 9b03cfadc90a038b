"""The type information shipped in the wheel: the stub package of _kelvo, checked
against the module itself, and both type checkers over the sample programs."""

import ast
import importlib.metadata
import json
import re
import subprocess
import sys
import typing
from pathlib import Path

import _kelvo
import pytest

import kelvo

SAMPLES = Path(__file__).parent / "typing_sample"
# Installed beside the extension module, as the wheel lays it out.
STUB = Path(_kelvo.__file__).parent / "_kelvo-stubs" / "__init__.pyi"


def _declared_versions() -> list[str]:
    classifiers = importlib.metadata.metadata("kelvo").get_all("Classifier") or []
    versions = [
        m[1] for c in classifiers if (m := re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c))
    ]
    assert versions, "the installed distribution declares no Python version"
    return sorted(versions, key=lambda v: int(v.split(".")[1]))


# The checkers judge the package as the oldest and the newest interpreter it
# declares would (their standard library, their syntax), whichever runs them.
PYTHON_VERSIONS = [_declared_versions()[0], _declared_versions()[-1]]


def _run(cmd: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    # Run outside the work tree, so the checkers see the installed packages
    # and not the sources of kelvo/ beside pyproject.toml.
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("mypy_cache")


def _mypy(
    targets: list[str], cache: Path, cwd: Path, version: str | None = None
) -> subprocess.CompletedProcess[str]:
    # Given a version, mypy would look for that interpreter's packages: it is
    # told to take this one's, where the package under test is installed.
    versioned = ["--python-version", version, "--python-executable", sys.executable] if version else []
    return _run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            "",
            "--cache-dir",
            str(cache),
            *versioned,
            *targets,
        ],
        cwd,
    )


def _pyright(files: list[Path], cwd: Path, version: str | None = None) -> subprocess.CompletedProcess[str]:
    # The files ask for strict mode themselves ("# pyright: strict").
    versioned = ["--pythonversion", version] if version else []
    return _run(
        [
            sys.executable,
            "-m",
            "pyright",
            "--pythonpath",
            sys.executable,
            *versioned,
            "--outputjson",
            *map(str, files),
        ],
        cwd,
    )


def _stub_tree() -> ast.Module:
    assert STUB.is_file(), f"no stub package installed beside {_kelvo.__file__}"
    return ast.parse(STUB.read_text(encoding="utf-8"))


@pytest.mark.native
def test_stubtest_is_clean(tmp_path: Path) -> None:
    result = _run([sys.executable, "-m", "mypy.stubtest", "_kelvo"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.native
def test_stub_declares_exactly_the_module_names_and_signatures() -> None:
    # stubtest cannot read a signature off a pybind11 function and ignores a
    # missing __version__; the first line of each function's __doc__ carries
    # the bound signature, so the stub is held against that.
    tree = _stub_tree()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    declared = set(functions)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            declared.update(a.asname for a in node.names if a.asname == a.name)  # re-exports
    public = {n for n in declared if not n.startswith("_") or n == "__version__"}
    runtime = {n for n in vars(_kelvo) if not n.startswith("_")} | {"__version__"}
    assert public == runtime

    version = next(
        n
        for n in tree.body
        if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name) and n.target.id == "__version__"
    )
    assert ast.unparse(version.annotation) == "str"

    stub_return_for = {"dict": "_HwFacts"}  # the TypedDict of the eight keys
    for name, node in functions.items():
        first_line = getattr(_kelvo, name).__doc__.splitlines()[0]
        match = re.fullmatch(rf"{name}\(\) -> (.+)", first_line)
        assert match, f"{name}: runtime signature line {first_line!r}"
        assert ast.unparse(node.args) == "", f"{name} takes no arguments at run time"
        assert node.returns is not None
        assert ast.unparse(node.returns) == stub_return_for.get(match[1], match[1]), name


@pytest.mark.native
def test_both_typeddicts_match_the_runtime_facts() -> None:
    runtime = [(key, type(value).__name__) for key, value in _kelvo.detect_hw_facts().items()]

    stub_class = next(n for n in _stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "_HwFacts")
    assert [ast.unparse(b) for b in stub_class.bases] == ["TypedDict"]
    stub_fields = [
        (n.target.id, ast.unparse(n.annotation))
        for n in stub_class.body
        if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)
    ]
    assert stub_fields == runtime

    hints = typing.get_type_hints(kelvo.HwFacts)
    assert [(key, hint.__name__) for key, hint in hints.items()] == runtime
    assert kelvo.HwFacts.__required_keys__ == frozenset(hints)


@pytest.mark.parametrize("version", PYTHON_VERSIONS)
def test_mypy_strict_accepts_the_sample(version: str, tmp_path: Path, mypy_cache: Path) -> None:
    result = _mypy([str(SAMPLES / "sample.py")], mypy_cache, tmp_path, version)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("version", PYTHON_VERSIONS)
def test_pyright_strict_accepts_the_sample(version: str, tmp_path: Path) -> None:
    result = _pyright([SAMPLES / "sample.py"], tmp_path, version)
    report = json.loads(result.stdout)
    assert report["generalDiagnostics"] == [], result.stdout
    assert report["summary"]["filesAnalyzed"] == 1


def test_the_sample_runs(tmp_path: Path) -> None:
    result = _run([sys.executable, str(SAMPLES / "sample.py")], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def _marked_lines() -> dict[int, str]:
    marked = {}
    lines = (SAMPLES / "misuse.py").read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines, 1):
        if match := re.search(r"# E: ([a-z-]+)$", line):
            marked[number] = match[1]
    assert marked, "misuse.py marks no line"
    return marked


def test_mypy_rejects_each_misuse(tmp_path: Path, mypy_cache: Path) -> None:
    result = _mypy([str(SAMPLES / "misuse.py")], mypy_cache, tmp_path)
    found = {
        int(m[1]): m[2]
        for m in re.finditer(r"^.*misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.MULTILINE)
    }
    assert found == _marked_lines(), result.stdout


def test_pyright_rejects_each_misuse(tmp_path: Path) -> None:
    result = _pyright([SAMPLES / "misuse.py"], tmp_path)
    report = json.loads(result.stdout)
    found = {
        d["range"]["start"]["line"] + 1 for d in report["generalDiagnostics"] if d["severity"] == "error"
    }
    assert found == set(_marked_lines()), result.stdout


@pytest.mark.parametrize("version", PYTHON_VERSIONS)
def test_both_checkers_accept_the_installed_package(version: str, tmp_path: Path, mypy_cache: Path) -> None:
    # The package with the stubs it imports (_kelvo-stubs, kelvo/_inventory.pyi).
    mypy = _mypy(["-p", "kelvo", "-p", "_kelvo"], mypy_cache, tmp_path, version)
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr
    package = Path(kelvo.__file__).parent
    files = sorted([*package.rglob("*.py"), *package.rglob("*.pyi"), STUB])
    pyright = json.loads(_pyright(files, tmp_path, version).stdout)
    assert pyright["generalDiagnostics"] == [], pyright
