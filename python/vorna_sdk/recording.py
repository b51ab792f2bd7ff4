"""Recording a headset's signals to CSV or EDF+/BDF+ files.

`open_recording(path, ...)` picks the format from the suffix (.csv, .edf, .bdf).

CSV: one file per signal. EEG goes to the file named; the other signals to
siblings named `<stem>.<signal>.csv`, the annotations (lost packets,
reconnections, device events) to `<stem>.annotations.csv`. Each file starts
with `#` header lines (device, SDK version, signal, channel labels, units,
nominal rate, start time), then a row of column names: host_time (seconds,
time.time() clock), device_time (seconds since the headset booted, empty when
the headset sends none), one column per channel. Files are flushed every
second, so a recording killed mid-way keeps everything up to the last second.

EDF+/BDF+ (pyedflib, imported only here): an EDF file's header holds its
length and every signal's range, known only at the end, and the library
writes a file in one go. So the recorder journals to CSV as above
(`<file>.journal.csv` and its siblings) and converts the journal on close,
then deletes it. If the process is killed, the journal stays: a complete CSV
recording of everything up to the last second (`vorna convert` turns it into
EDF/BDF later). Samples are placed on the file's regular grid by sequence
number and host time; lost packets leave zeros and an annotation. EEG is
stored at 0.1 uV resolution (EDF, +-3276.7 uV) or 0.001 uV (BDF, +-8388.6 uV);
other signals take their range from the data. Scores, which arrive at an
irregular rate, are stored at 1 Hz, each holding its latest value.
"""
from __future__ import annotations

import csv
import datetime as _dt
import heapq
import math
import os
import threading
import time
from array import array
from collections.abc import Iterator
from pathlib import Path
from typing import Any, TextIO

from .signals import SIGNALS, Block, Mark

FLUSH_INTERVAL_S = 1.0
FORMATS = (".csv", ".edf", ".bdf")


class RecordingError(Exception):
    """A recording cannot be opened, written or converted."""


def sibling(path: Path, signal: str) -> Path:
    """The CSV file of a signal (or "annotations") in a recording named `path`."""
    if signal == "eeg":
        return path
    return path.with_name(f"{path.stem}.{signal}.csv")


def _number(x: float) -> str:
    """Whole numbers (PPG counts) in full; others to float32's 7 significant digits."""
    x = float(x)
    return str(int(x)) if x.is_integer() and abs(x) < 1e15 else f"{x:.7g}"


class CsvRecorder:
    """Writes blocks and marks to per-signal CSV files, flushed every second."""

    def __init__(self, path: str | os.PathLike, *, device: str, sdk_version: str,
                 signals: tuple[str, ...], start_time: float | None = None) -> None:
        self.path = Path(path)
        self.device = device
        self.sdk_version = sdk_version
        self.signals = signals
        self.start_time = time.time() if start_time is None else start_time
        self._lock = threading.Lock()
        self._files: dict[str, tuple[TextIO, Any]] = {}  # signal: (file, csv writer)
        self._last_flush = time.monotonic()
        self._closed = False
        try:
            for signal in signals:
                if signal in SIGNALS:
                    self._open(signal)
            self._open("annotations")
        except OSError as e:
            self.close()
            raise RecordingError(f"cannot write {e.filename}: {e.strerror}") from e

    def _open(self, signal: str) -> None:
        f = open(sibling(self.path, signal), "w", newline="", encoding="utf-8")
        w = csv.writer(f)
        start = _dt.datetime.fromtimestamp(self.start_time, _dt.timezone.utc).isoformat()
        header = {"device": self.device, "sdk_version": self.sdk_version, "signal": signal,
                  "start_time": start}
        if signal in SIGNALS:
            s = SIGNALS[signal]
            header.update(channel_labels=" ".join(s.labels), units=" ".join(s.units),
                          nominal_rate_hz=f"{s.nominal_rate:g}")
            columns = ["host_time", "device_time", *s.labels]
        else:
            columns = ["host_time", "duration", "text"]
        for key, value in header.items():
            f.write(f"# {key}: {value}\n")
        w.writerow(columns)
        self._files[signal] = (f, w)

    def write(self, block: Block) -> None:
        with self._lock:
            entry = self._files.get(block.signal)
            if entry is None or self._closed:
                return
            w = entry[1]
            for t, d, row in zip(block.host_times, block.device_times, block.rows):
                w.writerow([f"{t:.6f}", "" if d is None else f"{d:.6f}", *map(_number, row)])
            self._maybe_flush()

    def mark(self, mark: Mark) -> None:
        with self._lock:
            if self._closed:
                return
            self._files["annotations"][1].writerow([f"{mark.host_time:.6f}", f"{mark.duration:g}", mark.text])
            self._maybe_flush()

    def _maybe_flush(self) -> None:
        now = time.monotonic()
        if now - self._last_flush >= FLUSH_INTERVAL_S:
            self._last_flush = now
            for f, _ in self._files.values():
                f.flush()

    def files(self) -> list[Path]:
        return [sibling(self.path, s) for s in self._files]

    def close(self) -> None:
        with self._lock:
            self._closed = True
            for f, _ in self._files.values():
                f.close()


