"""Sensor records as arrays and on the host's clock."""
import gc
import itertools
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorna_sdk as v
from wire import VornaResp, frame, unframe

_ids = itertools.count()


class Delivered:
    """The records one device's callbacks receive, in order."""

    def __init__(self, name):
        self.device = f"dev-records-{name}-{next(_ids)}"
        self.records = []
        self.cond = threading.Condition()
        for setter in (v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback):
            setter(self._add)

    def _add(self, device, record):
        if device == self.device:
            with self.cond:
                self.records.append(record)
                self.cond.notify_all()

    def send(self, data):
        v.VornaDevice.receive_data(self.device, data)

    def wait_for(self, n, timeout=5.0):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.records) >= n, timeout), self.records
            return list(self.records)


@pytest.fixture
def delivered(request):
    d = Delivered(request.node.name)
    yield d
    for setter in (v.set_eeg_data_callback, v.set_imu_data_callback, v.set_ppg_data_callback):
        setter(lambda *a: None)


def imu_only_accelerometer():
    resp = VornaResp()
    imu = resp.sensor_data.imu_data
    imu.seq_num, imu.sample_rate, imu.acc_scale = 1, 50, 0.5
    imu.acc_data = bytes([0x10, 0, 0xF0, 0xFF, 0, 0x80]) * 2
    return frame(resp.SerializeToString(), 1, 0)


def xyz(samples):
    return [[s.x, s.y, s.z] for s in samples]


# Each record's array against its list properties, converted by numpy.
CASES = {
    "eeg": (lambda: v.create_mock_eeg_data(1, 250),
            lambda r: np.array(r.eeg_voltages, np.float32).reshape(-1, 6),
            (50, 6), np.float32, 6, ("ch1", "ch2", "ch3", "ch4", "ch5", "ch6"), ("microvolts",) * 6),
    "imu": (lambda: v.create_mock_imu_data(0, 100),
            lambda r: np.hstack([np.array(xyz(r.acc_samples), np.float32), np.array(xyz(r.gyro_samples), np.float32)]),
            (5, 6), np.float32, 6, ("acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z"),
            ("milli-g",) * 3 + ("degrees/second",) * 3),
    "imu-accelerometer-only": (imu_only_accelerometer,
            lambda r: np.hstack([np.array(xyz(r.acc_samples), np.float32), np.full((2, 3), np.nan, np.float32)]),
            (2, 6), np.float32, 6, ("acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z"),
            ("milli-g",) * 3 + ("degrees/second",) * 3),
    "ppg": (lambda: v.create_mock_ppg_data(3, 0x0F),
            lambda r: np.array(r.raw_data, np.int32).reshape(-1, 4),
            (25, 4), np.int32, 4, ("green1", "green2", "ir", "red"), ("counts",) * 4),
    "eeg-without-samples": (lambda: v.create_mock_eeg_data(3, 4),
            lambda r: np.zeros((0, 6), np.float32), (0, 6), np.float32, 6,
            ("ch1", "ch2", "ch3", "ch4", "ch5", "ch6"), ("microvolts",) * 6),
}


@pytest.mark.parametrize("case", CASES)
def test_an_array_reads_the_same_values_as_the_lists(delivered, case):
    make, expected, shape, dtype, channels, labels, units = CASES[case]
    delivered.send(make())
    record = delivered.wait_for(1)[0]
    array = np.asarray(record)
    assert (array.shape, array.dtype) == (shape, dtype)
    np.testing.assert_array_equal(array, expected(record))
    assert not array.flags.writeable
    assert (record.channel_count, record.channel_labels, record.units) == (channels, labels, units)
    assert len(record.sample_times()) == shape[0]
    # memoryview reads it too, without numpy.
    view = memoryview(record)
    assert (view.shape, view.readonly) == (shape, True)
    np.testing.assert_array_equal(np.array(view.tolist(), dtype).reshape(shape), expected(record))


def test_imu_axes_and_arrays_that_outlive_their_record(delivered):
    delivered.send(v.create_mock_imu_data(0, 100))
    delivered.send(imu_only_accelerometer())
    full, acc_only = delivered.wait_for(2)
    acc = full.accelerometer
    assert (acc.shape, acc.format, len(acc), repr(acc)) == ((5, 3), "f", 5, "SampleArray(shape=(5, 3), format='f')")
    assert acc.tolist() == xyz(full.acc_samples) and acc[0] == [0.0, 100.0, 16384.0]
    np.testing.assert_array_equal(np.asarray(full.gyroscope), np.array(xyz(full.gyro_samples), np.float32))
    assert np.asarray(acc_only.gyroscope).shape == (0, 3) and acc_only.gyroscope.tolist() == []
    with pytest.raises(IndexError):
        acc[5]

    expected = np.asarray(full).copy()
    arrays = [np.asarray(full), np.asarray(full.accelerometer), np.asarray(full.sample_times())]
    del full, acc
    delivered.records.clear()
    gc.collect()
    np.testing.assert_array_equal(arrays[0], expected)
    np.testing.assert_array_equal(arrays[1], expected[:, :3])
    assert arrays[2].shape == (5,)


