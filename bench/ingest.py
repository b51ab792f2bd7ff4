"""Ingest throughput: frames per second from bytes to a Python callback.

SDK: VornaDevice.receive_data -> parser -> listener -> record -> callback,
for one device and for eight fed at once, with and without a callback.
Reference: the best pipeline a Python developer would write for the same work
on the same frames: frame cut, CRC check with crcmod (C extension), decode with
the protobuf package (upb backend), a Python record, the same callback. Also
the round trip of a command whose write callback injects the answer at once.
Prints `name: value unit` lines.

    python3 bench/ingest.py [frames]
"""
import asyncio
import dataclasses
import logging
import pathlib
import statistics
import sys
import threading
import time

import crcmod.predefined
from google.protobuf.internal import api_implementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vorna_sdk as v  # noqa: E402
from wire import PREFIX, VornaReq, VornaResp, frame, unframe  # noqa: E402

# The frames' CRC-16 (reflected 0xA001, initial 0xFFFF) is MODBUS's.
crc16 = crcmod.predefined.mkCrcFun("modbus")

N = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
# Parts to run: any of "nocb", "cb", "rt" (all by default).
PARTS = set(sys.argv[2:]) or {"nocb", "cb", "rt"}


def frames_of(kind, n):
    make = {"eeg": lambda s: v.create_mock_eeg_data(s, 256), "imu": lambda s: v.create_mock_imu_data(s, 100),
            "ppg": lambda s: v.create_mock_ppg_data(s, 0x0F)}[kind]
    return [make(s) for s in range(n)]


class Count:
    def __init__(self, target):
        self.n, self.target, self.done = 0, target, threading.Event()
        self.lock = threading.Lock()

    def __call__(self, device_id, record):
        with self.lock:
            self.n += 1
            if self.n >= self.target:
                self.done.set()


