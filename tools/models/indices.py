"""EEG band-power indices on one window, and the fixed maps that turn them into targets in [0, 1].

Band powers come from a Welch spectrum: 1 s Hann segments (fs samples), 50 % overlap,
each segment linearly detrended, so bins sit on whole hertz. A band [lo, hi) sums the
bins with lo <= f < hi. Bands: theta 4-8 Hz, alpha 8-13 Hz, beta 13-30 Hz; the total
for relative powers is 1-45 Hz (drift and DC below, mains hum above are left out).

Every index is mapped by m(R) = R / (R + R0), where R is the index as a ratio (a
relative power p is taken as its odds p / (1 - p), i.e. band over the rest of the
total) and R0 is the index's value in typical awake resting EEG, which maps to 0.5.
The map is monotone, gives 0 for R = 0 and tends to 1 as R grows, so the model's
clamped output times 100 is a score that reads 50 at a typical resting value.
"""

import numpy as np

BANDS = {"theta": (4, 8), "alpha": (8, 13), "beta": (13, 30), "total": (1, 45)}

# Reference values R0 (index value that maps to 0.5).
ENGAGEMENT_REF = 0.4      # beta / (alpha + theta)
ALPHA_REF = 0.15          # relative alpha power
THETA_REF = 0.15          # relative theta power
BETA_ALPHA_REF = 1.0      # beta / alpha


def band_powers(x, fs):
    """x: float[n, samples] windows sampled at fs -> dict of float64[n] band powers."""
    x = np.asarray(x, np.float64)
    seg = int(fs)
    step = seg // 2
    starts = range(0, x.shape[1] - seg + 1, step)
    t = np.arange(seg) - (seg - 1) / 2.0
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(seg) / seg)
    psd = 0.0
    for s in starts:
        part = x[:, s:s + seg]
        slope = (part * t).sum(axis=1, keepdims=True) / (t * t).sum()
        part = part - part.mean(axis=1, keepdims=True) - slope * t
        psd = psd + np.abs(np.fft.rfft(part * hann, axis=1)) ** 2
    freqs = np.fft.rfftfreq(seg, 1.0 / fs)
    return {name: psd[:, (freqs >= lo) & (freqs < hi)].sum(axis=1) for name, (lo, hi) in BANDS.items()}


def _ratio_map(r, ref):
    return r / (r + ref)


def _odds_map(part, total, ref):
    odds = part / np.maximum(total - part, 1e-30)
    return _ratio_map(odds, ref / (1.0 - ref))


def targets(x, fs):
    """Mapped targets in [0, 1] for each model: dict name -> float64[n, outputs]."""
    p = band_powers(x, fs)
    tiny = 1e-30
    engagement = p["beta"] / np.maximum(p["alpha"] + p["theta"], tiny)
    beta_alpha = p["beta"] / np.maximum(p["alpha"], tiny)
    return {
        "attention": _ratio_map(engagement, ENGAGEMENT_REF)[:, None],
        # meditation: output 0 relaxation (relative alpha), output 1 awareness (relative theta)
        "meditation": np.stack([_odds_map(p["alpha"], p["total"], ALPHA_REF),
                                _odds_map(p["theta"], p["total"], THETA_REF)], axis=1),
        "stress": _ratio_map(beta_alpha, BETA_ALPHA_REF)[:, None],
    }


def targets_by_rate(x, rates):
    """targets() for windows of mixed sample rates."""
    out = {}
    for fs in np.unique(rates):
        sel = rates == fs
        for name, value in targets(x[sel], int(fs)).items():
            out.setdefault(name, np.zeros((x.shape[0], value.shape[1])))[sel] = value
    return out
