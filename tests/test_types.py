"""The package's type stub matches the native module, and the examples type-check against it."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_module(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, capture_output=True, text=True, timeout=600)


def test_stub_matches_the_module():
    r = run_module("mypy.stubtest", "vorna_sdk", "--allowlist", "tools/stubtest-allowlist.txt")
    assert r.returncode == 0, r.stdout + r.stderr


def test_examples_type_check():
    r = run_module("mypy")  # files and options: [tool.mypy] in pyproject.toml
    assert r.returncode == 0, r.stdout + r.stderr
