"""Firmware update over the air through the public surface: the mock
firmware-update handler, and a headset in Python (decoding the requests with
the protobuf peer) for the answers the mock never gives."""
import asyncio
import hashlib
import os
import re
import threading
import time
import uuid

import pytest

import vorna_sdk as v
from wire import VornaReq, VornaResp, frame, unframe

NONE, DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED, ABORT = range(6)
OTA_START, OTA_REBOOT = 1, 2
ERROR = 40
STATE_GETTERS = ["is_loading_file", "is_calculating_checksums", "is_starting", "is_uploading", "is_verifying",
                 "is_rebooting", "is_completed", "is_failed", "is_aborted"]
STATE_TEXTS = ["Loading File", "Calculating Checksums", "Starting", "Uploading", "Verifying", "Rebooting",
               "Completed", "Failed", "Aborted"]


def device(name):
    """Device ids, OTA slots and update claims are process-wide: every case takes a new id."""
    return f"dfu-{name}-{uuid.uuid4().hex[:8]}"


def image(tmp_path, size, name="fw.bin"):
    data = bytes((i * 7 + 3) % 256 for i in range(size))
    path = tmp_path / name
    path.write_bytes(data)
    return str(path), data


def config(**overrides):
    values = dict(segment_size=512, segment_delay_ms=1, response_timeout_ms=1000)
    values.update(overrides)
    return v.DfuConfig(**values)


class Reports(list):
    """A progress callback that keeps every report (reports come from SDK threads)."""

    def __call__(self, progress):
        self.append(progress)

    def messages(self):
        return [p.message for p in self]

    def states(self):
        """The states in order, repeats folded."""
        out = []
        for p in self:
            if not out or out[-1] != str(p.state):
                out.append(str(p.state))
        return out


class Headset:
    """The headset's side of the OTA exchange, one state per device id.

    Well behaved by default: it asks for the next offset, checks size and
    digests on the last segment and answers the reboot with Rebooted. A
    `script(headset, device_id, ota, answer)` may replace the answer it would
    give (a (state, offset) pair) with another one, or None for silence; a
    `tamper(device_id, ota)` may change a request on its way."""

    def __init__(self, script=None, tamper=None):
        self.script = script
        self.tamper = tamper  # may damage a request before the headset reads it
        self.lock = threading.RLock()
        self.requests = {}
        self.images = {}
        self.announced = {}

    def install(self):
        v.set_write_callback(self.on_write)
        return self

    def sent(self, device_id):
        with self.lock:
            return list(self.requests.get(device_id, []))

    def segments(self, device_id):
        return [(r.ota_data.offset, len(r.ota_data.data), r.ota_data.finished)
                for r in self.sent(device_id) if r.HasField("ota_data")]

    def answer(self, device_id, ota):
        if ota.cmd == OTA_START:
            self.announced[device_id] = (ota.file_size, ota.file_md5, ota.file_sha256)
            self.images[device_id] = bytearray()
            return DOWNLOADING, 0
        received = self.images.setdefault(device_id, bytearray())
        if ota.cmd == OTA_REBOOT:
            return REBOOTED, len(received)
        data = ota.ota_data
        if data.offset != len(received):
            return ABORT, len(received)
        received += data.data
        size, md5, sha256 = self.announced[device_id]
        if data.finished or len(received) >= size:
            ok = (len(received) == size and hashlib.md5(received).hexdigest() == md5
                  and hashlib.sha256(received).hexdigest() == sha256)
            return (DOWNLOAD_FINISHED if ok else ABORT), len(received)
        return DOWNLOADING, len(received)

    def on_write(self, device_id, data):
        src, dst, payload = unframe(data)
        assert (src, dst) == (0, 1)
        req = VornaReq.FromString(payload)
        ota = req.ota_req
        with self.lock:
            self.requests.setdefault(device_id, []).append(ota)
            if self.tamper:
                self.tamper(device_id, ota)
            answer = self.answer(device_id, ota)
            if self.script:
                answer = self.script(self, device_id, ota, answer)
        if answer is not None:
            self.reply(device_id, req.msg_id, *answer)

    @staticmethod
    def reply(device_id, msg_id, state, offset):
        resp = VornaResp(msg_id=msg_id, ota_resp={"state": state, "offset": offset})
        v.VornaDevice.receive_data(device_id, frame(resp.SerializeToString(), 1, 0))


