"""Golden vectors: fixed input windows and the TensorFlow Lite interpreter's outputs for them.

Inputs are rounded to multiples of 1/16 microvolt, so every value is exact in float32 and
prints as a short exact decimal: a reader gets bit-identical inputs whatever float parser
it uses. Outputs are written as the exact decimal value of the float32 result.

Every window must be well conditioned for the model: float32 rounding alone must not
move its outputs beyond the tolerance, or no engine can be held to it. Some windows are
not: a large offset or drift under a tiny signal (the zero-sum front end cancels
hundreds of microvolts to leave a fraction of one), and, for some models, white noise
of 500 to 2000 uV RMS. TensorFlow Lite's optimised kernels serve as a second opinion:
where they agree with the reference kernels, the window is well conditioned. They
differ by definition in one place, though: for a gate pre-activation below -9 the
reference LOGISTIC (and our engine) gives e^x where they give 1 / (1 + e^-x), up to
1.2e-4 relative apart, and the gain normaliser's gate lies there for loud windows.
Where the two disagree, the window is judged by rounding directly: the reference
kernels' outputs for two copies of it whose samples each move by one float32 step, in
random directions, must agree with its own. The hand-made windows must pass within the
tolerance; the synthetic ones are drawn in turn and kept only when they pass within
half of it, so each keeps the index of its draw in its name.
"""

import hashlib
import json

import numpy as np
import tensorflow as tf

import eeg_synth

TOLERANCE = {"relative": 1e-5, "absolute": 1e-6}
_FS = 250


def _quantise(x):
    return np.round(np.asarray(x, np.float64) * 16.0) / 16.0


def _mock_phase(freq, fs=_FS):
    j = np.arange(eeg_synth.WINDOW, dtype=np.float32)
    return np.mod(np.float32(freq) * j / np.float32(fs), np.float32(1.0))


def structured_windows(seed):
    """(name, description, window) for hand-made windows that probe each band and the edge cases."""
    rng = np.random.default_rng(seed)
    t = np.arange(eeg_synth.WINDOW) / _FS
    sine = lambda f, a: a * np.sin(2 * np.pi * f * t)
    pink = np.cumsum(rng.standard_normal(eeg_synth.WINDOW))
    pink = 10 * (pink - np.linspace(pink[0], pink[-1], pink.size)) / pink.std()
    blink = 220 * np.exp(-0.5 * ((t - 2.4) / 0.12) ** 2)
    cases = [
        ("sine_2hz_50uv", "delta-band sine, 50 uV amplitude, 250 Hz", sine(2, 50)),
        ("sine_6hz_50uv", "theta-band sine", sine(6, 50)),
        ("sine_10hz_50uv", "alpha-band sine", sine(10, 50)),
        ("sine_20hz_50uv", "beta-band sine", sine(20, 50)),
        ("sine_40hz_50uv", "gamma-band sine", sine(40, 50)),
        ("mock_sine_8hz_150uv", "channel 0 of the mock EEG generator's sine packets",
         150 * np.sin(2 * np.pi * _mock_phase(8))),
        ("mock_square_8hz_150uv", "channel 0 of the mock generator's square waveform",
         np.where(_mock_phase(8) < 0.5, 150.0, -150.0)),
        ("alpha_plus_beta", "40 uV at 10 Hz plus 20 uV at 21 Hz", sine(10, 40) + sine(21, 20)),
        ("white_noise_20uv", "Gaussian white noise, 20 uV RMS", 20 * rng.standard_normal(eeg_synth.WINDOW)),
        ("flat_zero", "all samples 0", np.zeros(eeg_synth.WINDOW)),
        ("dc_offset_300uv_with_alpha", "300 uV electrode offset under a 20 uV, 10 Hz rhythm",
         300 + sine(10, 20)),
        ("blink_on_background", "one 220 uV eye blink on a 1/f background with a 9 Hz rhythm",
         pink + sine(9, 15) + blink),
        ("drift_with_theta", "slow 0.2 Hz drift and a 400 uV offset under a 5 Hz rhythm",
         400 + 120 * np.sin(2 * np.pi * 0.2 * t) + sine(5, 25) + pink),
        ("loud_noise_10000uv", "white noise at 10000 uV RMS: features far above the gain normaliser's range",
         10000 * rng.standard_normal(eeg_synth.WINDOW)),
    ]
    return [(name, text, _quantise(x)) for name, text, x in cases]


