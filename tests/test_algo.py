"""The algorithm engine from Python: its life cycle and log lines, scores from
hand-fed data and from the device listener, argument errors, and the engine
lock against the interpreter lock."""
import math
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vorna_sdk as v

ENGINE = "vorna_sdk.algo.engine"
SCORE_SETTERS = {
    "attention": v.set_attention_callback,
    "meditation": v.set_meditation_callback,
    "stress": v.set_stress_callback,
    "emotion": v.set_emotion_callback,
}


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def packet(call, channels=6, samples=50, rate=250.0):
    """`samples` interleaved samples; channel 0 a 10 Hz sine with a slow drift."""
    voltages = []
    for j in range(samples):
        t = (call * samples + j) / rate
        voltages.append(40.0 * math.sin(2 * math.pi * 10 * t) + 15.0 * math.sin(2 * math.pi * 0.3 * t))
        voltages.extend(-7.0 for _ in range(channels - 1))
    return voltages


def feed(device_id, voltages, num_channels=6, channel_status=None):
    v.eeg_engine_feed_data(device_id, voltages, num_channels, channel_status, 250, 0, 0, 1)


class Scores:
    """Records every score callback, with the hand-fed call it came in."""

    def __init__(self):
        self.lock = threading.Lock()
        self.events = []
        self.call = 0
        for kind, setter in SCORE_SETTERS.items():
            setter(lambda *args, kind=kind: self._record(kind, args))

    def _record(self, kind, args):
        with self.lock:
            self.events.append((self.call, kind, args))

    def calls(self, kind):
        with self.lock:
            return [call for call, k, _ in self.events if k == kind]

    def args(self, kind):
        with self.lock:
            return [a for _, k, a in self.events if k == kind]


@pytest.fixture
def engine(logs):
    """An engine initialised afresh (counters at 0), shut down afterwards.
    Log capture is on from the start, so the engine's first lines (whose
    enabled levels the logging bridge caches) are seen at every level."""
    v.algo_shutdown()
    v.algo_initialize()
    yield logs
    v.algo_shutdown()
    for setter in SCORE_SETTERS.values():
        setter(lambda *args: None)


def test_initialize_and_shutdown_log_their_lines(engine):
    logs = engine
    info = logs.messages(20, ENGINE)
    assert info[:6] == [
        "Initializing EEG algo engine...",
        "  ✓ Attention model loaded",
        "  ✓ Meditation model loaded",
        "  ✓ Emotion algo loaded (placeholder)",
        "  ✓ Stress model loaded",
        "EEG algo engine initialized (4/4 models loaded, channel=0)",
    ]
    assert logs.messages(20, "vorna_sdk.algo.predictor").count("  resolved input shape: [1, 1, 1200, 1]") == 3
    assert "Attention model initialized" in logs.messages(20, "vorna_sdk.algo.attention")
    assert "Meditation model initialized" in logs.messages(20, "vorna_sdk.algo.meditation")
    assert "Stress model initialized" in logs.messages(20, "vorna_sdk.algo.stress")
    assert "Initializing emotion algo (placeholder, no dedicated model yet)" in logs.messages(
        20, "vorna_sdk.algo.emotion")
    assert any(m.startswith("  stress") for m in logs.messages(20, "vorna_sdk.algo.backend"))

    v.algo_initialize()
    assert logs.messages(10, ENGINE) == ["Algo engine already initialized"]
    assert len(logs.messages(20, ENGINE)) == 6

    for device in ("d1", "d2", "d3"):
        feed(device, packet(0))
    v.algo_shutdown()
    assert logs.messages(20, ENGINE)[-1] == "EEG algo engine shut down (3 device(s) cleared)"
    v.algo_shutdown()  # not initialised: nothing happens, nothing is logged
    assert len(logs.messages(20, ENGINE)) == 7


