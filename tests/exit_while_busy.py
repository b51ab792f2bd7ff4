"""A program that ends while daemon threads keep calling entry points that
release the interpreter lock, with callbacks and log records in flight.

    python exit_while_busy.py ENTRY WAY

ENTRY names one entry point of ENTRY_POINTS, or "all" for one thread each.
WAY is how the main thread ends: "end" (falls off the end, code 0),
"sys.exit" (code 3) or "raise" (an uncaught exception, code 1).
"""
import sys
import threading

import vorna_sdk as v
from wire import VornaReq, frame

REQUEST = frame(VornaReq(msg_id=5, get_device_info=True).SerializeToString(), 0, 1)
VOLTAGES = [1.0] * 6 * 50

ENTRY_POINTS = {
    "receive_data": lambda i: v.VornaDevice.receive_data("dev", v.create_mock_eeg_data(i, 250)),
    "generate_mock_response": lambda i: v.generate_mock_response(REQUEST),
    "setup_mock_transport": lambda i: v.setup_mock_transport(),
    "setup_mock_dfu_transport": lambda i: v.setup_mock_dfu_transport(),
    "get_mock_dfu_state": lambda i: v.get_mock_dfu_state(),
    "algo_initialize": lambda i: v.algo_initialize(),
    "algo_shutdown": lambda i: v.algo_shutdown(),
    "eeg_engine_feed_data": lambda i: v.eeg_engine_feed_data("dev", VOLTAGES, 6, None, 250, i, 0, 1),
    "get_device_short_name": lambda i: v.get_device_short_name("dev"),
    "set_device_name": lambda i: v.set_device_name("dev", f"name{i}"),
    "get_device_name": lambda i: v.get_device_name("dev"),
    "get_eeg_loss_stats": lambda i: v.get_eeg_loss_stats("dev"),
    "reset_eeg_loss_stats": lambda i: v.reset_eeg_loss_stats("dev"),
}
EXIT_CODES = {"end": 0, "sys.exit": 3, "raise": 1}


def run_forever(call, started):
    i = 0
    while True:
        call(i)
        started.set()
        i += 1


def main(entry, way):
    # Callbacks and log records take the interpreter lock from SDK threads.
    v.set_eeg_data_callback(lambda d, e: None)
    v.set_attention_callback(lambda d, s: None)
    names = list(ENTRY_POINTS) if entry == "all" else [entry]
    for name in names:
        started = threading.Event()
        threading.Thread(target=run_forever, args=(ENTRY_POINTS[name], started), daemon=True).start()
        started.wait()
    if way == "sys.exit":
        sys.exit(3)
    if way == "raise":
        raise RuntimeError("main thread ends by an exception")


if __name__ == "__main__":
    main(*sys.argv[1:3])