def random_windows(seed):
    """Synthetic windows from one generator seed, without end, named by their draw."""
    rng = np.random.default_rng(seed)
    i = 0
    while True:
        x, fs = eeg_synth.window(rng)
        yield f"synthetic_{i}", f"synthetic EEG window (generator seed {seed}, draw {i}, {fs} Hz)", _quantise(x)
        i += 1


def interpreter(model_bytes, reference_kernels):
    resolver = (tf.lite.experimental.OpResolverType.BUILTIN_REF if reference_kernels
                else tf.lite.experimental.OpResolverType.AUTO)
    it = tf.lite.Interpreter(model_content=model_bytes, experimental_op_resolver_type=resolver)
    it.allocate_tensors()
    return it


def run(it, window):
    it.set_tensor(it.get_input_details()[0]["index"], np.asarray(window, np.float32).reshape(1, 1, -1, 1))
    it.invoke()
    return it.get_tensor(it.get_output_details()[0]["index"]).reshape(-1).copy()


def _within(a, b, share=1.0):
    return np.all(np.abs(a - b) <= share * np.maximum(TOLERANCE["absolute"], TOLERANCE["relative"] * np.abs(b)))


def _nudged(window, rng):
    """The window with every sample moved one float32 step up or down."""
    x = np.asarray(window, np.float32)
    return np.where(rng.random(x.shape) < 0.5, np.nextafter(x, np.float32(np.inf)),
                    np.nextafter(x, np.float32(-np.inf)))


def _conditioned(ref, fast, window, out, share, rng, draws=2):
    if _within(run(fast, window), out, share):
        return True
    return all(_within(run(ref, _nudged(window, rng)), out, share) for _ in range(draws))


def build(name, file_path, model_bytes, structured, synthetic, synthetic_count, log=print):
    """The golden document for one model, plus the largest gap seen between the
    reference kernels (stored) and the interpreter's default optimised kernels.

    Every structured window goes in, and the build fails if any of them is ill-conditioned
    within the tolerance; synthetic windows are taken from the iterator until
    `synthetic_count` of them are well conditioned within half the tolerance."""
    ref = interpreter(model_bytes, reference_kernels=True)
    fast = interpreter(model_bytes, reference_kernels=False)
    rng = np.random.default_rng(0)
    doc_cases, worst, unstable, skipped = [], 0.0, [], []

    def add(case_name, text, window, out):
        nonlocal worst
        worst = max(worst, float(np.max(np.abs(out - run(fast, window)))))
        doc_cases.append({"name": case_name, "description": text,
                          "input": [float(v) for v in window],
                          "output": [float(v) for v in out]})

    for case_name, text, window in structured:
        out = run(ref, window)
        if not _conditioned(ref, fast, window, out, 1.0, rng):
            unstable.append(f"{name}/{case_name}: optimised kernels and a one-step nudge of the input"
                            f" both move {out} beyond the tolerance")
        add(case_name, text, window, out)
    if unstable:
        raise AssertionError("ill-conditioned golden windows:\n" + "\n".join(unstable))
    kept = 0
    for case_name, text, window in synthetic:
        if kept == synthetic_count:
            break
        out = run(ref, window)
        if not _conditioned(ref, fast, window, out, 0.5, rng):
            skipped.append(f"{case_name} (reference {out})")
            if len(skipped) > synthetic_count:  # not a stray window: the model itself is the problem
                raise AssertionError("mostly ill-conditioned synthetic windows:\n" + "\n".join(skipped))
            continue
        add(case_name, text, window, out)
        kept += 1
    for line in skipped:
        log(f"  {name}: ill-conditioned, not a golden window: {line}")
    doc = {
        "model": name,
        "file": file_path,
        "sha256": hashlib.sha256(model_bytes).hexdigest(),
        "reference": f"tf.lite.Interpreter (TensorFlow {tf.__version__}), builtin reference kernels",
        "input_shape": [1, 1, eeg_synth.WINDOW, 1],
        "output_shape": [1, len(doc_cases[0]["output"])],
        "tolerance": TOLERANCE,
        "cases": doc_cases,
    }
    return doc, worst


def dumps(doc):
    """Compact JSON, one case per line."""
    head = {k: v for k, v in doc.items() if k != "cases"}
    lines = [json.dumps(case, separators=(",", ":")) for case in doc["cases"]]
    body = json.dumps(head, indent=1)[:-2]
    return body + ',\n "cases": [\n' + ",\n".join(lines) + "\n ]\n}\n"