class EdfRecorder:
    """Journals to CSV while recording; writes the EDF+/BDF+ file on close."""

    def __init__(self, path: str | os.PathLike, *, device: str, sdk_version: str,
                 signals: tuple[str, ...], start_time: float | None = None) -> None:
        self.path = Path(path)
        self.bdf = self.path.suffix.lower() == ".bdf"
        _pyedflib()  # fail now, not after an hour of recording
        self.journal = CsvRecorder(self.path.with_name(self.path.name + ".journal.csv"), device=device,
                                   sdk_version=sdk_version, signals=signals, start_time=start_time)

    def write(self, block: Block) -> None:
        self.journal.write(block)

    def mark(self, mark: Mark) -> None:
        self.journal.mark(mark)

    def close(self) -> None:
        self.journal.close()
        convert(self.journal.path, self.path)
        for f in self.journal.files():
            f.unlink(missing_ok=True)


def open_recording(path: str | os.PathLike, *, device: str, sdk_version: str,
                   signals: tuple[str, ...]) -> CsvRecorder | EdfRecorder:
    suffix = Path(path).suffix.lower()
    if suffix == ".csv":
        return CsvRecorder(path, device=device, sdk_version=sdk_version, signals=signals)
    if suffix in (".edf", ".bdf"):
        return EdfRecorder(path, device=device, sdk_version=sdk_version, signals=signals)
    raise RecordingError(f"unknown recording format {suffix or '(none)'!r}: use .csv, .edf or .bdf")


# ---- reading CSV recordings back ----------------------------------------------------

def read_csv(path: str | os.PathLike) -> tuple[dict[str, str], list[list[str]]]:
    """One CSV file of a recording: its header as a dict and its rows (column names first)."""
    header: dict[str, str] = {}
    with open(path, newline="", encoding="utf-8") as f:
        lines: list[str] = []
        for line in f:
            if line.startswith("# ") and not lines:
                key, _, value = line[2:].rstrip("\n").partition(": ")
                header[key] = value
            else:
                lines.append(line)
    return header, list(csv.reader(lines))


def _rows(file: Path, width: int) -> Iterator[tuple[float, float | None, tuple[float, ...]]]:
    """One signal file's rows, read as they are needed: (host time, device time
    or None, channel values). A row cut short by a kill is skipped."""
    with open(file, newline="", encoding="utf-8") as f:
        reader = csv.reader(line for line in f if not line.startswith("# "))
        next(reader, None)  # column names
        for row in reader:
            if len(row) != width:
                continue
            try:
                values = tuple(float(x) for x in row[2:])
                host = float(row[0])
                device = float(row[1]) if row[1] else None
            except ValueError:
                continue
            yield host, device, values


def _marks(path: Path) -> list[Mark]:
    file = sibling(path, "annotations")
    if not file.exists():
        return []
    _, rows = read_csv(file)
    return [Mark(float(row[0]), row[2], float(row[1])) for row in rows[1:] if len(row) == 3]


