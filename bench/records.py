"""Microseconds per record to get a record's samples as a numpy array:
numpy.asarray(record) (the buffer protocol) beside building the array from
the list properties, in the same run.

    python bench/records.py

Records come from the mock generators through the ordinary receive path; an
EEG record is the headset's packet of 32 samples x 6 channels.
"""
import threading
import time

import numpy as np

import vorna_sdk as v

REPEAT = 7
CALLS = 20000


def one_record(setter, frame):
    got = []
    done = threading.Event()
    setter(lambda device, record: (got.append(record), done.set()))
    v.VornaDevice.receive_data("bench-records", frame)
    assert done.wait(5)
    setter(lambda *a: None)
    return got[0]


def per_call_us(fn, record):
    for _ in range(CALLS // 10):  # warm up
        fn(record)
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(CALLS):
            fn(record)
        best = min(best, (time.perf_counter() - start) / CALLS * 1e6)
    return best


def xyz(samples):
    return [[s.x, s.y, s.z] for s in samples]


def main():
    eeg = one_record(v.set_eeg_data_callback, v.create_mock_eeg_data(1, 160))  # 32 samples
    imu = one_record(v.set_imu_data_callback, v.create_mock_imu_data(1, 100))
    ppg = one_record(v.set_ppg_data_callback, v.create_mock_ppg_data(1, 0x0F))
    cases = [
        ("eeg", eeg, lambda r: np.asarray(r),
         lambda r: np.array(r.eeg_voltages, dtype=np.float32).reshape(-1, 6)),
        ("imu", imu, lambda r: np.asarray(r),
         lambda r: np.hstack([np.array(xyz(r.acc_samples), np.float32), np.array(xyz(r.gyro_samples), np.float32)])),
        ("ppg", ppg, lambda r: np.asarray(r),
         lambda r: np.array(r.raw_data, dtype=np.int32).reshape(-1, 4)),
        ("sample_times", eeg, lambda r: np.asarray(r.sample_times()), None),
    ]
    for name, record, ours, from_lists in cases:
        if from_lists is not None:
            np.testing.assert_array_equal(ours(record), from_lists(record))
        fast = per_call_us(ours, record)
        print(f"records_{name}_asarray: {fast:.3f} us")
        if from_lists is not None:
            slow = per_call_us(from_lists, record)
            print(f"records_{name}_from_lists: {slow:.3f} us")
            print(f"records_{name}_speedup: {slow / fast:.1f} x")


if __name__ == "__main__":
    main()
