"""The committed model files and their golden vectors, checked without TensorFlow.

The engine's numerical agreement with the golden outputs is tested natively; here we
check that the files it is tested against are the files we ship and are well formed.
"""

import hashlib
import json
import math
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "models"))

import contract  # noqa: E402

GOLDEN_DIR = ROOT / "tests" / "data" / "models"
MODELS = sorted(contract.MODELS)
STRUCTURED_CASES = {"sine_6hz_50uv", "sine_10hz_50uv", "sine_20hz_50uv", "mock_sine_8hz_150uv",
                    "white_noise_20uv", "flat_zero", "blink_on_background", "loud_noise_10000uv"}


def model_bytes(name):
    return (ROOT / contract.MODELS[name].file).read_bytes()


def golden(name):
    return json.loads((GOLDEN_DIR / f"{name}.json").read_text())


@pytest.mark.parametrize("name", MODELS)
def test_model_file_meets_contract(name):
    data = model_bytes(name)
    assert data[4:8] == b"TFL3"
    assert contract.problems(name, data) == []


@pytest.mark.parametrize("mutation, expected", [
    (lambda d: d[:4] + b"TFL2" + d[8:], "identifier"),
    (lambda d: d[:len(d) // 3], "unreadable"),
    (lambda d: b"\xff\xff\xff\x7f" + d[4:], "unreadable"),
])
def test_contract_rejects_damaged_files(mutation, expected):
    found = contract.problems("attention", mutation(model_bytes("attention")))
    assert any(expected in line for line in found), found


@pytest.mark.parametrize("name", MODELS)
def test_golden_vectors_belong_to_the_committed_model(name):
    doc = golden(name)
    facts = contract.MODELS[name]
    assert doc["model"] == name
    assert doc["file"] == facts.file
    assert doc["sha256"] == hashlib.sha256(model_bytes(name)).hexdigest()
    assert doc["input_shape"] == contract.WINDOW_SHAPE
    assert doc["output_shape"] == [1, facts.outputs]
    assert doc["tolerance"] == {"relative": 1e-5, "absolute": 1e-6}


@pytest.mark.parametrize("name", MODELS)
def test_golden_cases_are_well_formed(name):
    doc = golden(name)
    names = [case["name"] for case in doc["cases"]]
    assert len(names) == len(set(names))
    assert STRUCTURED_CASES <= set(names)
    assert any(name.startswith("synthetic_") for name in names)
    for case in doc["cases"]:
        window = case["input"]
        assert len(window) == 1200, case["name"]
        # multiples of 1/16: exact in float32 whatever parser reads them
        assert all(isinstance(v, (int, float)) and (v * 16).is_integer() for v in window), case["name"]
        assert len(case["output"]) == doc["output_shape"][1], case["name"]
        assert all(isinstance(v, float) and math.isfinite(v) for v in case["output"]), case["name"]


def test_golden_vectors_stay_small():
    assert sum(p.stat().st_size for p in GOLDEN_DIR.glob("*.json")) < 1_000_000
