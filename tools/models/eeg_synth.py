"""Synthetic raw EEG windows for training and testing the scoring models.

Each window is 1200 samples of one channel in microvolts at 250 or 256 Hz, made of:
- an aperiodic 1/f^chi background (chi drawn per window),
- band-limited oscillations (delta ... gamma) of random centre, width and amplitude,
  some of them pure sinusoids, each band present or absent at random,
- narrow rhythms centred at or just beside a band edge (4, 8, 13, 30 Hz),
- artefacts: eye blinks and steps up to 2000 uV, slow drifts with an electrode DC
  offset and trend, and mains hum.
The background RMS spans 0.5 to 200 uV; a few windows are white noise, and a few are a
near-flat line carrying only an artefact. Everything comes from one numpy Generator, so
a seed fixes the whole data set.
"""

import numpy as np

WINDOW = 1200
SAMPLE_RATES = (250, 256)
_SYNTH_LENGTH = 4096  # synthesised longer than the window, then cropped: no circular wrap-around
LEVEL_UV = (0.5, 200.0)  # background RMS, log-uniform
BAND_EDGES_HZ = (4.0, 8.0, 13.0, 30.0)

# Oscillation bands: (low Hz, high Hz, probability present)
OSCILLATIONS = {
    "delta": (1.0, 4.0, 0.35),
    "theta": (4.0, 8.0, 0.6),
    "alpha": (8.0, 13.0, 0.7),
    "beta_low": (13.0, 20.0, 0.5),
    "beta_high": (20.0, 30.0, 0.45),
    "gamma": (30.0, 45.0, 0.2),
}


def _crop(x, rng):
    start = rng.integers(0, x.shape[-1] - WINDOW + 1)
    return x[..., start:start + WINDOW]


def _shaped_noise(rng, fs, shape_fn):
    """Gaussian noise with power spectrum shape_fn(f), unit variance, WINDOW samples."""
    f = np.fft.rfftfreq(_SYNTH_LENGTH, 1.0 / fs)
    spec = (rng.standard_normal(f.size) + 1j * rng.standard_normal(f.size)) * np.sqrt(shape_fn(f))
    x = _crop(np.fft.irfft(spec, _SYNTH_LENGTH), rng)
    return x / (x.std() + 1e-12)


def _background(rng, fs):
    if rng.random() < 0.07:
        return rng.standard_normal(WINDOW)  # white noise: a bad contact or an amplifier's own noise
    chi = rng.uniform(0.6, 2.5)
    knee = rng.uniform(0.3, 1.5)
    return _shaped_noise(rng, fs, lambda f: 1.0 / (knee + f) ** chi)


def _oscillation(rng, fs, low, high):
    centre = rng.uniform(low, high)
    t = np.arange(WINDOW) / fs
    if rng.random() < 0.2:  # a steady rhythm
        x = np.sin(2 * np.pi * centre * t + rng.uniform(0, 2 * np.pi))
    else:  # a waxing and waning rhythm: narrow-band noise around the centre
        width = rng.uniform(0.3, 1.5)
        x = _shaped_noise(rng, fs, lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2))
    return x / (x.std() + 1e-12)


def _log_uniform(rng, low, high):
    return np.exp(rng.uniform(np.log(low), np.log(high)))


def _edge_rhythm(rng, fs):
    """A narrow rhythm centred on a band edge or up to 0.6 Hz beside it: the index
    splits its power between two bands, bin by bin."""
    centre = rng.choice(BAND_EDGES_HZ) + (0.0 if rng.random() < 0.4 else rng.uniform(-0.6, 0.6))
    t = np.arange(WINDOW) / fs
    if rng.random() < 0.4:
        x = np.sin(2 * np.pi * centre * t + rng.uniform(0, 2 * np.pi))
    else:
        width = rng.uniform(0.05, 0.4)
        x = _shaped_noise(rng, fs, lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2))
    return x / (x.std() + 1e-12)


def _blinks(rng, fs):
    x = np.zeros(WINDOW)
    t = np.arange(WINDOW) / fs
    for _ in range(rng.integers(1, 4)):
        centre = rng.uniform(-0.2, WINDOW / fs + 0.2)
        width = rng.uniform(0.04, 0.2)  # standard deviation of the bump, seconds
        x += _log_uniform(rng, 40, 2000) * rng.choice([1, 1, 1, -1]) * np.exp(-0.5 * ((t - centre) / width) ** 2)
    return x


def _step(rng, fs):
    """An electrode pop: a jump that may decay back as the amplifier's high-pass recovers."""
    t = np.arange(WINDOW) / fs
    at = rng.uniform(0.1, WINDOW / fs - 0.1)
    x = _log_uniform(rng, 20, 2000) * rng.choice([-1, 1]) * (t >= at)
    if rng.random() < 0.5:
        x *= np.exp(-np.maximum(t - at, 0.0) / rng.uniform(0.3, 5.0))
    return x


def _drift(rng, fs):
    t = np.arange(WINDOW) / fs
    x = rng.uniform(-400, 400) + rng.uniform(-100, 100) * (t - t.mean())
    if rng.random() < 0.6:
        x += _log_uniform(rng, 10, 300) * np.sin(2 * np.pi * rng.uniform(0.05, 0.6) * t + rng.uniform(0, 2 * np.pi))
    return x


def _mains(rng, fs):
    t = np.arange(WINDOW) / fs
    return rng.uniform(1, 50) * np.sin(2 * np.pi * rng.choice([50.0, 60.0]) * t + rng.uniform(0, 2 * np.pi))


def window(rng):
    """One synthetic window: (samples float32[1200], sample rate)."""
    fs = int(rng.choice(SAMPLE_RATES))
    if rng.random() < 0.03:  # a near-flat line (lost contact) carrying only an artefact
        x = _log_uniform(rng, 0.02, 0.2) * _background(rng, fs)
        x += _blinks(rng, fs) if rng.random() < 0.7 else _step(rng, fs)
        return x.astype(np.float32), fs
    level = _log_uniform(rng, *LEVEL_UV)
    x = level * _background(rng, fs)
    for low, high, present in OSCILLATIONS.values():
        if rng.random() < present:
            x += level * _log_uniform(rng, 0.2, 4.0) * _oscillation(rng, fs, low, high)
    if rng.random() < 0.35:
        x += level * _log_uniform(rng, 0.3, 5.0) * _edge_rhythm(rng, fs)
    if rng.random() < 0.25:
        x += _blinks(rng, fs)
    if rng.random() < 0.1:
        x += _step(rng, fs)
    if rng.random() < 0.7:
        x += _drift(rng, fs)
    if rng.random() < 0.2:
        x += _mains(rng, fs)
    return x.astype(np.float32), fs


def dataset(seed, count):
    """count windows from one seed: (float32[count, 1200], int[count] sample rates)."""
    rng = np.random.default_rng(seed)
    xs = np.empty((count, WINDOW), np.float32)
    rates = np.empty(count, np.int64)
    for i in range(count):
        xs[i], rates[i] = window(rng)
    return xs, rates
