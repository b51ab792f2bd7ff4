"""Lab Streaming Layer outlets for a headset (pylsl, imported only here).

One outlet per signal per headset: EEG, IMU, PPG (regular, float32), scores
(irregular, float32, NaN for a score not in that update) and events (string
markers). Each outlet's `source_id` is derived from the device id and the
signal, so a recorder such as LabRecorder picks the stream up again after the
headset reconnects. Channel labels, units and types go into the stream
description as the XDF/LSL metadata conventions lay out
(`desc/channels/channel/{label,unit,type}`, `desc/acquisition`).

Sample times are host times (time.time() clock, fitted per sample when the SDK
provides it) moved onto LSL's clock with the offset between the two clocks,
measured when the outlets open and refreshed every 10 s.
"""
from __future__ import annotations

import math
import threading
import time

from typing import Any

from .signals import SIGNALS, Block, Mark

CLOCK_REFRESH_S = 10.0


class LslError(Exception):
    """LSL is not available."""


def _pylsl():
    try:
        import pylsl  # type: ignore[import-untyped,import-not-found,unused-ignore]  # optional, untyped
    except Exception as e:  # ImportError, or liblsl failing to load (RuntimeError, OSError)
        raise LslError(f"LSL needs pylsl with its liblsl: pip install 'vorna_sdk[lsl]' ({e})") from e
    return pylsl


def clock_offset(pylsl) -> float:
    """LSL clock minus time.time(), read as a pair taken as close together as possible."""
    width, offset = math.inf, 0.0
    for _ in range(5):
        a = time.time()
        lsl = pylsl.local_clock()
        b = time.time()
        if b - a < width:
            width, offset = b - a, lsl - (a + b) / 2
    return offset


def source_id(device_id: str, signal: str) -> str:
    return f"vorna:{device_id}:{signal}"


class LslOutlets:
    """The outlets of one headset; `write` and `mark` push what the headset delivers."""

    def __init__(self, device_id: str, *, signals: tuple[str, ...], name: str | None = None,
                 sdk_version: str = "") -> None:
        self.pylsl = pylsl = _pylsl()
        self.device_id = device_id
        label = name or device_id
        self._lock = threading.Lock()
        self._offset = clock_offset(pylsl)
        self._offset_at = time.monotonic()
        self.outlets: dict[str, Any] = {}  # signal: pylsl.StreamOutlet
        for signal in signals:
            if signal in SIGNALS:
                s = SIGNALS[signal]
                info = pylsl.StreamInfo(f"Vorna {signal.upper()} {label}", s.lsl_type, len(s.labels),
                                        s.nominal_rate or pylsl.IRREGULAR_RATE, pylsl.cf_float32,
                                        source_id(device_id, signal))
                channels = info.desc().append_child("channels")
                for ch_label, unit in zip(s.labels, s.units):
                    ch = channels.append_child("channel")
                    ch.append_child_value("label", ch_label)
                    ch.append_child_value("unit", "microvolts" if unit == "uV" else unit)
                    ch.append_child_value("type", s.lsl_type)
            elif signal == "events":
                info = pylsl.StreamInfo(f"Vorna Events {label}", "Markers", 1, pylsl.IRREGULAR_RATE,
                                        pylsl.cf_string, source_id(device_id, signal))
            else:
                continue
            acquisition = info.desc().append_child("acquisition")
            acquisition.append_child_value("manufacturer", "Vorna")
            acquisition.append_child_value("model", "EEG earbuds")
            acquisition.append_child_value("software", f"vorna_sdk {sdk_version}".strip())
            self.outlets[signal] = pylsl.StreamOutlet(info)

    def _lsl_time(self, host_time: float) -> float:
        now = time.monotonic()
        if now - self._offset_at > CLOCK_REFRESH_S:
            self._offset, self._offset_at = clock_offset(self.pylsl), now
        return host_time + self._offset

    def write(self, block: Block) -> None:
        outlet = self.outlets.get(block.signal)
        if outlet is None or not block.rows:
            return
        with self._lock:
            stamps = [self._lsl_time(t) for t in block.host_times]
            outlet.push_chunk([list(r) for r in block.rows], stamps)

    def mark(self, mark: Mark) -> None:
        outlet = self.outlets.get("events")
        if outlet is None:
            return
        with self._lock:
            outlet.push_sample([mark.text], self._lsl_time(mark.host_time))

    def close(self) -> None:
        self.outlets.clear()  # an outlet closes when its last reference goes