def test_records_held_while_others_are_dropped_keep_their_own_samples():
    """A dropped record's sample storage is reused for later packets: the
    records still held keep their samples, and no record shows another's.
    Checked against the protobuf package's reading of each frame."""
    device = f"dev-records-reuse-{next(_ids)}"
    sent, held, done = {}, {}, threading.Event()
    for seq in range(300):
        sent["eeg", seq] = v.create_mock_eeg_data(seq, 50 + seq % 200)
        resp = VornaResp()
        imu = resp.sensor_data.imu_data
        imu.seq_num, imu.sample_rate = seq, 50
        imu.acc_data = bytes((seq + i) % 256 for i in range(6 * (1 + seq % 9)))
        imu.gyro_data = bytes((3 * seq + i) % 256 for i in range(6 * (1 + seq % 4)))
        sent["imu", seq] = frame(resp.SerializeToString(), 1, 0)

    def keep_odd(kind):
        def on(dev, record):
            if dev == device and record.seq_num % 2:  # even ones are dropped, their storage reused
                held[kind, record.seq_num] = record
            if dev == device and (kind, record.seq_num) == ("imu", 299):
                done.set()
        return on

    v.set_eeg_data_callback(keep_odd("eeg"))
    v.set_imu_data_callback(keep_odd("imu"))
    try:
        for seq in range(300):
            v.VornaDevice.receive_data(device, sent["eeg", seq])
            v.VornaDevice.receive_data(device, sent["imu", seq])
        assert done.wait(10)
    finally:
        v.set_eeg_data_callback(lambda *a: None)
        v.set_imu_data_callback(lambda *a: None)
    assert len(held) == 300
    for (kind, seq), record in held.items():
        data = VornaResp.FromString(unframe(sent[kind, seq])[2]).sensor_data
        if kind == "eeg":
            assert record.eeg_voltages == list(data.eeg_data.eeg_voltages), seq
        else:
            assert (record.acc_data, record.gyro_data) == (data.imu_data.acc_data, data.imu_data.gyro_data), seq


def test_host_time_is_the_arrival_and_sample_times_follow_the_rate(delivered):
    before = time.time()
    for seq in range(1, 6):
        delivered.send(v.create_mock_eeg_data(seq, 256))
    after = time.time()
    records = delivered.wait_for(5)
    arrivals = [r.host_time for r in records]
    assert before <= arrivals[0] and arrivals == sorted(arrivals) and arrivals[-1] <= after
    for r in records:
        times = np.asarray(r.sample_times())
        assert times.dtype == np.float64 and times.shape == (51,)
        np.testing.assert_allclose(np.diff(times), 1 / 256, rtol=0.1)  # the fit may slew by a tenth
    # A fresh stream's first packet: its last sample when it arrived, then the nominal rate.
    first = records[0].sample_times()
    assert first[50] == pytest.approx(records[0].host_time, abs=1e-6)
    assert first[1] - first[0] == pytest.approx(1 / 256, abs=1e-6)


def test_ppg_samples_share_the_report_period_and_without_a_rate_get_nan(delivered):
    delivered.send(v.create_mock_ppg_data(1, 0x0F))  # 25 samples, 25 reports a second
    resp = VornaResp()
    resp.sensor_data.ppg_data.report_rate = 1  # off
    resp.sensor_data.ppg_data.report.raw.add(green1=1, green2=2, ir=3, red=4)
    delivered.send(frame(resp.SerializeToString(), 1, 0))
    timed, untimed = delivered.wait_for(2)
    np.testing.assert_allclose(np.diff(np.asarray(timed.sample_times())), 1 / 25 / 25, atol=1e-6)  # times near 1.7e9 s
    assert timed.sample_times()[24] == pytest.approx(timed.host_time, abs=1e-6)
    assert untimed.host_time >= timed.host_time and np.isnan(untimed.sample_times()[0])


def test_import_needs_no_numpy_and_records_never_load_it():
    code = """
        import sys, threading
        import vorna_sdk as v
        got = threading.Event()
        v.set_eeg_data_callback(lambda d, r: (memoryview(r).tolist(), r.sample_times().tolist(), got.set()))
        v.VornaDevice.receive_data("dev", v.create_mock_eeg_data(1, 250))
        assert got.wait(5)
        print("numpy" in sys.modules)
    """
    r = subprocess.run([sys.executable, "-c", "\n".join(line[8:] for line in code.splitlines())],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"
