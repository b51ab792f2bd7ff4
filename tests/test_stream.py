"""Received frames to records and callbacks: the device listener."""
import threading
import time

import pytest

import vorna_sdk as v
from wire import VornaResp, frame


class Recorder:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)

    def slot(self, kind):
        def callback(*args):
            with self.cond:
                self.calls.append((kind, args))
                self.cond.notify_all()
        return callback

    def wait_for(self, n, device=None, timeout=5.0):
        """The first n calls, of `device` only when given (a headset of an
        earlier test may still be delivering)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(calls := self.of(device)) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"only {len(calls)} of {n} callbacks: {self.calls}"
                self.cond.wait(left)
            return calls

    def of(self, device):
        return [c for c in self.calls if device is None or c[1][0] == device]


@pytest.fixture
def rec():
    r = Recorder()
    v.set_eeg_data_callback(r.slot("eeg"))
    v.set_imu_data_callback(r.slot("imu"))
    v.set_ppg_data_callback(r.slot("ppg"))
    v.set_device_event_callback(r.slot("event"))
    yield r
    noop = lambda *a: None  # noqa: E731
    for setter in (v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback,
                   v.set_device_event_callback):
        setter(noop)


def test_generated_frames_reach_the_callbacks_in_order(rec):
    dev = "dev-stream"
    v.VornaDevice.receive_data(dev, v.create_mock_eeg_data(1, 250))
    v.VornaDevice.receive_data(dev, v.create_mock_imu_data(0, 100))
    v.VornaDevice.receive_data(dev, v.create_mock_ppg_data_with_vitals(1, 72, 98, 45, True))
    v.VornaDevice.receive_data(dev, v.create_mock_device_event(77, 2))
    calls = rec.wait_for(4, dev)
    assert [k for k, _ in calls] == ["eeg", "imu", "ppg", "event"]
    assert all(args[0] == dev for _, args in calls)
    eeg = calls[0][1][1]
    assert isinstance(eeg, v.EEGData)
    assert (eeg.seq_num, eeg.timestamp_ms, eeg.sample_rate_hz, eeg.filter) == (1, 125, 256, 1)
    assert len(eeg.eeg_voltages) == 300 and len(eeg.channel_status) == 6
    assert repr(eeg) == "EEGData(seq_num=1, timestamp_ms=125, sample_rate_hz=256, filter=1, num_voltages=300)"
    assert eeg.eeg_voltages is not eeg.eeg_voltages and eeg.eeg_voltages == eeg.eeg_voltages
    imu = calls[1][1][1]
    assert repr(imu) == "IMUData(seq_num=0, sample_rate=100, acc_samples=5, gyro_samples=5)"
    first = imu.acc_samples[0]
    assert (first.x, first.y, first.z) == (0.0, 100.0, 16384.0)
    assert repr(first) == "IMUSample(x=0.00, y=100.00, z=16384.00)"
    ppg = calls[2][1][1]
    assert repr(ppg) == "PPGData(seq=1, hr=72 bpm (95%), hrv=45 ms (90%), spo2=98% (92%), contact=true)"
    assert ppg.has_valid_hr() and ppg.has_valid_spo2() and ppg.has_valid_hrv()
    assert calls[3][1] == (dev, 77, 2)


def test_one_response_with_several_parts(rec):
    resp = VornaResp(msg_id=0)
    resp.device_event.timestamp = 5
    resp.device_event.type = 1
    resp.sensor_data.imu_data.acc_data = bytes([0x10, 0, 0xF0, 0xFF, 0, 0x80])
    resp.sensor_data.imu_data.acc_scale = 0.5
    resp.sensor_data.ppg_data.report.raw.add(green1=1, green2=2, ir=3, red=4)
    resp.sensor_data.ppg_data.report.raw.add(green1=5, green2=6, ir=7, red=8)
    v.VornaDevice.receive_data("dev-multi", frame(resp.SerializeToString(), 1, 0))
    calls = rec.wait_for(3, "dev-multi")
    assert [k for k, _ in calls] == ["event", "imu", "ppg"]
    s = calls[1][1][1].acc_samples[0]
    assert (s.x, s.y, s.z) == (8.0, -8.0, -16384.0)
    assert calls[1][1][1].gyro_samples == []
    ppg = calls[2][1][1]
    assert ppg.raw_data == [1, 2, 3, 4, 5, 6, 7, 8]
    assert ppg.get_raw_channels() == ([1, 5], [2, 6], [3, 7], [4, 8])


def test_packets_without_records_make_no_callbacks(rec):
    resp = VornaResp()
    resp.sensor_data.imu_data.seq_num = 1  # no bytes: no IMU record
    resp.sensor_data.ppg_data.seq_num = 5  # no report: no PPG record
    v.VornaDevice.receive_data("dev-empty", frame(resp.SerializeToString(), 1, 0))
    v.VornaDevice.receive_data("dev-empty", v.create_mock_device_event(1, 1))
    rec.wait_for(1, "dev-empty")
    time.sleep(0.1)
    assert [k for k, _ in rec.of("dev-empty")] == ["event"]


def test_garbage_is_skipped(rec):
    dev = "dev-garbage"
    good = v.create_mock_device_event(3, 3)
    v.VornaDevice.receive_data(dev, b"\x00" * 20 + good)
    broken = bytearray(good)
    broken[14] ^= 0xFF
    v.VornaDevice.receive_data(dev, bytes(broken) + good)
    v.VornaDevice.receive_data(dev, b"")
    calls = rec.wait_for(2, dev)
    assert [args[1] for _, args in calls] == [3, 3]


def test_eeg_loss_statistics():
    dev = "dev-loss"
    assert v.get_eeg_loss_stats(dev) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}
    for seq in [1, 2, 3, 5, 6, 10]:
        v.VornaDevice.receive_data(dev, v.create_mock_eeg_data(seq, 250))
    deadline = time.monotonic() + 5
    while v.get_eeg_loss_stats(dev)["total_received"] < 6 and time.monotonic() < deadline:
        time.sleep(0.01)
    stats = v.get_eeg_loss_stats(dev)
    assert stats["total_received"] == 6 and stats["total_lost"] == 4
    assert stats["loss_rate"] == pytest.approx(4 / 10 * 100)
    v.reset_eeg_loss_stats(dev)
    assert v.get_eeg_loss_stats(dev) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}


def test_device_names():
    assert v.get_device_name("dev-names-unknown") is None
    assert v.get_device_short_name("AA:BB:CC:DD:EE:FF") == "EE:FF"
    assert v.get_device_short_name("abcd") == "abcd"
    for name, short in [("LE-KV7R-3A5F8", "3A5F8"), ("le-KV7R-77", "77"), ("KV7R-1", "1"), ("KV7R", "KV7R"),
                        ("Phones", "Phones")]:
        v.set_device_name("dev-names", name)
        assert v.get_device_name("dev-names") == name
        assert v.get_device_short_name("dev-names") == short
    v.set_device_name("dev-names", "")
    assert v.get_device_name("dev-names") == "Phones"
