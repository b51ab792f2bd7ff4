"""Recordings: CSV files as written, and EDF+/BDF+ files read back with MNE against the CSV they came from."""
import datetime as dt
import math
import random
import tracemalloc

import numpy as np
import pytest

from vorna_sdk.recording import (CsvRecorder, RecordingError, convert, iter_recording, open_recording, read_csv,
                                 read_recording)
from vorna_sdk.signals import Block, LossCounter, Mark

mne = pytest.importorskip("mne")
pytest.importorskip("pyedflib")

T0 = 1_800_000_000.25  # host time of the first sample
RATE = 256
PACKET = 32
LOST_SEQ = 10  # this EEG packet never arrives


def write_fixture(path):
    """Three seconds of EEG with one packet lost, IMU, irregular scores and annotations."""
    rng = random.Random(7)
    rec = CsvRecorder(path, device="hci0/dev_AA_BB_CC_DD_EE_FF", sdk_version="9.9.9",
                      signals=("eeg", "imu", "scores", "events"), start_time=T0 - 0.5)
    expected = {}
    for seq in range(3 * RATE // PACKET):
        first = seq * PACKET
        rows = [tuple(round(rng.uniform(-400, 400), 3) for _ in range(6)) for _ in range(PACKET)]
        if seq == LOST_SEQ:
            rec.mark(Mark(T0 + first / RATE, "lost 1 eeg packets"))
            continue
        times = [T0 + (first + i) / RATE for i in range(PACKET)]
        rec.write(Block("eeg", rows, times, [i / RATE for i in range(first, first + PACKET)], seq, RATE))
        expected.update({first + i: row for i, row in enumerate(rows)})
    for i in range(300):
        rec.write(Block("imu", [(i, -i, 1000.0, 0.5 * i, 0.0, -3.0)], [T0 + i / 100], [None], i, 100))
    for t, score in ((0.4, 10.0), (1.7, 55.0), (2.2, 80.0)):
        rec.write(Block("scores", [(score, math.nan, math.nan, math.nan, math.nan)], [T0 + t], [None]))
    rec.mark(Mark(T0 + 2.5, "device event 3 (headset time 1000 ms)"))
    rec.close()
    return expected


@pytest.mark.parametrize("suffix, resolution", [(".edf", 0.1), (".bdf", 0.001)])
def test_edf_and_bdf_read_back_with_mne(tmp_path, suffix, resolution):
    expected = write_fixture(tmp_path / "rec.csv")
    target = tmp_path / f"rec{suffix}"
    convert(tmp_path / "rec.csv", target)
    read = mne.io.read_raw_edf if suffix == ".edf" else mne.io.read_raw_bdf
    raw = read(target, preload=True, verbose="error")

    assert raw.ch_names[:6] == ["ch1", "ch2", "ch3", "ch4", "ch5", "ch6"]
    assert "acc_x" in raw.ch_names and "attention" in raw.ch_names
    assert raw.info["sfreq"] == RATE
    assert abs(raw.info["meas_date"].timestamp() - T0) < 1.0
    eeg = raw.get_data(picks=raw.ch_names[:6]) * 1e6  # MNE gives volts
    assert eeg.shape[1] == 3 * RATE
    want = np.array([expected.get(i, (0.0,) * 6) for i in range(3 * RATE)]).T  # the lost packet reads as zeros
    assert np.abs(eeg - want).max() <= resolution / 2 + 1e-6

    attention = raw.get_data(picks=["attention"])[0]  # held at 1 Hz, then upsampled by MNE
    assert [attention[s * RATE] for s in range(3)] == pytest.approx([10.0, 55.0, 80.0], abs=0.01)

    notes = [(round(a["onset"], 3), a["description"]) for a in raw.annotations]
    assert notes == [(round(LOST_SEQ * PACKET / RATE, 3), "lost 1 eeg packets"),
                     (2.5, "device event 3 (headset time 1000 ms)")]


def test_csv_header_columns_and_round_trip(tmp_path):
    expected = write_fixture(tmp_path / "rec.csv")
    header, rows = read_csv(tmp_path / "rec.csv")
    assert header["device"] == "hci0/dev_AA_BB_CC_DD_EE_FF"
    assert header["sdk_version"] == "9.9.9"
    assert header["channel_labels"] == "ch1 ch2 ch3 ch4 ch5 ch6"
    assert header["units"] == "uV uV uV uV uV uV"
    assert header["nominal_rate_hz"] == "256"
    assert dt.datetime.fromisoformat(header["start_time"]).timestamp() == pytest.approx(T0 - 0.5)
    assert rows[0] == ["host_time", "device_time", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6"]
    assert len(rows) - 1 == len(expected)

    with open(tmp_path / "rec.csv", "a") as f:
        f.write("1800000009.0,0.1,12.5,3")  # the last row, cut by a kill
    _, blocks, marks = read_recording(tmp_path / "rec.csv")
    (eeg,) = [b for b in blocks if b.signal == "eeg"]
    assert eeg.rows == [expected[i] for i in sorted(expected)]
    assert eeg.host_times[0] == pytest.approx(T0, abs=1e-6)
    assert [m.text for m in marks] == ["lost 1 eeg packets", "device event 3 (headset time 1000 ms)"]


def test_replay_order_and_long_conversion_memory(tmp_path):
    """Replay merges the files by host time; converting a long recording keeps
    arrays, not a Python object per sample (five minutes of EEG here)."""
    expected = write_fixture(tmp_path / "rec.csv")
    _, items = iter_recording(tmp_path / "rec.csv")
    items = list(items)
    times = [i.host_time if isinstance(i, Mark) else i.host_times[0] for i in items]
    assert times == sorted(times)
    assert sum(isinstance(i, Block) and i.signal == "eeg" for i in items) == len(expected)

    seconds = 300
    rec = CsvRecorder(tmp_path / "long.csv", device="d", sdk_version="1", signals=("eeg",), start_time=T0)
    row = (12.5, -3.25, 100.0, 0.5, -1.0, 7.75)
    for first in range(0, seconds * RATE, RATE):
        rec.write(Block("eeg", [row] * RATE, [T0 + (first + i) / RATE for i in range(RATE)], [None] * RATE))
    rec.close()
    tracemalloc.start()
    try:
        convert(tmp_path / "long.csv", tmp_path / "long.bdf")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    samples = seconds * RATE
    # a few float64 copies of the samples (about 13 MB); lists of tuples took 69 MB
    assert peak < samples * 6 * 8 * 5, f"{peak / 1e6:.1f} MB"
    raw = mne.io.read_raw_bdf(tmp_path / "long.bdf", preload=True, verbose="error")
    eeg = raw.get_data(picks=raw.ch_names[:6]) * 1e6
    assert eeg.shape == (6, samples)
    assert np.abs(eeg - np.array(row)[:, None]).max() <= 0.001


def test_csv_is_on_disk_within_a_second(tmp_path, monkeypatch):
    clock = [100.0]
    monkeypatch.setattr("vorna_sdk.recording.time.monotonic", lambda: clock[0])
    rec = CsvRecorder(tmp_path / "r.csv", device="d", sdk_version="1", signals=("eeg",))
    rec.write(Block("eeg", [(1.0,) * 6], [T0], [0.0]))
    clock[0] += 1.0
    rec.write(Block("eeg", [(2.0,) * 6], [T0 + 1], [1.0]))
    # not closed: what a killed process leaves
    _, rows = read_csv(tmp_path / "r.csv")
    assert [r[2] for r in rows[1:]] == ["1", "2"]
    rec.close()


@pytest.mark.parametrize("name, message", [
    ("x.txt", "unknown recording format '.txt'"),
    ("missing-dir/x.csv", "cannot write"),
])
def test_open_errors(tmp_path, name, message):
    with pytest.raises(RecordingError, match=message):
        open_recording(tmp_path / name, device="d", sdk_version="1", signals=("eeg",))


@pytest.mark.parametrize("seqs, lost, restarts", [
    ([1, 2, 3], 0, 0),
    ([1, 2, 5, 6], 2, 0),
    ([4294967294, 4294967295, 0, 1], 0, 0),  # wraps
    ([4294967295, 1], 1, 0),
    ([100, 101, 3], 0, 1),  # the headset restarted its count
])
def test_loss_counter(seqs, lost, restarts):
    counter = LossCounter()
    for seq in seqs:
        counter.update(seq)
    assert (counter.packets, counter.lost, counter.restarts) == (len(seqs), lost, restarts)
