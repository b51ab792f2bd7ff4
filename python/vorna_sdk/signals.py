"""The signals a headset streams, as blocks of samples with host and device times.

Records from the SDK's callbacks (or rows replayed from a recording) become
`Block`s: one packet's samples of one signal. The recorders, the LSL outlets and
the terminal view all consume blocks and `Mark`s (annotations: lost packets,
reconnections, device events), so none of them depends on where data came from.
"""
from __future__ import annotations

import math
import time
from dataclasses import dataclass, field

EEG_LABELS = ("ch1", "ch2", "ch3", "ch4", "ch5", "ch6")
IMU_LABELS = ("acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z")
PPG_LABELS = ("green1", "green2", "ir", "red")
SCORE_LABELS = ("attention", "awareness", "relaxation", "stress", "emotion")
PPG_REPORT_RATES_HZ = {2: 1, 3: 5, 4: 25}


@dataclass(frozen=True)
class Signal:
    name: str
    labels: tuple[str, ...]
    units: tuple[str, ...]
    nominal_rate: float  # Hz; 0 for an irregular signal
    lsl_type: str


SIGNALS = {
    "eeg": Signal("eeg", EEG_LABELS, ("uV",) * 6, 256.0, "EEG"),
    "imu": Signal("imu", IMU_LABELS, ("mg",) * 3 + ("dps",) * 3, 100.0, "MoCap"),
    "ppg": Signal("ppg", PPG_LABELS, ("counts",) * 4, 25.0, "PPG"),
    "scores": Signal("scores", SCORE_LABELS, ("score",) * 5, 0.0, "Scores"),
}
ALL_SIGNALS = ("eeg", "imu", "ppg", "scores", "events")


@dataclass
class Block:
    """Consecutive samples of one signal: rows of channel values, oldest first."""
    signal: str
    rows: list[tuple[float, ...]]
    host_times: list[float]
    device_times: list[float | None]
    seq: int | None = None
    rate: float = 0.0
    fitted: bool = False  # host times fitted per sample by the SDK (else spaced back from arrival)


@dataclass
class Mark:
    """A moment worth annotating in a recording or sending as a marker."""
    host_time: float
    text: str
    duration: float = 0.0


def _host_times(record: object, count: int, rate: float) -> tuple[list[float], bool]:
    """Per-sample host times, and whether the SDK fitted them: its fitted times
    when it has them, else samples spaced at the nominal rate ending at the
    record's arrival (a record without a rate to fit with has NaN times)."""
    times = list(record.sample_times())  # type: ignore[attr-defined]
    if len(times) == count and all(math.isfinite(t) for t in times):
        return times, True
    end = record.host_time or time.time()  # type: ignore[attr-defined]
    step = 1.0 / rate if rate else 0.0
    return [end - (count - 1 - i) * step for i in range(count)], False


def _block(signal: str, rows, record, rate: float, device_times, seq: int) -> Block:
    times, fitted = _host_times(record, len(rows), rate)
    return Block(signal, rows, times, device_times, seq, rate, fitted)


def eeg_block(eeg) -> Block:
    values = eeg.eeg_voltages
    channels = eeg.channel_count or 6
    n = len(values) // channels
    rate = float(eeg.sample_rate_hz or SIGNALS["eeg"].nominal_rate)
    rows = [tuple(values[i * channels:(i + 1) * channels]) for i in range(n)]
    start = eeg.timestamp_ms / 1000.0
    return _block("eeg", rows, eeg, rate, [start + i / rate for i in range(n)], eeg.seq_num)


def imu_block(imu) -> Block:
    acc, gyro = imu.acc_samples, imu.gyro_samples
    n = max(len(acc), len(gyro))
    rate = float(imu.sample_rate if imu.sample_rate >= 25 else SIGNALS["imu"].nominal_rate)
    nan = float("nan")
    rows = []
    for i in range(n):
        a = (acc[i].x, acc[i].y, acc[i].z) if i < len(acc) else (nan,) * 3
        g = (gyro[i].x, gyro[i].y, gyro[i].z) if i < len(gyro) else (nan,) * 3
        rows.append(a + g)
    return _block("imu", rows, imu, rate, [None] * n, imu.seq_num)


def ppg_block(ppg) -> Block:
    raw = ppg.raw_data
    n = len(raw) // 4
    rate = float(PPG_REPORT_RATES_HZ.get(ppg.report_rate, SIGNALS["ppg"].nominal_rate))
    rows = [tuple(float(x) for x in raw[i * 4:(i + 1) * 4]) for i in range(n)]
    start = ppg.timestamp_ms / 1000.0
    return _block("ppg", rows, ppg, rate, [start + i / rate for i in range(n)], ppg.seq_num)


def score_block(**scores: float) -> Block:
    """One irregular sample of the scores; the scores not given are NaN."""
    row = tuple(float(scores.get(label, float("nan"))) for label in SCORE_LABELS)
    return Block("scores", [row], [time.time()], [None], fitted=True)


class Monotone:
    """Keeps the host times of one stream in order for files and outlets: arrival
    jitter makes spaced-back times overlap the previous packet's, and a restart
    of the SDK's fit (a headset clock that jumps, or a mock run faster than real
    time) may start a little before the previous packet ended."""

    def __init__(self) -> None:
        self.last: float | None = None

    def __call__(self, block: Block) -> None:
        if not block.host_times:
            return
        if self.last is not None and block.rate:
            overlap = self.last + 1.0 / block.rate - block.host_times[0]
            if overlap > 0:
                block.host_times = [t + overlap for t in block.host_times]
        self.last = block.host_times[-1]


@dataclass
class LossCounter:
    """Counts packets and lost packets of one stream from its sequence numbers."""
    packets: int = 0
    lost: int = 0
    last_seq: int | None = None
    restarts: int = 0

    def update(self, seq: int) -> int:
        """Takes a packet's sequence number; returns how many packets went missing before it."""
        self.packets += 1
        missing = 0
        if self.last_seq is not None:
            gap = (seq - self.last_seq) & 0xFFFFFFFF
            if 1 < gap < 10_000:
                missing = gap - 1
            elif gap != 1:
                self.restarts += 1  # the headset restarted its count (reconnect, reboot)
        self.last_seq = seq
        self.lost += missing
        return missing


@dataclass
class Tally:
    """Per-signal counters for the terminal view."""
    loss: dict[str, LossCounter] = field(default_factory=dict)

    def counter(self, signal: str) -> LossCounter:
        return self.loss.setdefault(signal, LossCounter())
