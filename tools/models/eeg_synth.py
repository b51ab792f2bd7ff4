"""Synthetic raw EEG windows for training and testing the scoring models.

Each window is 1200 samples of one channel in microvolts at 250 or 256 Hz, made of:
- an aperiodic 1/(k + f)^chi background (chi and knee drawn per window), often with a
  smoothly reshaped log spectrum, sometimes changing or slowly modulated inside the window,
- in half the windows a recording's low-pass roll-off (corner 12-70 Hz), as real
  channels often hold almost nothing above 30-60 Hz,
- band-limited oscillations (delta ... gamma) of random centre, width and amplitude,
  some of them pure sinusoids, some starting, stopping or coming and going inside the
  window, each band present or absent at random,
- rhythms centred at or up to 1.5 Hz beside a band edge (4, 8, 13, 30 Hz),
- artefacts: eye blinks, steps and sharp transients up to 2000 uV, often passed through
  a recording chain's high-pass (overshoot) and low-pass, slow drifts with an electrode
  DC offset and trend, and mains hum with its harmonic.
The background RMS spans 0.5 to 200 uV; a few windows are white noise, and a few are a
near-flat line carrying only an artefact. Everything comes from one numpy Generator, so
a seed fixes the whole data set.
"""

import numpy as np
from scipy import signal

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


def _rolloff(rng):
    """The power response of a recording's low-pass filter (an amplifier's, or the
    anti-alias filter of a lower original rate): Butterworth-like, corner 12-70 Hz,
    order 1-6. Many real channels hold almost nothing above 30-60 Hz."""
    corner = _log_uniform(rng, 12.0, 70.0)
    order = rng.integers(1, 7)
    return lambda f: 1.0 / (1.0 + (f / corner) ** (2 * order))


def _bumps(rng):
    """A smooth random reshaping of the log spectrum: 1-3 Gaussian bumps or dips
    anywhere in 1-45 Hz, 1-10 Hz wide."""
    centres = rng.uniform(1.0, 45.0, rng.integers(1, 4))
    widths = _log_uniform(rng, 1.0, 10.0) * np.ones(centres.size)
    gains = rng.normal(0.0, 1.2, centres.size)
    return lambda f: np.exp(sum(g * np.exp(-0.5 * ((f - c) / w) ** 2) for c, w, g in zip(centres, widths, gains)))


def _aperiodic(rng, fs, filtered):
    chi = rng.uniform(0.5, 2.5)
    knee = _log_uniform(rng, 0.3, 8.0)
    shape = _bumps(rng) if rng.random() < 0.5 else (lambda f: 1.0)
    return _shaped_noise(rng, fs, lambda f: shape(f) * filtered(f) / (knee + f) ** chi)


def _background(rng, fs, filtered):
    if rng.random() < 0.07:
        return rng.standard_normal(WINDOW)  # white noise: a bad contact or an amplifier's own noise
    x = _aperiodic(rng, fs, filtered)
    if rng.random() < 0.15:  # the spectrum changes inside the window
        ramp = _switch(rng, fs)
        x = x * (1.0 - ramp) + _log_uniform(rng, 0.5, 2.0) * _aperiodic(rng, fs, filtered) * ramp
        x /= x.std() + 1e-12
    if rng.random() < 0.2:  # slow amplitude modulation
        t = np.arange(WINDOW) / fs
        x *= 1.0 + rng.uniform(0.1, 0.7) * np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * t + rng.uniform(0, 2 * np.pi))
    return x


def _switch(rng, fs, at=None):
    """0 before a moment inside the window (random unless given), 1 after it, with a
    50-500 ms transition."""
    t = np.arange(WINDOW) / fs
    if at is None:
        at = rng.uniform(0.5, WINDOW / fs - 0.5)
    return 1.0 / (1.0 + np.exp(-(t - at) / rng.uniform(0.05, 0.5)))


def _burst(rng, fs):
    """An on/off envelope: a rhythm that starts, stops, or comes and goes inside the window."""
    kind = rng.integers(4)
    if kind == 0:
        return _switch(rng, fs)
    if kind == 1:
        return 1.0 - _switch(rng, fs)
    on, off = np.sort(rng.uniform(0.3, WINDOW / fs - 0.3, 2))
    burst = _switch(rng, fs, on) * (1.0 - _switch(rng, fs, off))
    return burst if kind == 2 else 1.0 - burst


def _oscillation(rng, fs, low, high, filtered):
    centre = rng.uniform(low, high)
    t = np.arange(WINDOW) / fs
    if rng.random() < 0.2:  # a steady rhythm
        x = np.sin(2 * np.pi * centre * t + rng.uniform(0, 2 * np.pi))
    else:  # a waxing and waning rhythm: narrow-band noise around the centre
        width = rng.uniform(0.3, 1.5)
        x = _shaped_noise(rng, fs, lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2))
    if rng.random() < 0.3:
        x = x * _burst(rng, fs)
    return x / (x.std() + 1e-12) * np.sqrt(filtered(centre))