def _header(path: Path) -> dict[str, str]:
    """The header of the first signal file (or the annotations) of a recording."""
    for name in (*SIGNALS, "annotations"):
        file = sibling(path, name)
        if file.exists():
            header: dict[str, str] = {}
            with open(file, encoding="utf-8") as f:
                for line in f:
                    if not line.startswith("# "):
                        break
                    key, _, value = line[2:].rstrip("\n").partition(": ")
                    header[key] = value
            return header
    raise RecordingError(f"{path}: not a recording (no signal file found)")


def _signal_files(path: Path) -> list[tuple[str, Path]]:
    return [(name, sibling(path, name)) for name in SIGNALS if sibling(path, name).exists()]


def read_recording(path: str | os.PathLike) -> tuple[dict[str, str], list[Block], list[Mark]]:
    """A CSV recording (EEG file named, siblings found): its EEG header, one block
    per signal holding all its rows, and its annotations. A row cut short by a
    kill is skipped. Holds everything in memory: `iter_recording` streams."""
    path = Path(path)
    header = _header(path)
    blocks = []
    for signal, file in _signal_files(path):
        block = Block(signal, [], [], [])
        for host, device, values in _rows(file, len(SIGNALS[signal].labels) + 2):
            block.rows.append(values)
            block.host_times.append(host)
            block.device_times.append(device)
        blocks.append(block)
    return header, blocks, _marks(path)


def iter_recording(path: str | os.PathLike) -> tuple[dict[str, str], Iterator[Block | Mark]]:
    """A CSV recording's header and every row (a one-sample `Block`) and mark in
    host-time order, read from the files as the iterator advances, so an hour's
    recording replays in little memory. Each file is expected in time order, as
    the recorders write it."""
    path = Path(path)
    header = _header(path)

    def stream(signal: str, file: Path) -> Iterator[tuple[float, Block | Mark]]:
        for host, device, values in _rows(file, len(SIGNALS[signal].labels) + 2):
            yield host, Block(signal, [values], [host], [device])

    streams = [stream(signal, file) for signal, file in _signal_files(path)]
    streams.append(iter([(m.host_time, m) for m in _marks(path)]))
    return header, (item for _, item in heapq.merge(*streams, key=lambda p: p[0]))


# ---- EDF+/BDF+ ------------------------------------------------------------------------

def _pyedflib():
    try:
        import pyedflib  # type: ignore[import-untyped,import-not-found,unused-ignore]  # optional
    except ImportError as e:
        raise RecordingError("EDF/BDF recording needs pyedflib: pip install 'vorna_sdk[edf]'") from e
    return pyedflib


def _bound(values) -> float:
    """A symmetric range holding every value, short enough for the 8-character header field."""
    import numpy as np  # type: ignore[import-not-found,unused-ignore]  # optional (the edf extra)

    finite = np.abs(values[np.isfinite(values)])
    peak = float(finite.max()) if finite.size else 1.0
    return float(min(2 ** math.ceil(math.log2(peak + 1)), 99_999_999))


def _read_signal(file: Path, channels: int):
    """A signal file as arrays: host times (n,) and values (n, channels), float64."""
    import numpy as np  # type: ignore[import-not-found,unused-ignore]

    times, values = array("d"), array("d")
    for host, _, row in _rows(file, channels + 2):
        times.append(host)
        values.extend(row)
    return np.frombuffer(times, dtype=np.float64), np.frombuffer(values, dtype=np.float64).reshape(-1, channels)


def _grid(times, values, rate: float, t0: float, length: int):
    """Samples placed at round((t - t0) * rate) on a grid of `length` (channels x length);
    empty places and non-finite values are 0."""
    import numpy as np  # type: ignore[import-not-found,unused-ignore]

    out = np.zeros((values.shape[1], length))
    if not len(times):
        return out
    k = np.arange(len(times))
    index = np.rint((times - t0) * rate).astype(np.int64)
    index = k + np.maximum.accumulate(index - k)  # jitter never reorders or overwrites samples
    keep = (index >= 0) & (index < length)
    if keep.all():
        out[:, index] = values.T  # no copy of the samples when all fall on the grid
    else:
        out[:, index[keep]] = values[keep].T
    return np.nan_to_num(out, copy=False, nan=0.0, posinf=0.0, neginf=0.0)