def test_hand_fed_packets_reach_the_callbacks_on_their_periods(engine):
    scores = Scores()
    for call in range(1, 49):
        scores.call = call
        feed("hand", packet(call))  # the callbacks run before the call returns
    assert scores.calls("stress") == [28, 33, 38, 43, 48]
    assert scores.calls("attention") == [31, 39, 47]
    assert scores.calls("meditation") == [31, 39, 47]
    assert scores.calls("emotion") == [48]
    for kind, width in (("attention", 1), ("meditation", 2), ("stress", 1), ("emotion", 1)):
        for args in scores.args(kind):
            assert args[0] == "hand"
            assert len(args) == 1 + width
            assert all(type(s) is float and 0.0 <= s <= 100.0 for s in args[1:])
    # Emotion is the inverse of the stress score fed to it (the first emotion: one push).
    assert scores.args("emotion")[0][1] == pytest.approx(100.0 - scores.args("stress")[-1][1], abs=1e-4)


def test_feeding_is_ignored_until_initialized_and_after_shutdown(engine):
    scores = Scores()
    v.algo_shutdown()
    for call in range(40):
        feed("idle", packet(call))
    v.VornaDevice.receive_data("algo-idle", v.create_mock_eeg_data(1, 250))
    assert scores.events == []
    v.algo_initialize()
    for call in range(1, 29):
        scores.call = call
        feed("idle", packet(call))
    assert scores.calls("stress") == [28]  # the window started empty at initialisation


def test_eeg_frames_from_the_device_listener_reach_the_callbacks(engine):
    scores = Scores()
    for seq in range(48):  # 50 samples of 6 channels a frame at 250 Hz
        v.VornaDevice.receive_data("algo-listener", v.create_mock_eeg_data(seq, 250))
    wait_until(lambda: scores.calls("emotion"))
    assert len(scores.args("stress")) == 5
    assert len(scores.args("attention")) == 3
    assert len(scores.args("meditation")) == 3
    assert {args[0] for _, _, args in scores.events} == {"algo-listener"}


def test_failing_score_callbacks_are_logged_and_the_feed_goes_on(engine):
    logs = engine
    emotions = []
    v.set_stress_callback(lambda: None)  # called with two arguments: TypeError
    v.set_emotion_callback(lambda device_id, emotion: emotions.append(emotion))
    v.set_attention_callback(lambda device_id, attention: 1 / 0)
    for call in range(48):
        feed("failing", packet(call))
    errors = logs.messages(40, "vorna_sdk.python.callbacks")
    assert sum(m.startswith("Error calling stress_callback: TypeError: ") for m in errors) == 5
    assert sum(m == "Error calling attention_callback: ZeroDivisionError: division by zero" for m in errors) == 3
    assert len(emotions) == 1


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(device_id=5), TypeError, "argument 'device_id'"),
    (dict(eeg_voltages="1.0, 2.0"), TypeError, "argument 'eeg_voltages'"),
    (dict(eeg_voltages=[1.0, "x"]), TypeError, "argument 'eeg_voltages'"),
    (dict(num_channels=-1), OverflowError, "argument 'num_channels': out of range integral type conversion attempted"),
    (dict(num_channels=2**64), OverflowError, "argument 'num_channels'"),
    (dict(num_channels=6.0), TypeError, "argument 'num_channels'"),
    (dict(channel_status=[(False, 1.0, 2.0)]), TypeError, "argument 'channel_status'"),
    (dict(channel_status=[(False,)]), TypeError, "argument 'channel_status'"),
    (dict(channel_status=[[False, 1.0]]), TypeError, "argument 'channel_status'"),
    (dict(channel_status=[(0, 1.0)]), TypeError, "argument 'channel_status'"),
    (dict(channel_status=[(False, "high")]), TypeError, "argument 'channel_status'"),
    (dict(channel_status="ok"), TypeError, "argument 'channel_status'"),
    (dict(sample_rate=2**32), OverflowError, "argument 'sample_rate'"),
    (dict(seq_num=-1), OverflowError, "argument 'seq_num'"),
    (dict(timestamp_ms=2**32), OverflowError, "argument 'timestamp_ms'"),
    (dict(filter=-1), OverflowError, "argument 'filter'"),
])
def test_feed_argument_errors(kwargs, exc, text):
    args = dict(device_id="args", eeg_voltages=[0.0] * 12, num_channels=6, channel_status=None, sample_rate=250,
                seq_num=1, timestamp_ms=2, filter=1)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        v.eeg_engine_feed_data(**args)
    assert text in str(info.value)


