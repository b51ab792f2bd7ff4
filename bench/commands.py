"""Command round trip against the asyncio floor, both in one run.

SDK: `await get_device_info(...)` against the mock transport answering at once
(`setup_mock_transport(response_delay_ms=0)`: the answer is fed back within
the write); and, as a second figure, with a Python write callback that feeds
the mock responder's answer back (one more interpreter-lock hand-off).
Floor: what any thread-backed awaitable costs at least: a future created in
the loop, handed to a waiting thread, and resolved from there through
`loop.call_soon_threadsafe(fut.set_result, ...)`.
Both run interleaved in rounds after a warm-up, so machine load hits both alike.
Prints `name: value unit` lines.

    python3 bench/commands.py [round trips per kind]
"""
import asyncio
import logging
import queue
import statistics
import sys
import threading
import time

import vorna_sdk as v

N = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
ROUNDS = 10
DEVICE = "bench-commands"


def answer_at_once(device_id, frame):
    v.VornaDevice.receive_data(device_id, v.generate_mock_response(frame))


async def sdk_times(n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        await v.get_device_info(DEVICE)
        times.append(time.perf_counter() - start)
    return times


class FloorThread:
    """A thread that resolves each future it is handed from outside the loop."""

    def __init__(self, loop):
        self.loop, self.futures = loop, queue.SimpleQueue()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        answer = {"serial_number": "SN123456789"}
        while (future := self.futures.get()) is not None:
            self.loop.call_soon_threadsafe(future.set_result, answer)

    def stop(self):
        self.futures.put(None)
        self.thread.join()


async def floor_times(floor, n):
    loop = asyncio.get_running_loop()
    times = []
    for _ in range(n):
        start = time.perf_counter()
        future = loop.create_future()
        floor.futures.put(future)
        await future
        times.append(time.perf_counter() - start)
    return times


def percentile(sorted_times, p):
    return sorted_times[min(len(sorted_times) - 1, int(len(sorted_times) * p))]


def use_native_mock():
    v.setup_mock_transport(response_delay_ms=0)


def use_python_writer():
    v.set_write_callback(answer_at_once)


async def measure():
    floor = FloorThread(asyncio.get_running_loop())
    kinds = {"sdk": use_native_mock, "sdk_python_writer": use_python_writer}
    times = {name: [] for name in (*kinds, "asyncio_floor")}
    for install in kinds.values():  # warm-up
        install()
        assert await v.get_device_info(DEVICE) == {"serial_number": "SN123456789"}
        await sdk_times(N // 5)
    await floor_times(floor, N // 5)
    per_round = max(1, N // ROUNDS)
    for _ in range(ROUNDS):
        for name, install in kinds.items():
            install()
            times[name] += await sdk_times(per_round)
        times["asyncio_floor"] += await floor_times(floor, per_round)
    floor.stop()
    v.set_write_callback(None)
    return {name: sorted(t) for name, t in times.items()}


def main():
    # Quiet logging, as in production: the SDK then skips formatting its lines.
    logging.getLogger("vorna_sdk").setLevel(logging.CRITICAL)
    times = asyncio.run(measure())
    base = times.pop("asyncio_floor")
    print(f"command_round_trip_asyncio_floor_median: {statistics.median(base) * 1e6:.1f} us")
    print(f"command_round_trip_asyncio_floor_p99: {percentile(base, 0.99) * 1e6:.1f} us")
    for name, ours in times.items():
        print(f"command_round_trip_{name}_median: {statistics.median(ours) * 1e6:.1f} us")
        print(f"command_round_trip_{name}_p99: {percentile(ours, 0.99) * 1e6:.1f} us")
        print(f"command_round_trip_{name}_median_ratio: {statistics.median(ours) / statistics.median(base):.2f}")
        print(f"command_round_trip_{name}_p99_ratio: {percentile(ours, 0.99) / percentile(base, 0.99):.2f}")


if __name__ == "__main__":
    main()
