"""A firmware update through the simulated headset over D-Bus: the frames go
out by BLE writes, the answers come back as notifications, and the headset
rebuilds the image from the chunks and checks its size and digests itself.

Runs in a fresh interpreter: the update only takes the BLE path while no
write callback was ever set in the process.
"""
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

import vorna_sdk as v
from test_ble import HEADSET, Calls, call, connect_headset, stats

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "peers"))

from bus import FakeBluezProcess  # noqa: E402

DOWNLOADING, REBOOTED, ABORT = 1, 4, 5
ALL_STATES = ["Loading File", "Calculating Checksums", "Starting", "Uploading", "Verifying", "Rebooting", "Completed"]


def test_update_over_ble_is_checked_by_the_headset():
    env = dict(os.environ)
    tests = str(pathlib.Path(__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests, env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", "import test_dfu_ble; test_dfu_ble.scenario_update_over_ble()"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def folded(reports):
    out = []
    for p in reports:
        if not out or out[-1] != str(p.state):
            out.append(str(p.state))
    return out


def scenario_update_over_ble():
    data = bytes((i * 7 + 3) % 256 for i in range(3000))  # three segments, the last one short
    config = v.DfuConfig(segment_size=1024, segment_delay_ms=1, response_timeout_ms=2000)

    async def updates(peer, path):
        await connect_headset(Calls())
        manager = v.DfuManager(HEADSET, config)

        # The headset stores one byte flipped: its MD5 check fails and it aborts.
        peer.command("set ota_corrupt 1")
        reports = []
        with pytest.raises(RuntimeError, match=r"^DFU failed: Device error: Device aborted OTA$"):
            await manager.start_dfu(path, reports.append)
        assert folded(reports) == ALL_STATES[:4]
        ota = stats(peer)["ota"]
        assert (ota["state"], ota["received"], ota["checks"]) == (ABORT, 3000, ["md5 mismatch"])

        peer.command("set ota_corrupt 0")
        reports = []
        assert await manager.start_dfu(path, reports.append) is None
        assert folded(reports) == ALL_STATES
        messages = [p.message for p in reports]
        assert "Upload complete: 100% (3000 bytes)" in messages
        assert messages[-1] == "Firmware update completed successfully"
        done = reports[-1].stats
        assert (done.uploaded_bytes, done.chunks_sent, done.total_chunks) == (3000, 3, 3)
        ota = stats(peer)["ota"]
        assert ota == {"state": REBOOTED, "file_size": 3000, "received": 3000, "checks": ["md5 mismatch", "ok"]}
        # start, three segments, and the reboot of the second update after the first's four
        assert stats(peer)["requests"] == ["ota_req"] * 9

    with tempfile.TemporaryDirectory() as tmp, FakeBluezProcess() as peer:
        path = os.path.join(tmp, "fw.bin")
        pathlib.Path(path).write_bytes(data)
        call(v.initialize_central_adapter)
        asyncio.run(asyncio.wait_for(updates(peer, path), 30))
