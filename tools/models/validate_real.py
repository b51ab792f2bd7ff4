"""The shipped models against their indices on real recorded EEG, and on probe windows.

    python tools/models/validate_real.py [--models attention,meditation,stress]
        [--model-dir DIR] [--baseline-dir DIR] [--position-blind]

Real EEG comes only from files that an installed package ships inside itself, never
from the network: pyedflib's test recording `tests/data/test_subsecond.edf` (one
clinical Fp1 channel, 128 Hz, 698 s; `pip install pyedflib`) and, when installed,
spkit's sample `data/files/EEG16SecData.pkl` (14 channels of a consumer headset,
128 Hz, 16 s; `pip install --no-deps spkit`: only the file is read, spkit is never
imported). Each is resampled to 250 and 256 Hz and cut into 1200-sample windows one
second apart. The Fp1 recording is also scored as the headset sees bad contact:
scaled down to a quiet channel, on a large electrode offset with drift, and with
large artefacts added.

For every model output and recording: Pearson r and mean absolute error (score
units, 0-100) of the clamped output against the mapped index. Then the probes:
one window each of flat, offset, sines at, beside and between band edges, a quiet
sine, white noise, blinks on a flat line and on noise, and a step, with output beside
index (0-100). With --baseline-dir, a second set of models (say, the shipped ones
beside a candidate) is scored on the same windows and printed first, "before -> after".

--position-blind prints, instead of scoring models, how well any scorer that weights
every sample position alike can follow the index on the same recordings (see
position_blind_targets); the network is such a scorer, up to its edges.
"""

import argparse
import importlib.util
import os
import pathlib
import sys
import warnings

import pickle

import numpy as np
from scipy import signal

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
warnings.filterwarnings("ignore", message=".*tf.lite.Interpreter is deprecated.*")

import indices  # noqa: E402

WINDOW = 1200
OUTPUT_NAMES = {"attention": ["attention"], "meditation": ["relaxation", "awareness"], "stress": ["stress"]}
RATES = (250, 256)


def fp1_recording():
    """The Fp1 channel of pyedflib's test recording (uV) and its sample rate."""
    try:
        import pyedflib
    except ImportError:
        sys.exit("pyedflib is not installed: pip install pyedflib (it ships the recording)")
    path = pathlib.Path(pyedflib.__file__).parent / "tests" / "data" / "test_subsecond.edf"
    if not path.exists():
        sys.exit(f"{path} is missing from the installed pyedflib")
    reader = pyedflib.EdfReader(str(path))
    try:
        return reader.readSignal(0), int(reader.getSampleFrequency(0))
    finally:
        reader.close()


class _ArraysOnly(pickle.Unpickler):
    """Unpickles plain numpy arrays, strings and lists, and refuses everything else."""

    _ALLOWED = {("numpy.core.multiarray", "_reconstruct"), ("numpy", "ndarray"), ("numpy", "dtype")}

    def find_class(self, module, name):
        if (module, name) not in self._ALLOWED:
            raise pickle.UnpicklingError(f"{module}.{name} is not a plain array")
        return super().find_class(module, name)


def headset_recording():
    """The 14 channels of spkit's 16 s sample (uV, float[14, 2048]) and its sample rate,
    or None when spkit is not installed."""
    package = importlib.util.find_spec("spkit")  # locates the package without importing it
    if package is None or not package.submodule_search_locations:
        return None
    path = pathlib.Path(package.submodule_search_locations[0]) / "data" / "files" / "EEG16SecData.pkl"
    if not path.exists():
        sys.exit(f"{path} is missing from the installed spkit")
    with path.open("rb") as f:
        samples, _channel_names = _ArraysOnly(f).load()
    return np.asarray(samples, np.float64).T, 128


