"""The module's face as Python code meets it."""

import importlib
import subprocess
import sys
import sysconfig

import _kelvo
import pytest
import simulate

pytestmark = [pytest.mark.native, pytest.mark.arm]

TIERS = {"Mini", "User", "Developer", "Workstation", "Rig"}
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


def test_namespace_is_exactly_the_documented_one():
    public = sorted(
        name for name in vars(_kelvo) if not name.startswith("__") or name in ("__doc__", "__version__")
    )
    assert public == ["__doc__", "__version__", "detect_hw_facts", "detect_kelvo", "detect_kelvo_word"]
    assert _kelvo.__doc__ == "Kelvo hardware classification (native extension)"
    assert type(_kelvo.__version__) is str and _kelvo.__version__ == "0.1.0"
    # Registration order is the order of the namespace.
    assert [n for n in vars(_kelvo) if n.startswith("detect")] == [
        "detect_kelvo_word",
        "detect_kelvo",
        "detect_hw_facts",
    ]


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "detect_kelvo_word",
            "() -> str",
            "Return the hardware classification as a single string (e.g., 'User', 'Developer').",
        ),
        (
            "detect_kelvo",
            "() -> tuple[str, str]",
            "Return a tuple of (kelvo_name, reason_string) explaining the classification.",
        ),
        (
            "detect_hw_facts",
            "() -> dict",
            "Return a dictionary containing raw hardware facts detected on the system.",
        ),
    ],
)
def test_function_docs_and_names(name, signature, doc):
    function = getattr(_kelvo, name)
    assert function.__name__ == name
    assert function.__module__ == "_kelvo"
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__doc__ == f"{name}{signature}\n\n{doc}\n"


@pytest.mark.parametrize("name", ["detect_kelvo_word", "detect_kelvo", "detect_hw_facts"])
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_arguments_are_refused(name, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_kelvo, name)(*args, **kwargs)


def test_hw_facts_types_and_order():
    facts = _kelvo.detect_hw_facts()
    assert type(facts) is dict
    assert list(facts) == FACT_KEYS
    for key in FACT_KEYS[:5]:
        assert type(facts[key]) is int, key
    for key in FACT_KEYS[5:]:
        assert facts[key] is True or facts[key] is False, key
    assert facts["ram_bytes"] > 0 and facts["logical_threads"] >= 1
    assert facts is not _kelvo.detect_hw_facts()


def test_kelvo_tuple_and_word_agree():
    result = _kelvo.detect_kelvo()
    assert type(result) is tuple and len(result) == 2
    assert all(type(item) is str for item in result)
    assert result[0] in TIERS and result[1]
    assert _kelvo.detect_kelvo_word() == result[0]


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_kelvo")
    try:
        again = importlib.import_module("_kelvo")
        assert again is first
        assert [n for n in vars(again) if n.startswith("detect")] == [
            "detect_kelvo_word",
            "detect_kelvo",
            "detect_hw_facts",
        ]
    finally:
        sys.modules["_kelvo"] = first


def _shared_object():
    return _kelvo.__file__


def test_installed_file_name_and_links():
    # The suffix names the interpreter and the platform it was built for.
    assert _shared_object().endswith("/_kelvo" + sysconfig.get_config_var("EXT_SUFFIX"))
    dynamic = subprocess.run(
        ["readelf", "-d", _shared_object()], capture_output=True, text=True, check=True
    ).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert not [lib for lib in needed if "python" in lib or "nvidia" in lib], needed


def test_exported_functions():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", "-C", _shared_object()], capture_output=True, text=True, check=True
    ).stdout
    functions = sorted(line.split(" ", 2)[2] for line in symbols.splitlines() if line.split(" ")[1] == "T")
    assert functions == sorted(
        [
            "PyInit__kelvo",
            "classify_kelvo(HwFacts const&)",
            "detect_hw_facts()",
            "detect_kelvo()",
            "detect_kelvo_word[abi:cxx11]()",
            "fill_hw_facts_platform()",
            "kelvo_name(Kelvo)",
        ]
    )


def test_import_probes_nothing_and_each_call_probes_once(machine_run, tmp_path):
    log = tmp_path / "sysinfo.log"
    code = f"""
import pathlib
log = pathlib.Path({str(log)!r})
calls = lambda: log.read_text().count("sysinfo") if log.exists() else 0
import _kelvo
print(calls())
_kelvo.detect_kelvo(); print(calls())
_kelvo.detect_kelvo_word(); print(calls())
_kelvo.detect_hw_facts(); print(calls())
"""
    done = machine_run.run(simulate.Machine(env={"KELVO_SHIM_LOG": str(log)}), code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "1", "2", "3"]