def test_feed_accepts_every_documented_argument_form(engine):
    feed("forms", (0.5,) * 12, 6, [(False, 5000.0), (True, 31000)])
    feed("forms", range(12), 0, [])
    v.eeg_engine_feed_data(device_id="forms", eeg_voltages=[1] * 6, num_channels=6, channel_status=None,
                           sample_rate=4294967295, seq_num=0, timestamp_ms=4294967295, filter=0)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'filter'"):
        v.eeg_engine_feed_data("forms", [], 6, None, 250, 0, 0)


def test_help_texts():
    assert v.algo_initialize.__doc__.splitlines()[:3] == [
        "Initialize EEG algo engine (loads TFLite models).", "",
        "Call once before setting algo callbacks. Safe to call multiple times."]
    assert v.algo_shutdown.__doc__ == "Shut down EEG algo engine, releasing model resources."
    assert v.eeg_engine_feed_data.__doc__.startswith("Feed raw multi-channel EEG data to the algo engine.")
    assert v.eeg_engine_feed_data.__text_signature__ == (
        "(device_id, eeg_voltages, num_channels, channel_status, sample_rate, seq_num, timestamp_ms, filter)")
    summaries = {"attention": "Set attention callback.",
                 "meditation": "Set meditation callback (awareness + relaxation).",
                 "emotion": "Set emotion callback.", "stress": "Set stress callback."}
    for kind, setter in SCORE_SETTERS.items():
        assert setter.__doc__.startswith(summaries[kind])
        assert "0-100 score" in setter.__doc__
        assert setter.__text_signature__ == "(callback)"
    names = list(v.__all__)
    start = names.index("algo_initialize")
    assert names[start:start + 7] == ["algo_initialize", "algo_shutdown", "set_attention_callback",
                                      "set_meditation_callback", "set_emotion_callback", "set_stress_callback",
                                      "eeg_engine_feed_data"]


DEADLOCK_SCRIPT = textwrap.dedent("""
    import math, sys, threading, time
    import vorna_sdk as v

    v.algo_initialize()
    counts = {"feeder": 0, "listener": 0}

    def on_score(device_id, *scores):
        counts[device_id] += 1
        sum(range(5000))  # Python work, interpreter lock held

    for setter in (v.set_attention_callback, v.set_meditation_callback, v.set_stress_callback,
                   v.set_emotion_callback):
        setter(on_score)

    # A Python thread feeds by hand while the device listener feeds the same
    # engine from received frames and calls back into Python.
    voltages = [40.0 * math.sin(i / 7.0) for i in range(300)]
    stop = threading.Event()

    def feeder():
        while not stop.is_set():
            v.eeg_engine_feed_data("feeder", voltages, 6, None, 250, 0, 0, 1)

    thread = threading.Thread(target=feeder)
    thread.start()
    for seq in range(300):
        v.VornaDevice.receive_data("listener", v.create_mock_eeg_data(seq, 250))
    deadline = time.monotonic() + 60
    while counts["listener"] < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    thread.join()

    # A score callback may call back into the engine: feed it, even shut it down.
    def reentrant(device_id, stress):
        v.eeg_engine_feed_data("nested", voltages, 6, None, 250, 0, 0, 1)
        v.algo_shutdown()

    v.set_stress_callback(reentrant)
    for _ in range(60):
        v.eeg_engine_feed_data("feeder", voltages, 6, None, 250, 0, 0, 1)
    print("done", counts["feeder"] > 0, counts["listener"] >= 20)
""")


def test_python_feeder_and_device_listener_never_deadlock():
    try:
        result = subprocess.run([sys.executable, "-c", DEADLOCK_SCRIPT], capture_output=True, text=True,
                                timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: the feeder and the listener stopped making progress")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done", "True", "True"]