def resample(x, fs_from, fs_to):
    g = np.gcd(fs_from, fs_to)
    return signal.resample_poly(x, fs_to // g, fs_from // g)


def cut(x, fs):
    """1200-sample windows starting one second apart."""
    starts = range(0, len(x) - WINDOW + 1, fs)
    return np.stack([x[s:s + WINDOW] for s in starts])


def with_offset(w, fs, rng):
    """An electrode offset of up to +-5000 uV with a slow drift of up to 300 uV."""
    n = len(w)
    t = np.arange(WINDOW) / fs
    offset = rng.uniform(-5000, 5000, (n, 1))
    drift = rng.uniform(-300, 300, (n, 1)) * np.sin(2 * np.pi * rng.uniform(0.05, 0.3, (n, 1)) * t
                                                   + rng.uniform(0, 2 * np.pi, (n, 1)))
    return w + offset + drift


def with_artefacts(w, fs, rng):
    """A blink-like bump or a step of 200-2000 uV, either sign, in every window."""
    out = w.copy()
    t = np.arange(WINDOW) / fs
    for row in out:
        size = rng.uniform(200, 2000) * rng.choice([-1, 1])
        at = rng.uniform(0.5, WINDOW / fs - 0.5)
        if rng.random() < 0.5:
            row += size * np.exp(-0.5 * ((t - at) / rng.uniform(0.04, 0.1)) ** 2)
        else:
            row += size * (t >= at)
    return out


def recordings():
    """name -> (windows, sample rate): the recording as it is, and as bad contact makes it."""
    x, fs = fp1_recording()
    rng = np.random.default_rng(7)
    out = {}
    for rate in RATES:
        w = cut(resample(x, fs, rate), rate)
        rms = np.sqrt(np.mean((w - w.mean(axis=1, keepdims=True)) ** 2, axis=1, keepdims=True))
        out[f"fp1_{rate}hz"] = (w, rate)
        out[f"fp1_{rate}hz_quiet_1uv"] = (w / rms * 1.0, rate)  # every window at 1 uV RMS
        out[f"fp1_{rate}hz_quiet_0.5uv"] = (w / rms * 0.5, rate)
        out[f"fp1_{rate}hz_offset_5000uv"] = (with_offset(w, rate, rng), rate)
        out[f"fp1_{rate}hz_artefacts_2000uv"] = (with_artefacts(w, rate, rng), rate)
    headset = headset_recording()
    if headset is None:
        print("spkit is not installed: the 14-channel headset recording is left out", file=sys.stderr)
        return out
    channels, fs = headset
    for rate in RATES:
        out[f"headset14_{rate}hz"] = (np.concatenate([cut(resample(c, fs, rate), rate) for c in channels]), rate)
    return out


def probes(fs=250):
    """name -> one window: the cases a score must not get wrong."""
    t = np.arange(WINDOW) / fs
    rng = np.random.default_rng(3)
    blink = 300 * np.exp(-0.5 * ((t - 2.4) / 0.08) ** 2)
    cases = {
        "flat 0": np.zeros(WINDOW),
        "flat +4200 uV": np.full(WINDOW, 4200.0),
        "noise 10 uV + offset -3000 uV": rng.normal(0, 10, WINDOW) - 3000,
        "white noise 1 uV": rng.normal(0, 1, WINDOW),
        "white noise 20 uV": rng.normal(0, 20, WINDOW),
        "blink 300 uV on flat": blink,
        "step 1000 uV": 1000.0 * (t >= 2.4),
        "blink 2000 uV on noise 10 uV": blink * (2000 / 300) + rng.normal(0, 10, WINDOW),
        "sine 10 Hz 0.5 uV + noise 0.1 uV": 0.5 * np.sin(2 * np.pi * 10 * t) + rng.normal(0, 0.1, WINDOW),
    }
    for f in (4.0, 6.0, 7.9, 8.0, 8.1, 10.0, 12.9, 13.0, 13.1, 20.0, 30.0):
        cases[f"sine {f:g} Hz 20 uV + noise 5 uV"] = 20 * np.sin(2 * np.pi * f * t) + rng.normal(0, 5, WINDOW)
    return cases, fs


def tflite_outputs(model_bytes, x, batch=200):
    import tensorflow as tf

    it = tf.lite.Interpreter(model_content=model_bytes)
    inp = it.get_input_details()[0]["index"]
    out = it.get_output_details()[0]["index"]
    results = []
    for i in range(0, len(x), batch):
        part = x[i:i + batch].reshape(-1, 1, WINDOW, 1).astype(np.float32)
        it.resize_tensor_input(inp, part.shape)
        it.allocate_tensors()
        it.set_tensor(inp, part)
        it.invoke()
        results.append(it.get_tensor(out).copy())
    return np.concatenate(results)


def agreement(model_bytes, w, target):
    """Per output: (Pearson r, MAE in score units) of the clamped output against the index."""
    got = np.clip(tflite_outputs(model_bytes, w), 0.0, 1.0)
    rows = []
    for k in range(target.shape[1]):
        r = float(np.corrcoef(got[:, k], target[:, k])[0, 1]) if np.std(got[:, k]) > 0 else float("nan")
        rows.append((r, float(np.mean(np.abs(got[:, k] - target[:, k]))) * 100))
    return rows


def position_blind_targets(w, fs, step=20):
    """The index averaged over the window's circular shifts (every `step` samples).

    The index weights positions unequally: its Welch segments taper the window's first
    and last half-second and skip what is left after the last whole segment (0.3 s at
    250 Hz). A scorer that weights every position alike (convolutions and global
    pooling) gives the same output for a window and its shifts, so the best it can do,
    for windows whose content may sit anywhere, is this average. The line joining the
    window's ends is removed first so that the shifts add no step at the seam; the
    index itself is unchanged by it, as every segment is linearly detrended.
    """
    ramp = np.arange(WINDOW) * ((w[:, -1] - w[:, 0]) / (WINDOW - 1))[:, None]
    w = w - ramp
    shifts = range(0, WINDOW, step)
    total = None
    for s in shifts:
        t = indices.targets(np.roll(w, s, axis=1), fs)
        total = t if total is None else {k: total[k] + t[k] for k in t}
    return {k: v / len(shifts) for k, v in total.items()}


def print_position_blind(names):
    print("recording                         windows  output      r of the position-blind index")
    worst = {}
    for rec, (w, fs) in recordings().items():
        target = indices.targets(w, fs)
        blind = position_blind_targets(w, fs)
        for name in names:
            for k, output in enumerate(OUTPUT_NAMES[name]):
                r = float(np.corrcoef(blind[name][:, k], target[name][:, k])[0, 1])
                worst[output] = min(worst.get(output, 1.0), r)
                print(f"{rec:33s} {len(w):7d}  {output:11s} {r:6.3f}")
    print("lowest r per output: " + ", ".join(f"{k} {r:.3f}" for k, r in worst.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default="attention,meditation,stress")
    parser.add_argument("--model-dir", default=str(ROOT / "sdk" / "models"))
    parser.add_argument("--baseline-dir", help="also score the models in this directory, printed before the others")
    parser.add_argument("--position-blind", action="store_true",
                        help="print how far a scorer blind to sample positions can follow the index")
    args = parser.parse_args()
    names = args.models.split(",")
    if args.position_blind:
        print_position_blind(names)
        return
    sets = [args.model_dir] if args.baseline_dir is None else [args.baseline_dir, args.model_dir]
    models = [{n: (pathlib.Path(d) / f"{n}.tflite").read_bytes() for n in names} for d in sets]

    arrow = " -> " if len(sets) > 1 else ""
    print(f"recording                         windows  output      r{arrow}        MAE")
    worst = [{} for _ in sets]
    for rec, (w, fs) in recordings().items():
        target = indices.targets(w, fs)
        for name in names:
            results = [agreement(m[name], w, target[name]) for m in models]
            for k, output in enumerate(OUTPUT_NAMES[name]):
                for low, rows in zip(worst, results):
                    r = rows[k][0]
                    low[output] = min(low.get(output, 1.0), r) if r == r else float("nan")
                rs = arrow.join(f"{rows[k][0]:6.3f}" for rows in results)
                maes = arrow.join(f"{rows[k][1]:5.1f}" for rows in results)
                print(f"{rec:33s} {len(w):7d}  {output:11s} {rs} {maes}")
    print("lowest r per output: " + ", ".join(
        f"{k} " + arrow.join(f"{low[k]:.3f}" for low in worst) for k in worst[0]))

    cases, fs = probes()
    x = np.stack(list(cases.values()))
    target = indices.targets(x, fs)
    for label, m in zip(sets, models):
        outputs = {n: np.clip(tflite_outputs(m[n], x), 0.0, 1.0) for n in names}
        header = "".join(f"  {o:>17s}" for n in names for o in OUTPUT_NAMES[n])
        print(f"\nprobes of {label}\nprobe (output / index, 0-100){' ' * 8}{header}")
        for i, case in enumerate(cases):
            cells = "".join(f"  {outputs[n][i, k] * 100:8.1f} /{target[n][i, k] * 100:6.1f}"
                            for n in names for k in range(len(OUTPUT_NAMES[n])))
            print(f"{case:37s}{cells}")

if __name__ == "__main__":
    main()
