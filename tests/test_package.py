"""The package around the native module: the surface it publishes and `python -m vorna_sdk`."""
import subprocess
import sys
import types

import pytest

import vorna_sdk
from vorna_sdk import _native
from vorna_sdk.__main__ import main


def test_publishes_the_native_surface_under_the_package_name():
    assert vorna_sdk.__all__ == _native.__all__
    for name in vorna_sdk.__all__:
        value = getattr(vorna_sdk, name)
        assert value is getattr(_native, name), name
        if callable(value):
            assert value.__module__ == "vorna_sdk", name
    assert repr(vorna_sdk.EEGData) == "<class 'vorna_sdk.EEGData'>"


def test_import_loads_no_optional_dependency():
    optional = ("numpy", "pylsl", "edfio", "pyedflib", "mne")
    code = f"import sys, vorna_sdk; print(sorted(m for m in {optional} if m in sys.modules))"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"


def test_python_dash_m_runs():
    r = subprocess.run([sys.executable, "-m", "vorna_sdk", "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "usage:" in r.stdout


@pytest.mark.parametrize("argv, code, out, err", [
    ([], 0, "usage: python -m vorna_sdk", ""),
    (["--help"], 0, "usage: python -m vorna_sdk", ""),
    (["scan"], 2, "", f"vorna: this vorna_sdk ({vorna_sdk.__version__}) has no command-line tool\n"),
])
def test_without_a_cli(monkeypatch, capsys, argv, code, out, err):
    monkeypatch.setitem(sys.modules, "vorna_sdk.cli", None)  # importing it fails as if it were absent
    assert main(argv) == code
    captured = capsys.readouterr()
    assert captured.out.startswith(out) and captured.err == err


def test_delegates_to_the_cli(monkeypatch):
    calls = []
    cli = types.ModuleType("vorna_sdk.cli")
    cli.main = lambda argv: calls.append(argv) or 7
    monkeypatch.setitem(sys.modules, "vorna_sdk.cli", cli)
    assert main(["record", "dev", "-o", "x.csv"]) == 7
    assert calls == [["record", "dev", "-o", "x.csv"]]
