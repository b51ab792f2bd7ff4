"""A process that exits while listeners, timers and mock answers are in flight exits cleanly."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

SCENARIOS = {
    "streams and callbacks": """
        import threading, vorna_sdk as v
        v.set_eeg_data_callback(lambda d, e: None)
        v.set_imu_data_callback(lambda d, e: 1 / 0)
        for seq in range(300):
            v.VornaDevice.receive_data("dev", v.create_mock_eeg_data(seq, 250))
            v.VornaDevice.receive_data("dev", v.create_mock_imu_data(seq, 100))
    """,
    "callbacks queued for delivery": """
        import vorna_sdk as v
        total = [0]
        def busy(d, e):
            total[0] += sum(range(2000))
        v.set_eeg_data_callback(busy)
        for seq in range(3000):
            v.VornaDevice.receive_data("dev", v.create_mock_eeg_data(seq, 250))
    """,
    "a callback blocked at exit with records queued behind it": """
        import threading, vorna_sdk as v
        never = threading.Event()
        v.set_device_event_callback(lambda d, ts, kind: never.wait())
        for ts in range(3000):
            v.VornaDevice.receive_data("dev", v.create_mock_device_event(ts, 1))
    """,
    "pending commands and mock answers": """
        import asyncio, vorna_sdk as v
        async def main():
            v.setup_mock_transport()
            tasks = [asyncio.ensure_future(v.get_device_info(f"dev{i}")) for i in range(20)]
            await asyncio.sleep(0.005)
        asyncio.run(main())
    """,
    "timers still waiting": """
        import asyncio, vorna_sdk as v
        async def main():
            v.set_write_callback(lambda d, b: None)
            for i in range(10):
                asyncio.ensure_future(v.sync_time("dev"))
            await asyncio.sleep(0.01)
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("exit_code", [0, 3])
def test_clean_exit(name, exit_code):
    code = textwrap.dedent(SCENARIOS[name]) + f"\nimport sys; sys.exit({exit_code})\n"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == exit_code, r.stderr
    assert "Fatal" not in r.stderr and "Segmentation" not in r.stderr


BUSY_SCRIPT = pathlib.Path(__file__).with_name("exit_while_busy.py")


def run_busy(entry, way):
    return subprocess.run([sys.executable, str(BUSY_SCRIPT), entry, way], capture_output=True, text=True, timeout=60)


# Daemon threads inside entry points that release the interpreter lock when the
# main thread ends; a few runs each, as the fault showed in most runs.
@pytest.mark.parametrize("entry", ["receive_data", "all"])
@pytest.mark.parametrize("way, code", [("end", 0), ("sys.exit", 3), ("raise", 1)])
def test_exit_while_daemon_threads_release_the_lock(entry, way, code):
    for _ in range(3):
        r = run_busy(entry, way)
        assert r.returncode == code, r.stderr
        assert "terminate called" not in r.stderr and "Fatal" not in r.stderr
