"""A streaming mock headset in Python, for SDKs without the native one
(`start_mock_headset`): the mock responder (installed by the caller) answers commands, and a thread feeds
generated EEG, IMU and PPG frames through `VornaDevice.receive_data` at the
headset's pace (times `speed`). Delete this file once every supported SDK
streams natively."""
from __future__ import annotations

import threading
from collections.abc import Callable
import time

EEG_RATE = 256
EEG_PERIOD_S = (EEG_RATE // 5) / EEG_RATE  # the generator puts rate // 5 samples in a packet
IMU_RATE = 100
IMU_PERIOD_S = 0.05
PPG_PERIOD_S = 1.0  # 25 raw samples at 25 Hz


class MockFeed:
    def __init__(self, sdk, device_id: str, speed: float = 1.0) -> None:
        self.sdk = sdk
        self.device_id = device_id
        self.speed = speed
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vorna-mock-feed", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        v, dev = self.sdk, self.device_id
        streams: list[tuple[float, Callable[[int], bytes]]] = [
            (EEG_PERIOD_S, lambda seq: v.create_mock_eeg_data(seq, EEG_RATE)),
            (IMU_PERIOD_S, lambda seq: v.create_mock_imu_data(seq, IMU_RATE)),
            (PPG_PERIOD_S, lambda seq: v.create_mock_ppg_data(seq, 0x0F)),
        ]
        start = time.monotonic()
        seqs = [0] * len(streams)
        while not self._stop.is_set():
            # the stream whose next packet is due first
            k = min(range(len(streams)), key=lambda i: (seqs[i] + 1) * streams[i][0])
            due = start + (seqs[k] + 1) * streams[k][0] / self.speed
            if self._stop.wait(max(0.0, due - time.monotonic())):
                break
            v.VornaDevice.receive_data(dev, streams[k][1](seqs[k]))
            seqs[k] += 1

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=2)