def _held(times, values, t0: float, seconds: int):
    """Irregular samples held at 1 Hz: each second takes every channel's latest finite value."""
    import numpy as np  # type: ignore[import-not-found,unused-ignore]

    order = np.argsort(times, kind="stable")
    times, values = times[order], values[order]
    ends = t0 + np.arange(1, seconds + 1)
    out = np.zeros((values.shape[1], seconds))
    for c in range(values.shape[1]):
        finite = np.isfinite(values[:, c])
        latest = np.searchsorted(times[finite], ends, side="right") - 1
        column = values[finite, c]
        out[c] = np.where(latest >= 0, column[np.maximum(latest, 0)] if column.size else 0.0, 0.0)
    return out


def _header_text(text: str) -> str:
    """EDF header fields hold printable ASCII, their parts separated by spaces: use _ inside."""
    return "".join(c if c.isascii() and c.isprintable() and c != " " else "_" for c in text)[:60]


def convert(source: str | os.PathLike, target: str | os.PathLike) -> None:
    """Writes the CSV recording `source` as an EDF+ (.edf) or BDF+ (.bdf) file."""
    import numpy as np  # type: ignore[import-not-found,unused-ignore]  # optional (the edf extra)

    pyedflib = _pyedflib()
    target = Path(target)
    bdf = target.suffix.lower() == ".bdf"
    source = Path(source)
    header = _header(source)
    marks = _marks(source)
    by_signal = {name: _read_signal(file, len(SIGNALS[name].labels)) for name, file in _signal_files(source)}
    firsts = [times[0] for times, _ in by_signal.values() if len(times)]
    # the file starts with the first sample (not when the recorder opened)
    t0 = min(firsts) if firsts else _dt.datetime.fromisoformat(header["start_time"]).timestamp()
    end = max([t0 + 1] + [times.max() for times, _ in by_signal.values() if len(times)])
    seconds = max(1, math.ceil(end - t0))

    headers, data = [], []
    for name, (times, values) in by_signal.items():
        s = SIGNALS[name]
        channels = len(s.labels)
        if s.nominal_rate:
            rate = int(s.nominal_rate)
            columns = _grid(times, values, rate, t0, seconds * rate)
        else:
            rate = 1
            columns = _held(times, values, t0, seconds)
        for c in range(channels):
            if name == "eeg":
                bound = 8388.6 if bdf else 3276.7
            else:
                bound = _bound(columns[c])
            digital = 8388607 if bdf else 32767
            headers.append({"label": s.labels[c], "dimension": s.units[c], "sample_frequency": rate,
                            "physical_min": -bound, "physical_max": bound,
                            "digital_min": -digital, "digital_max": digital,
                            "transducer": "", "prefilter": ""})
            # digital values rounded here: the library would truncate toward zero
            physical = np.clip(columns[c], -bound, bound)
            data.append(np.rint(physical / bound * digital).astype(np.int32))
    if not headers:
        raise RecordingError(f"{source}: nothing to convert (no samples)")

    file_type = pyedflib.FILETYPE_BDFPLUS if bdf else pyedflib.FILETYPE_EDFPLUS
    writer = pyedflib.EdfWriter(str(target), len(headers), file_type=file_type)
    try:
        writer.setSignalHeaders(headers)
        # EDF keeps a start date without a zone; readers such as MNE take it as UTC
        writer.setStartdatetime(_dt.datetime.fromtimestamp(t0, _dt.timezone.utc).replace(tzinfo=None))
        writer.setEquipment(_header_text(f"Vorna {header.get('device', '')}"))
        writer.setRecordingAdditional(_header_text(f"vorna_sdk {header.get('sdk_version', '')}"))
        writer.writeSamples(data, digital=True)
        for m in marks:
            writer.writeAnnotation(max(0.0, m.host_time - t0), m.duration or -1, m.text)
    except Exception as e:
        raise RecordingError(f"cannot write {target}: {e}") from e
    finally:
        writer.close()