async def failure(manager, path, callback=None):
    with pytest.raises(RuntimeError) as raised:
        await manager.start_dfu(path, callback)
    return str(raised.value)


# ---- classes ----------------------------------------------------------------------------------


def test_classes_and_config():
    assert v.__all__[-5:] == ["DfuConfig", "DfuState", "DfuStats", "DfuProgress", "DfuManager"]
    assert repr(v.DfuConfig()) == ("DfuConfig(segment_size=512, segment_delay_ms=50, response_timeout_ms=5000, "
                                   "max_retries=3)")
    c = v.DfuConfig(1024, max_retries=0, response_timeout_ms=2**64 - 1)
    assert (c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries) == (1024, 50, 2**64 - 1, 0)
    with pytest.raises(AttributeError):
        c.segment_size = 1
    for bad in [dict(segment_delay_ms=-1), dict(response_timeout_ms=2**64), dict(max_retries=2**32)]:
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            v.DfuConfig(**bad)
    with pytest.raises(TypeError, match="argument 'segment_size'"):
        v.DfuConfig("512")
    # Mend: a 0-byte segment would divide by zero; one whose frame passes the
    # 10,240-byte receive buffer would never be taken by the headset.
    for size in (0, 10204, 65503):
        with pytest.raises(ValueError, match=r"segment_size must be between 1 and 10203 bytes \(one segment per "
                                             r"frame of at most 10240 bytes\), got "):
            v.DfuConfig(segment_size=size)
    assert v.DfuConfig(segment_size=10203).segment_size == 10203

    with pytest.raises(TypeError, match="argument 'config': 'str' object is not an instance of 'DfuConfig'"):
        v.DfuManager("dev", "config")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        v.DfuManager("dev")
    for name in ("DfuState", "DfuStats", "DfuProgress"):
        with pytest.raises(TypeError):
            getattr(v, name)()

    assert v.DfuConfig.__doc__ == "Python wrapper for DfuConfig"
    assert v.DfuManager.__doc__ == "Python wrapper for DfuManager"
    doc = v.DfuManager.start_dfu.__doc__
    assert doc.startswith("Start DFU process\n\nArgs:\n    firmware_path: Path to firmware file\n")
    assert "Returns:\n    None on success" in doc and "Raises:\n    Exception: If DFU fails or is aborted" in doc
    assert v.DfuManager.abort_dfu.__doc__ == "Abort ongoing DFU process"
    assert v.DfuStats.speed_bps.__doc__ == "Get upload speed (bytes per second)"
    assert v.DfuState.is_calculating_checksums.__doc__ == "Check if state is CalculatingChecksums"

    manager = v.DfuManager("dev", c)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'progress_callback'"):
        manager.start_dfu("fw.bin")
    with pytest.raises(RuntimeError, match="no running event loop"):
        manager.start_dfu("fw.bin", None)
    assert manager.abort_dfu() is None


# ---- full runs (each spends 5.5 s in the sequence's fixed pauses) -------------------------------


def test_full_update_through_mock_handler(run, tmp_path):
    path, data = image(tmp_path, 1000)
    dev = device("mock")
    reports = Reports()

    async def main():
        v.setup_mock_dfu_transport()
        manager = v.DfuManager(dev, config())
        manager.abort_dfu()  # an abort between updates does not touch the next one
        started = time.monotonic()
        assert await manager.start_dfu(path, reports) is None
        return time.monotonic() - started

    elapsed = run(main())
    assert elapsed >= 5.5

    assert reports.states() == STATE_TEXTS[:7]
    messages = reports.messages()
    md5, sha256 = hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest()
    assert messages[:4] == [f"Loading firmware: {path}", "Calculating MD5 and SHA256 checksums",
                            f"Starting OTA (size: 1000 bytes, MD5: {md5})", "Uploading 2 segments"]
    # Detailed reports at the first answer and at the end of the image, not in between.
    assert re.fullmatch(r"Uploading: 0\.0% \(0/2 segments, \d+\.\d KB/s, ETA: \d+s\)", messages[4])
    assert re.fullmatch(r"Uploading: 100\.0% \(2/2 segments, \d+\.\d KB/s, ETA: 0s\)", messages[5])
    assert messages[6:] == ["Upload complete: 100% (1000 bytes)", "Device verifying firmware", "Rebooting device",
                            "Firmware update completed successfully"]

    for p in reports:
        flags = [getattr(p.state, g) for g in STATE_GETTERS]
        assert flags.count(True) == 1 and STATE_TEXTS[flags.index(True)] == str(p.state) == repr(p.state)
    for early in reports[:2]:
        s = early.stats
        assert (s.file_size, s.md5_hash, s.sha256_hash, s.percentage(), s.eta_secs()) == (0, "", "", 0.0, 0.0)
    s = reports[2].stats
    assert (s.file_size, s.md5_hash, s.sha256_hash, s.total_chunks, s.chunks_sent) == (1000, md5, sha256, 2, 0)
    assert reports[4].stats.eta_secs() == 0.0  # nothing uploaded at the first answer

    done = reports[-1]
    assert repr(done.stats) == "DfuStats(file_size=1000, uploaded_bytes=1000, chunks_sent=2/2, percentage=100.0%)"
    assert repr(done) == (f"DfuProgress(state=Completed, stats={done.stats!r}, "
                          "message='Firmware update completed successfully')")
    # The copy keeps its start time: elapsed keeps growing, the counters stay.
    first = done.stats.elapsed_secs()
    assert first >= 5.0 and done.stats.speed_bps() > 0
    time.sleep(0.01)
    assert done.stats.elapsed_secs() > first and done.stats.uploaded_bytes == 1000