def _log_uniform(rng, low, high):
    return np.exp(rng.uniform(np.log(low), np.log(high)))


def _edge_rhythm(rng, fs, filtered):
    """A rhythm centred on a band edge or up to 1.5 Hz beside it, as a sinusoid or 0.05-1.5 Hz
    wide (real alpha often peaks at 12-13 Hz): the index splits its power between two
    bands, bin by bin."""
    centre = rng.choice(BAND_EDGES_HZ) + (0.0 if rng.random() < 0.4 else rng.uniform(-1.5, 1.5))
    t = np.arange(WINDOW) / fs
    if rng.random() < 0.4:
        x = np.sin(2 * np.pi * centre * t + rng.uniform(0, 2 * np.pi))
    else:
        width = _log_uniform(rng, 0.05, 1.5)
        x = _shaped_noise(rng, fs, lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2))
    return x / (x.std() + 1e-12) * np.sqrt(filtered(centre))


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


def _spike(rng, fs):
    """A sharp transient (a movement or electrode artefact): a narrow bump of 10-60 ms."""
    t = np.arange(WINDOW) / fs
    at = rng.uniform(0.1, WINDOW / fs - 0.1)
    return _log_uniform(rng, 50, 2000) * rng.choice([-1, 1]) * np.exp(-0.5 * ((t - at) / rng.uniform(0.01, 0.06)) ** 2)


def _through_amplifier(rng, fs, x):
    """Artefacts as a recording chain passes them: a first-order high-pass (time constant
    0.2-3 s, so a bump overshoots and a step decays back) and/or a Butterworth low-pass
    (corner 15-70 Hz, order 2-6). Causal, started in steady state on the first sample."""
    if rng.random() < 0.5:
        b, a = signal.butter(1, 1.0 / (2 * np.pi * rng.uniform(0.2, 3.0)), "highpass", fs=fs)
        x = signal.lfilter(b, a, x, zi=signal.lfilter_zi(b, a) * x[0])[0]
    if rng.random() < 0.5:
        sos = signal.butter(rng.integers(2, 7), _log_uniform(rng, 15.0, 70.0), "lowpass", fs=fs, output="sos")
        x = signal.sosfilt(sos, x, zi=signal.sosfilt_zi(sos) * x[0])[0]
    return x


def _drift(rng, fs):
    t = np.arange(WINDOW) / fs
    x = rng.uniform(-400, 400) + rng.uniform(-100, 100) * (t - t.mean())
    if rng.random() < 0.6:
        x += _log_uniform(rng, 10, 300) * np.sin(2 * np.pi * rng.uniform(0.05, 0.6) * t + rng.uniform(0, 2 * np.pi))
    return x


def _mains(rng, fs):
    """Mains hum at 50 or 60 Hz, sometimes with its second harmonic."""
    t = np.arange(WINDOW) / fs
    f0 = rng.choice([50.0, 60.0])
    x = rng.uniform(1, 50) * np.sin(2 * np.pi * f0 * t + rng.uniform(0, 2 * np.pi))
    if rng.random() < 0.4:
        x += rng.uniform(0.5, 20) * np.sin(2 * np.pi * 2 * f0 * t + rng.uniform(0, 2 * np.pi))
    return x


def window(rng):
    """One synthetic window: (samples float32[1200], sample rate)."""
    fs = int(rng.choice(SAMPLE_RATES))
    filtered = _rolloff(rng) if rng.random() < 0.5 else (lambda f: 1.0)
    if rng.random() < 0.03:  # a near-flat line (lost contact) carrying only an artefact
        x = _log_uniform(rng, 0.02, 0.2) * _background(rng, fs, filtered)
        x += _blinks(rng, fs) if rng.random() < 0.7 else _step(rng, fs)
        return x.astype(np.float32), fs
    level = _log_uniform(rng, *LEVEL_UV)
    x = level * _background(rng, fs, filtered)
    for low, high, present in OSCILLATIONS.values():
        if rng.random() < present:
            x += level * _log_uniform(rng, 0.2, 4.0) * _oscillation(rng, fs, low, high, filtered)
    if rng.random() < 0.5:
        x += level * _log_uniform(rng, 0.3, 5.0) * _edge_rhythm(rng, fs, filtered)
    artefacts = np.zeros(WINDOW)
    if rng.random() < 0.3:
        artefacts += _blinks(rng, fs)
    if rng.random() < 0.15:
        artefacts += _step(rng, fs)
    if rng.random() < 0.12:
        artefacts += _spike(rng, fs)
    x += _through_amplifier(rng, fs, artefacts) if rng.random() < 0.6 else artefacts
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
