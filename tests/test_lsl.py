"""LSL outlets, read by a pylsl inlet in the same process: metadata, values and times as pushed."""
import math
import time

import pytest

from vorna_sdk.signals import Block, Mark

try:
    import pylsl
    pylsl.local_clock()
except Exception as e:  # no pylsl, or its liblsl does not load here
    pytest.skip(f"pylsl unavailable: {e}", allow_module_level=True)

from vorna_sdk.lsl import LslOutlets, clock_offset, source_id  # noqa: E402

DEVICE = "hci0/dev_AA_BB_CC_DD_EE_FF"


def inlet_for(signal: str) -> "pylsl.StreamInlet":
    streams = pylsl.resolve_byprop("source_id", source_id(DEVICE, signal), timeout=10)
    assert streams, f"no {signal} outlet found"
    inlet = pylsl.StreamInlet(streams[0], max_buflen=10)
    inlet.open_stream(timeout=10)
    return inlet


def pull(inlet, count: int):
    samples, stamps = [], []
    deadline = time.monotonic() + 10
    while len(samples) < count and time.monotonic() < deadline:
        chunk, times = inlet.pull_chunk(timeout=1.0)
        samples += chunk
        stamps += times
    return samples, stamps


@pytest.fixture(scope="module")
def outlets():
    o = LslOutlets(DEVICE, signals=("eeg", "scores", "events"), sdk_version="9.9.9")
    yield o
    o.close()


def test_eeg_stream_description(outlets):
    info = inlet_for("eeg").info(timeout=10)
    assert (info.type(), info.channel_count(), info.nominal_srate()) == ("EEG", 6, 256.0)
    assert info.channel_format() == pylsl.cf_float32
    assert info.source_id() == f"vorna:{DEVICE}:eeg"
    ch = info.desc().child("channels").child("channel")
    labels = []
    while not ch.empty():
        labels.append((ch.child_value("label"), ch.child_value("unit"), ch.child_value("type")))
        ch = ch.next_sibling()
    assert labels == [(f"ch{i}", "microvolts", "EEG") for i in range(1, 7)]
    assert info.desc().child("acquisition").child_value("manufacturer") == "Vorna"


def test_values_and_times_arrive_as_pushed(outlets):
    inlet = inlet_for("eeg")
    now = time.time()
    rows = [tuple(float(10 * i + c) for c in range(6)) for i in range(64)]
    times = [now + i / 256 for i in range(64)]
    outlets.write(Block("eeg", rows, times, [None] * 64, 0, 256))
    samples, stamps = pull(inlet, 64)
    assert [tuple(s) for s in samples] == rows
    offset = clock_offset(pylsl)
    assert max(abs(s - offset - t) for s, t in zip(stamps, times)) < 0.005


def test_scores_and_markers(outlets):
    scores, events = inlet_for("scores"), inlet_for("events")
    assert scores.info(timeout=10).nominal_srate() == pylsl.IRREGULAR_RATE
    t = time.time()
    outlets.write(Block("scores", [(42.0, math.nan, math.nan, math.nan, math.nan)], [t], [None]))
    outlets.mark(Mark(t, "reconnected"))
    (sample,), (stamp,) = pull(scores, 1)
    assert sample[0] == 42.0 and all(math.isnan(x) for x in sample[1:])
    markers, _ = pull(events, 1)
    assert markers == [["reconnected"]]