def test_full_updates_side_by_side(run, tmp_path, logs):
    """Several headsets at once, each misbehaving in its own way; they only
    share the fixed pauses, so the whole group takes one update's time."""
    devs = {name: device(name) for name in ("exact", "repeat", "rebooted", "raising", "silent_cb")}
    finished_at_end = set()

    def script(headset, dev, ota, answer):
        if dev == devs["repeat"] and ota.HasField("ota_data"):
            # Ask for the segment at 512 twice, then once more for the offset at
            # the end of the image (nothing to send), and finish a moment later.
            sent_at_512 = [o for o, _, _ in headset.segments(dev)].count(512)
            if ota.ota_data.offset == 0:
                return answer
            if sent_at_512 == 1:
                del headset.images[dev][512:]
                return DOWNLOADING, 512
            if dev not in finished_at_end:
                finished_at_end.add(dev)
                threading.Timer(0.2, Headset.reply, (dev, 0, *answer)).start()
                return DOWNLOADING, 1000
        if dev == devs["rebooted"] and answer[0] == DOWNLOAD_FINISHED:
            return REBOOTED, answer[1]
        return answer

    headset = Headset(script).install()
    paths = {name: image(tmp_path, 1024 if name == "exact" else 1000, f"{name}.bin") for name in devs}
    reports = {name: Reports() for name in devs}

    def boom(progress):
        raise ValueError("boom")

    async def main():
        managers = {name: v.DfuManager(dev, config()) for name, dev in devs.items()}
        callbacks = dict(reports, raising=boom, silent_cb=None)
        tasks = [managers[n].start_dfu(paths[n][0], callbacks[n]) for n in devs]
        # Mend: a second update of a headset whose update runs fails at once,
        # without disturbing the first.
        started = time.monotonic()
        with pytest.raises(RuntimeError) as second:
            await v.DfuManager(devs["exact"], config()).start_dfu(paths["exact"][0], None)
        assert time.monotonic() - started < 1.0  # the others take 5.5 s
        assert str(second.value) == ("DFU failed: Device error: A firmware update is already running for device "
                                     + devs["exact"])
        return await asyncio.gather(*tasks), time.monotonic() - started

    results, elapsed = run(main())
    assert results == [None] * len(devs)
    assert elapsed < 9.0, "updates of different headsets must run side by side"

    # Requests as sent: the start with size and both digests, segments from
    # the offsets asked for, the reboot last.
    exact, data = devs["exact"], paths["exact"][1]
    sent = headset.sent(exact)
    assert [r.cmd for r in sent] == [OTA_START, NONE, NONE, OTA_REBOOT]
    start = sent[0]
    assert (start.file_size, start.file_md5, start.file_sha256) == (
        1024, hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest())
    assert not start.HasField("ota_data") and not sent[-1].HasField("ota_data")
    assert all(r.file_size == 0 and r.file_md5 == "" and r.file_sha256 == "" for r in sent[1:])
    assert headset.segments(exact) == [(0, 512, False), (512, 512, True)]  # 512 + 512 >= 1024
    assert bytes(headset.images[exact]) == data

    # A repeated offset is sent again and counted; an offset at the end sends nothing.
    assert headset.segments(devs["repeat"]) == [(0, 512, False), (512, 488, True), (512, 488, True)]
    messages = reports["repeat"].messages()
    at_end = [m for m in messages if m.startswith("Uploading: 100.0%")]  # at 1000 twice
    assert len(at_end) == 2 and all(m.startswith("Uploading: 100.0% (3/2 segments") for m in at_end)
    assert "Upload complete: 100% (1000 bytes)" in messages

    # Rebooted in place of DownloadFinished: no "Upload complete", the rest follows.
    messages = reports["rebooted"].messages()
    assert not any(m.startswith("Upload complete") for m in messages)
    assert reports["rebooted"].states()[-3:] == ["Verifying", "Rebooting", "Completed"]

    # A raising callback: one error line per report, and the update completes.
    errors = [r.getMessage() for r in logs.records if r.name == "vorna_sdk.python.dfu" and r.levelno == ERROR]
    assert errors == ["Progress callback error: ValueError: boom"] * len(reports["exact"])
    assert bytes(headset.images[devs["silent_cb"]]) == paths["silent_cb"][1]


