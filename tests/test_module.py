"""The module shell: import, docstring, version, print_test, the three
classes and what importing does not do."""
import importlib
import sys

import pytest

import Sorvel_DP


def test_docstring_version_and_classes():
    doc = Sorvel_DP.__doc__
    assert len(doc) == 107
    assert "Sorvel data processing" in doc
    assert ".. currentmodule:: Sorvel_DP" in doc
    assert doc.endswith("\n\n    ")
    assert Sorvel_DP.__version__ == "dev"
    for name in ("geometry", "pattern_helper", "simulator"):
        assert isinstance(getattr(Sorvel_DP, name), type)


@pytest.mark.parametrize("name", ["geometry", "pattern_helper", "simulator"])
def test_classes_refuse_instantiation(name):
    cls = getattr(Sorvel_DP, name)
    with pytest.raises(TypeError, match=rf"^Sorvel_DP\.{name}: No constructor defined!$"):
        cls()


def test_print_test_goes_through_sys_stdout(capsys):
    assert Sorvel_DP.print_test() is None
    assert capsys.readouterr().out == "Hello World!2\n"


def test_reimport_returns_the_first_module_object():
    first = sys.modules.pop("Sorvel_DP")
    try:
        again = importlib.import_module("Sorvel_DP")
        assert again is first
    finally:
        sys.modules["Sorvel_DP"] = first


def test_import_needs_no_device(subprocess_python):
    # With the device hidden, import and the non-GPU calls still work.
    proc = subprocess_python(
        "import Sorvel_DP; Sorvel_DP.print_test(); print(Sorvel_DP.__version__)",
        env={"CUDA_VISIBLE_DEVICES": ""},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Hello World!2\ndev\n"


def test_only_entry_point_and_hint_are_exported():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", Sorvel_DP.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert names == {"PyInit_Sorvel_DP", "NvOptimusEnablementCuda"}
