"""vorna_sdk.band_powers against scipy's Welch spectrum and the model tools' indices,
for every input form it takes, and its errors."""
import array
import pathlib
import sys

import numpy as np
import pytest

import vorna_sdk as v

signal = pytest.importorskip("scipy.signal")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools" / "models"))
import indices  # noqa: E402

BANDS = {"theta": (4, 8), "alpha": (8, 13), "beta": (13, 30), "total": (1, 45)}
INDEX_KEYS = ["engagement", "relative_alpha", "relative_theta", "beta_alpha"]
MAPPED = {"attention": ("attention", 0), "relaxation": ("meditation", 0), "awareness": ("meditation", 1),
          "stress": ("stress", 0)}


def eeg(n, length, fs, seed=5):
    """Offset, drift, rhythms at band edges and noise: every band non-empty."""
    rng = np.random.default_rng(seed)
    t = np.arange(length) / fs
    x = rng.normal(0, 10, (n, length)) + rng.uniform(-3000, 3000, (n, 1)) + 50 * t
    for f in (4.0, 8.0, 12.9, 13.0, 30.0):
        x += rng.uniform(0, 20, (n, 1)) * np.sin(2 * np.pi * f * t + rng.uniform(0, 6, (n, 1)))
    return x


def reference(x, fs):
    f, p = signal.welch(x, fs=fs, window="hann", nperseg=fs, noverlap=fs // 2, detrend="linear",
                        scaling="density", axis=-1)
    powers = {name: p[..., (f >= lo) & (f < hi)].sum(axis=-1) for name, (lo, hi) in BANDS.items()}
    powers["engagement"] = powers["beta"] / (powers["alpha"] + powers["theta"])
    powers["relative_alpha"] = powers["alpha"] / powers["total"]
    powers["relative_theta"] = powers["theta"] / powers["total"]
    powers["beta_alpha"] = powers["beta"] / powers["alpha"]
    targets = indices.targets(np.atleast_2d(x), fs)
    for key, (model, k) in MAPPED.items():
        powers[key] = targets[model][:, k].reshape(np.shape(powers["total"]))
    return powers


def assert_close(got, want, rtol):
    assert list(got) == list(BANDS) + INDEX_KEYS + list(MAPPED)
    for key, value in want.items():
        np.testing.assert_allclose(np.asarray(got[key], dtype=np.float64), value, rtol=rtol, err_msg=key)


@pytest.mark.parametrize("fs,length", [(250, 1200), (256, 1200), (128, 128), (100, 333)])
def test_one_window_matches_scipy_and_the_indices(fs, length):
    x = eeg(1, length, fs)[0]
    want = reference(x, fs)
    for form in (x, x.tolist(), array.array("d", x), memoryview(x)):
        got = v.band_powers(form, fs)
        assert all(type(value) is float for value in got.values())
        assert_close(got, want, 1e-6)
    # float32 input: the same samples, rounded once
    x32 = x.astype(np.float32)
    assert_close(v.band_powers(x32, fs), reference(x32.astype(np.float64), fs), 1e-6)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_windows_in_rows_match_scipy(dtype):
    x = eeg(7, 1200, 250).astype(dtype)
    got = v.band_powers(x, sample_rate=250)
    assert all(isinstance(value, memoryview) and value.format == "d" and len(value) == 7
               for value in got.values())
    assert_close(got, reference(x.astype(np.float64), 250), 1e-6)
    empty = v.band_powers(np.zeros((0, 1200), dtype), 250)
    assert all(len(value) == 0 for value in empty.values())


def test_flat_window_gives_zeros_not_nan():
    got = v.band_powers([7.0] * 300, 250)
    assert all(value == 0.0 for value in got.values())


@pytest.mark.parametrize("samples,rate,error,text", [
    ([0.0] * 249, 250, ValueError, "a window of 249 samples is shorter than one 1 s segment (250 samples at 250 Hz)"),
    ([0.0] * 300, 1, ValueError, "sample_rate must be from 2 to 10000 Hz, got 1"),
    ([0.0] * 299 + [float("nan")], 250, ValueError, "sample 299 is not finite (nan)"),
    ([0.0] * 300, 250.0, TypeError, "sample_rate"),
    ([0.0] * 300, "250", TypeError, "sample_rate"),
    ("0" * 300, 250, TypeError, "samples"),
    ([0.0] * 299 + ["x"], 250, TypeError, "samples"),
    (array.array("i", [0] * 300), 250, TypeError, "expected a float32 or float64 buffer"),
    (b"\0" * 300, 250, TypeError, "expected a float32 or float64 buffer"),
    (np.zeros((2, 2, 300)), 250, ValueError, "expected a 1-D or 2-D buffer, got 3 dimensions"),
    (np.zeros((2, 600))[:, ::2], 250, (ValueError, BufferError, TypeError), ""),  # not C-contiguous
    (None, 250, TypeError, "samples"),
])
def test_errors(samples, rate, error, text):
    with pytest.raises(error) as raised:
        v.band_powers(samples, rate)
    assert text in str(raised.value)


def test_window_error_names_its_row():
    x = eeg(3, 1200, 250)
    x[2, 17] = np.inf
    with pytest.raises(ValueError, match=r"^sample 17 of window 2 is not finite \(inf\)$"):
        v.band_powers(x, 250)


def test_listed_after_the_engine_functions_with_its_signature():
    names = list(v.__all__)
    assert names[names.index("eeg_engine_feed_data") + 1] == "band_powers"
    assert v.band_powers.__text_signature__ == "(samples, sample_rate)"
    assert v.band_powers.__doc__.startswith("Band powers of an EEG window")