# ---- failures -------------------------------------------------------------------------------


def test_headset_refusals(run, tmp_path):
    """Abort after a corrupted transfer, and states the upload does not expect."""
    cases = {
        "corrupt": (lambda h, d, ota, a: a, "Device error: Device aborted OTA"),
        "rebooting": (lambda h, d, ota, a: (REBOOTING, a[1]) if ota.HasField("ota_data") else a,
                      "Device error: Unexpected OTA state during upload: Rebooting"),
        "none": (lambda h, d, ota, a: (NONE, 0), "Device error: Unexpected OTA state during upload: None"),
        "out_of_range": (lambda h, d, ota, a: (9, 0), "Device error: Unexpected OTA state during upload: None"),
    }
    devs = {name: device(name) for name in cases}
    by_dev = {devs[name]: script for name, (script, _) in cases.items()}

    def damage(dev, ota):
        if dev == devs["corrupt"] and ota.HasField("ota_data") and ota.ota_data.offset == 0:
            damaged = bytearray(ota.ota_data.data)
            damaged[0] ^= 0xFF  # a byte hit on the way: the digests no longer match
            ota.ota_data.data = bytes(damaged)

    headset = Headset(lambda h, dev, *request_and_answer: by_dev[dev](h, dev, *request_and_answer), damage).install()
    path, _ = image(tmp_path, 1000)
    reports = {name: Reports() for name in cases}

    async def main():
        return await asyncio.gather(*[failure(v.DfuManager(devs[n], config()), path, reports[n]) for n in cases])

    for name, text in zip(cases, run(main())):
        assert text == "DFU failed: " + cases[name][1], name
        assert headset.sent(devs[name])[-1].cmd != OTA_REBOOT, name
        assert reports[name].states()[-1] == "Uploading", name  # no report after the failure


def test_silence_and_offsets_beyond_the_image(run, tmp_path):
    silent, beyond = device("silent"), device("beyond")

    def script(headset, dev, ota, answer):
        if dev == silent:
            return None
        return DOWNLOADING, 5000  # past the 1000-byte image: no segment to send

    headset = Headset(script).install()
    path, _ = image(tmp_path, 1000)
    reports = Reports()

    async def main():
        started = time.monotonic()
        texts = await asyncio.gather(failure(v.DfuManager(silent, config(response_timeout_ms=200)), path),
                                     failure(v.DfuManager(beyond, config(response_timeout_ms=200)), path, reports))
        return texts, time.monotonic() - started

    texts, elapsed = run(main())
    assert texts == ["DFU failed: Timeout waiting for device response"] * 2
    assert 0.7 <= elapsed < 2.0  # the 500 ms pause, then the 200 ms limit
    for dev in (silent, beyond):
        assert [r.cmd for r in headset.sent(dev)] == [OTA_START]
    assert reports[-1].message.startswith("Uploading: 500.0% (0/2 segments")


