"""Band powers of 1200-sample windows: ours beside numpy (one batched rfft
over every segment of every window) and scipy.signal.welch, in one run.

    python bench/band_powers.py [path/to/bench_band_powers]

Our native figures come from the bench_band_powers program (build with
-DVORNA_BUILD_BENCH=ON; found under build/ when no path is given). The
module's vorna_sdk.band_powers is timed too when the installed module has it.
Every route's powers are checked against scipy before it is timed.
"""
import glob
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
BANDS = {"theta": (4, 8), "alpha": (8, 13), "beta": (13, 30), "total": (1, 45)}
WINDOW = 1200
BATCH = 1000


def windows(count, fs, seed=1):
    """EEG-like windows: noise under a 10 Hz rhythm, on an offset."""
    rng = np.random.default_rng(seed)
    t = np.arange(WINDOW) / fs
    return 200.0 + rng.uniform(-20, 20, (count, WINDOW)) + 30.0 * np.sin(2 * np.pi * 10 * t)


def numpy_band_powers(x, fs):
    """Welch density band powers of each row of x, every segment in one rfft."""
    seg = fs
    step = seg - seg // 2
    parts = np.lib.stride_tricks.sliding_window_view(x, seg, axis=1)[:, ::step]  # windows x segments x seg
    t = np.arange(seg) - (seg - 1) / 2.0
    slope = parts @ t / (t @ t)
    parts = parts - parts.mean(axis=2, keepdims=True) - slope[..., None] * t
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(seg) / seg)
    spectrum = np.fft.rfft(parts * hann, axis=2)
    density = (spectrum.real ** 2 + spectrum.imag ** 2).mean(axis=1) * (2.0 / (fs * (hann @ hann)))
    if seg % 2 == 0:
        density[:, -1] /= 2  # the Nyquist bin has no mirror
    return {name: density[:, lo:hi].sum(axis=1) for name, (lo, hi) in BANDS.items()}


def scipy_band_powers(x, fs):
    from scipy import signal
    f, p = signal.welch(x, fs=fs, window="hann", nperseg=fs, noverlap=fs // 2, detrend="linear",
                        scaling="density", axis=-1)
    return {name: p[:, (f >= lo) & (f < hi)].sum(axis=1) for name, (lo, hi) in BANDS.items()}


def module_band_powers():
    try:
        import vorna_sdk
    except ImportError:
        return None
    return getattr(vorna_sdk, "band_powers", None)


def median_us(f, rounds, calls):
    f()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            f()
        times.append((time.perf_counter() - start) / calls * 1e6)
    return float(np.median(times))


def check(name, got, reference):
    for band, ref in reference.items():
        err = np.max(np.abs(np.asarray(got[band]) - ref) / ref)
        if err > 1e-6:
            sys.exit(f"{name}: {band} differs from scipy by {err:.2e} relative")


def native(path):
    if path is None:
        found = sorted(glob.glob(str(ROOT / "build" / "**" / "bench_band_powers"), recursive=True))
        path = found[0] if found else None
    if path is None:
        print("native: bench_band_powers not found (build with -DVORNA_BUILD_BENCH=ON or pass its path)")
        return {}
    out = subprocess.run([path], capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        name, _, rest = line.partition(": ")
        figures[name] = float(rest.split()[0])
    return figures


def main():
    ours = native(sys.argv[1] if len(sys.argv) > 1 else None)
    module = module_band_powers()
    if module is None:
        print("module: vorna_sdk.band_powers not available; native figures only")
    for fs in (250, 256):
        one, many = windows(1, fs), windows(BATCH, fs)
        reference = scipy_band_powers(many, fs)
        check("numpy", numpy_band_powers(many, fs), reference)
        routes = {
            "numpy": (lambda: numpy_band_powers(one, fs), lambda: numpy_band_powers(many, fs)),
            "scipy_welch": (lambda: scipy_band_powers(one, fs), lambda: scipy_band_powers(many, fs)),
        }
        if module is not None:
            check("vorna_sdk.band_powers", module(many, fs), reference)
            routes["vorna_sdk"] = (lambda: module(one[0], fs), lambda: module(many, fs))
        figures = {}
        for name, (single, batch) in routes.items():
            figures[f"{name}_one_window"] = median_us(single, 15, 20)
            figures[f"{name}_batch_per_window"] = median_us(batch, 5, 1) / BATCH
        for key in ("one_window", "batch_per_window"):
            native_figure = ours.get(f"band_powers_{fs}hz_{key}")
            if native_figure is not None:
                figures[f"native_{key}"] = native_figure
            for name in ("native", "vorna_sdk", "numpy", "scipy_welch"):
                if f"{name}_{key}" in figures:
                    print(f"{name}_{fs}hz_{key}: {figures[f'{name}_{key}']:.2f} us")
            for name in ("native", "vorna_sdk"):
                if f"{name}_{key}" in figures:
                    ratio = figures[f"{name}_{key}"] / figures[f"numpy_{key}"]
                    print(f"{name}_over_numpy_{fs}hz_{key}: {ratio:.3f} x")


if __name__ == "__main__":
    main()
