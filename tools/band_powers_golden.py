#!/usr/bin/env python3
"""Reference band powers and indices for the native band-power tests, from
scipy.signal.welch with the model card's parameters (nperseg = fs,
noverlap = fs // 2, periodic Hann, linear detrend, density scaling); the
mapped indices also from tools/models/indices.py where its segmenting is the
same as welch's (even rates).

    python3 tools/band_powers_golden.py > table.txt

prints the rows of the table in tests/native/test_band_powers.cpp. The
windows are rebuilt there by the same formula (window() below).
"""
import pathlib
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "models"))
import indices  # noqa: E402

# (sample rate, samples, offset uV, drift uV/s, noise uV peak-to-peak, [(Hz, uV, phase)])
CASES = [
    (250, 1200, 300.0, 40.0, 40.0, [(10.0, 30.0, 0.3), (5.5, 15.0, 1.1)]),
    (256, 1200, -1200.0, -10.0, 20.0, [(6.0, 20.0, 0.0), (21.0, 12.0, 2.0), (12.7, 10.0, 0.5)]),
    (251, 1000, 0.0, 0.0, 30.0, [(9.3, 25.0, 0.7)]),
    (64, 300, 50.0, 5.0, 10.0, [(31.5, 8.0, 0.2), (7.0, 10.0, 0.0)]),
    (250, 1200, 4200.0, 0.0, 1.5, [(10.0, 1.0, 0.0)]),
]


def window(fs, n, offset, drift, noise, sines, seed=12345):
    x = np.empty(n)
    state = seed
    for i in range(n):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        u = (state >> 8) / 16777216.0 - 0.5
        t = i / fs
        v = offset + drift * t + noise * u
        for f, a, ph in sines:
            v += a * np.sin(2.0 * np.pi * f * t + ph)
        x[i] = v
    return x


def ratio_map(r, ref):
    return r / (r + ref)


def main():
    for fs, n, offset, drift, noise, sines in CASES:
        x = window(fs, n, offset, drift, noise, sines)
        f, p = signal.welch(x, fs=fs, window="hann", nperseg=fs, noverlap=fs // 2, detrend="linear",
                            scaling="density")
        band = {name: p[(f >= lo) & (f < hi)].sum() for name, (lo, hi) in indices.BANDS.items()}
        th, al, be, to = band["theta"], band["alpha"], band["beta"], band["total"]
        odds = lambda part: part / (to - part)  # noqa: E731
        mapped = [ratio_map(be / (al + th), 0.4), ratio_map(odds(al), 0.15 / 0.85),
                  ratio_map(odds(th), 0.15 / 0.85), ratio_map(be / al, 1.0)]
        if fs % 2 == 0 and fs >= 90:
            t = indices.targets(x[None, :], fs)
            card = [t["attention"][0, 0], t["meditation"][0, 0], t["meditation"][0, 1], t["stress"][0, 0]]
            assert np.allclose(mapped, card, rtol=1e-12, atol=0), (mapped, card)
        values = [th, al, be, to, be / (al + th), al / to, th / to, be / al] + mapped
        print("    {" + ", ".join(repr(float(v)) for v in values) + "},")


if __name__ == "__main__":
    main()