@pytest.mark.parametrize("abort_at,sent", [
    ("Loading firmware:", []),                        # check point 1: nothing read, nothing sent
    ("Uploading: 0.0%", [OTA_START, NONE]),           # the segment goes out, the next pass stops
    ("Device verifying firmware", [OTA_START, NONE, NONE]),  # before the pause and the reboot
])
def test_user_abort(run, tmp_path, abort_at, sent):
    dev = device("abort")
    headset = Headset().install()
    path, _ = image(tmp_path, 1000)
    manager = v.DfuManager(dev, config())
    reports = Reports()

    def callback(progress):
        reports(progress)
        if progress.message.startswith(abort_at):
            manager.abort_dfu()

    assert run(failure(manager, path, callback)) == "DFU failed: DFU aborted by user"
    assert [r.cmd for r in headset.sent(dev)] == sent
    assert reports[-1].message.startswith(abort_at)


def test_bad_files(run, tmp_path):
    headset = Headset().install()
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(2**32)  # sparse: refused by its size before any read
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    cases = [
        (str(tmp_path / "missing.bin"), f"File not found: {tmp_path / 'missing.bin'}: No such file or directory"),
        (str(empty), "Invalid firmware: File is empty"),
        (str(tmp_path), "Failed to read file: Is a directory"),
        (str(huge), "Invalid firmware: File is too large: 4294967296 bytes, the limit is 4294967295"),
        # No writer: opening it for reading would wait for one.
        (str(fifo), f"Failed to read file: {fifo}: not a regular file (a FIFO)"),
        ("/dev/zero", "Failed to read file: /dev/zero: not a regular file (a character device)"),
    ]
    if os.geteuid() != 0:
        locked = tmp_path / "locked.bin"
        locked.write_bytes(b"x")
        locked.chmod(0)
        cases.append((str(locked), f"File not found: {locked}: Permission denied"))
    dev = device("files")
    manager = v.DfuManager(dev, config())

    async def main():
        for path, text in cases:
            reports = Reports()
            started = time.monotonic()
            assert await asyncio.wait_for(failure(manager, path, reports), 10) == "DFU failed: " + text
            assert time.monotonic() - started < 1.0
            assert reports.states() == ["Loading File"], path  # before any checksum report
    run(main())
    assert headset.sent(dev) == []


def test_cancellation_stops_at_the_current_pause_or_wait(run, tmp_path):
    """Cancelled in the pause after the start, before a segment, or while
    waiting for an answer: nothing is sent or reported after, and the
    headset is free for the next update."""
    silent = device("cancel-wait")
    headset = Headset(lambda h, dev, ota, answer: None if dev == silent else answer).install()
    path, _ = image(tmp_path, 1000)

    async def cancel_when(dev, cfg, predicate):
        reports = Reports()
        loop = asyncio.get_running_loop()
        holder = {}

        def callback(progress):
            reports(progress)
            if predicate(progress):
                loop.call_soon_threadsafe(lambda: holder["task"].cancel())

        holder["task"] = task = asyncio.ensure_future(v.DfuManager(dev, cfg).start_dfu(path, callback))
        with pytest.raises(asyncio.CancelledError):
            await task
        # The Python task ends at once; a step already running on the SDK's
        # thread (the report's own send) may still finish: then nothing more.
        await asyncio.sleep(0.1)
        seen = (len(reports), len(headset.sent(dev)))
        await asyncio.sleep(0.4)
        assert (len(reports), len(headset.sent(dev))) == seen, "activity after the cancel"
        return reports

    async def main():
        in_start_pause = device("cancel-start")
        reports = await cancel_when(in_start_pause, config(), lambda p: str(p.state) == "Starting")
        assert [r.cmd for r in headset.sent(in_start_pause)] == [OTA_START]
        assert reports.states() == ["Loading File", "Calculating Checksums", "Starting"]

        before_segment = device("cancel-segment")
        await cancel_when(before_segment, config(segment_delay_ms=300), lambda p: p.message.startswith("Uploading: "))
        assert [r.cmd for r in headset.sent(before_segment)] == [OTA_START]

        # The wait for the first answer follows this report directly.
        await cancel_when(silent, config(response_timeout_ms=5000), lambda p: p.message == "Uploading 2 segments")
        assert [r.cmd for r in headset.sent(silent)] == [OTA_START]

        # The claims were released: the same headsets take a new update (one
        # stopped at its first check point, to keep this short).
        for dev in (in_start_pause, before_segment, silent):
            manager = v.DfuManager(dev, config())
            assert await failure(manager, path, lambda p: manager.abort_dfu()) == "DFU failed: DFU aborted by user"
    run(main())