def sdk_rate(frames, devices, set_callback):
    count = Count(len(frames) * devices)
    set_callback(count)
    ids = [f"bench-{time.monotonic_ns()}-{d}" for d in range(devices)]
    for i in ids:  # create the devices outside the timing
        v.set_device_name(i, "bench")

    def feed(device_id):
        for f in frames:
            v.VornaDevice.receive_data(device_id, f)

    start, cpu = time.perf_counter(), time.process_time()
    threads = [threading.Thread(target=feed, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    count.done.wait(120)
    return count.n / (time.perf_counter() - start), (time.process_time() - cpu) / count.n * 1e6


def chunks_of(frames, size):
    """The frames as one byte stream cut into `size`-byte pieces; None: one piece per frame."""
    if size is None:
        return list(frames)
    stream = b"".join(frames)
    return [stream[at:at + size] for at in range(0, len(stream), size)]


def sdk_without_callback(frames, chunks):
    """Frames per second (wall) and CPU microseconds per frame (all threads) with no callback set."""
    device_id = f"bench-nocb-{time.monotonic_ns()}"
    v.set_device_name(device_id, "bench")
    start, cpu = time.perf_counter(), time.process_time()
    for c in chunks:
        v.VornaDevice.receive_data(device_id, c)
    while v.get_eeg_loss_stats(device_id)["total_received"] < len(frames):
        time.sleep(0.0005)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    return len(frames) / wall, cpu / len(frames) * 1e6


def python_without_callback(frames, chunks):
    pipeline = PythonPipeline(None)
    start, cpu = time.perf_counter(), time.process_time()
    for c in chunks:
        pipeline.feed("py", c)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    assert pipeline.received == len(frames), pipeline.received
    return len(frames) / wall, cpu / len(frames) * 1e6


# ---- the pure-Python reference ---------------------------------------------------------

@dataclasses.dataclass
class Record:
    seq_num: int
    payload: object


class PythonPipeline:
    """Without a callback it keeps the loss count of the EEG stream, as the SDK does, and builds no record."""

    def __init__(self, callback):
        self.buffer = bytearray()
        self.callback = callback
        self.received = self.lost = 0
        self.last_seq = None

    def feed(self, device_id, data):
        self.buffer += data
        while True:
            start = self.buffer.find(PREFIX)
            if start < 0 or len(self.buffer) - start < 14:
                return
            del self.buffer[:start]
            total = int.from_bytes(self.buffer[7:9], "little") + 14
            if len(self.buffer) < total:
                return
            body = bytes(self.buffer[:total])
            del self.buffer[:total]
            if crc16(body[:-2]) != int.from_bytes(body[-2:], "little"):
                continue
            resp = VornaResp.FromString(body[12:-2])
            data = resp.sensor_data
            part = data.eeg_data if data.HasField("eeg_data") else data.imu_data if data.HasField("imu_data") \
                else data.ppg_data
            if self.callback is None:
                if self.last_seq is not None and 0 < part.seq_num - self.last_seq <= 10000:
                    self.lost += part.seq_num - self.last_seq - 1
                self.last_seq = part.seq_num
                self.received += 1
                continue
            if part.__class__.__name__ == "EegData":
                record = Record(part.seq_num, list(part.eeg_voltages))
            elif part.__class__.__name__ == "ImuData":
                record = Record(part.seq_num, (bytes(part.acc_data), bytes(part.gyro_data)))
            else:
                record = Record(part.seq_num, [(r.green1, r.green2, r.ir, r.red) for r in part.report.raw])
            self.callback(device_id, record)


def python_rate(frames, devices):
    count = Count(len(frames) * devices)
    pipelines = [PythonPipeline(count) for _ in range(devices)]

    def feed(d):
        for f in frames:
            pipelines[d].feed(f"py-{d}", f)

    start, cpu = time.perf_counter(), time.process_time()
    threads = [threading.Thread(target=feed, args=(d,)) for d in range(devices)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return count.n / (time.perf_counter() - start), (time.process_time() - cpu) / count.n * 1e6


async def round_trip(n=300):
    def answer(device_id, data):
        req = VornaReq.FromString(unframe(data)[2])
        resp = VornaResp(msg_id=req.msg_id)
        resp.device_info.serial_number = "SN"
        v.VornaDevice.receive_data(device_id, frame(resp.SerializeToString(), 1, 0))

    v.set_write_callback(answer)
    times = []
    for _ in range(n):
        start = time.perf_counter()
        assert await v.get_device_info("bench-rt") == {"serial_number": "SN"}
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def main():
    # Quiet logging, as in production: the SDK then skips formatting its lines.
    logging.getLogger("vorna_sdk").setLevel(logging.CRITICAL)
    print(f"# python baseline: protobuf {api_implementation.Type()} backend, crcmod "
          f"{'C extension' if sys.modules['crcmod.crcmod']._usingExtension else 'pure Python'}")
    eeg = frames_of("eeg", N)
    print(f"# eeg frame: {len(eeg[0])} bytes")
    # Bytes handed in one frame a call, in BLE notification chunks, and in
    # blocks as read from a recording.
    for feed, size in () if "nocb" not in PARTS else (("frame", None), ("chunk244", 244), ("block64k", 65536)):
        chunks = chunks_of(eeg, size)
        python_without_callback(eeg, chunks)  # warm-up
        sdk_without_callback(eeg, chunks)
        ours, ours_cpu = sdk_without_callback(eeg, chunks)
        ref, ref_cpu = python_without_callback(eeg, chunks)
        print(f"eeg_no_callback_{feed}_sdk: {ours:.0f} frames/s")
        print(f"eeg_no_callback_{feed}_python: {ref:.0f} frames/s")
        print(f"eeg_no_callback_{feed}_ratio: {ours / ref:.2f}")
        print(f"eeg_no_callback_{feed}_sdk_cpu: {ours_cpu:.2f} us/frame")
        print(f"eeg_no_callback_{feed}_python_cpu: {ref_cpu:.2f} us/frame")
        print(f"eeg_no_callback_{feed}_cpu_ratio: {ref_cpu / ours_cpu:.2f}")
    setters = {"eeg": v.set_eeg_data_callback, "imu": v.set_imu_data_callback, "ppg": v.set_ppg_data_callback}
    for kind, setter in setters.items() if "cb" in PARTS else ():
        frames = eeg if kind == "eeg" else frames_of(kind, N)
        for devices in (1, 8):
            per_device = frames[: max(1, N // devices)]
            sdk_rate(per_device, devices, setter)  # warm-up
            python_rate(per_device, devices)
            ours, ours_cpu = sdk_rate(per_device, devices, setter)
            ref, ref_cpu = python_rate(per_device, devices)
            print(f"{kind}_{devices}dev_sdk: {ours:.0f} frames/s")
            print(f"{kind}_{devices}dev_python: {ref:.0f} frames/s")
            print(f"{kind}_{devices}dev_ratio: {ours / ref:.2f}")
            print(f"{kind}_{devices}dev_sdk_cpu: {ours_cpu:.2f} us/frame")
            print(f"{kind}_{devices}dev_python_cpu: {ref_cpu:.2f} us/frame")
            print(f"{kind}_{devices}dev_cpu_ratio: {ref_cpu / ours_cpu:.2f}")
    if "rt" not in PARTS:
        return
    median, p99 = asyncio.run(round_trip())
    print(f"command_round_trip_median: {median * 1e6:.0f} us")
    print(f"command_round_trip_p99: {p99 * 1e6:.0f} us")


if __name__ == "__main__":
    main()
