"""The log bridge, checked in fresh interpreters (its cache lives for the process)."""
import subprocess
import sys
import textwrap


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_import_starts_no_thread_and_logs_through_python_logging():
    r = run_python("""
        import os, logging
        import vorna_sdk
        assert len(os.listdir('/proc/self/task')) == 1, os.listdir('/proc/self/task')
        records = []
        class H(logging.Handler):
            def emit(self, record): records.append(record)
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)
        vorna_sdk.VornaDevice.receive_data("dev", b"")
        r = [x for x in records if x.getMessage() == "Data should not be empty"][0]
        assert r.name == "vorna_sdk.proto.msg_parser" and r.levelno == logging.ERROR
        assert r.pathname.endswith(".cpp") and r.lineno > 0
        created = [x for x in records if x.getMessage() == "Created new device state and parser for: dev"]
        assert created and created[0].name == "vorna_sdk.model.device" and created[0].levelno == logging.INFO
        # the enabled level is cached per logger: raising it later is not seen
        logging.getLogger("vorna_sdk").setLevel(logging.WARNING)
        n = len(records)
        vorna_sdk.set_device_name("dev2", "x")
        assert any(x.getMessage() == "Created new device state and parser for: dev2" for x in records[n:])
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_trace_lines_never_reach_python():
    r = run_python("""
        import logging
        import vorna_sdk
        logging.basicConfig(level=1)
        records = []
        class H(logging.Handler):
            def emit(self, record): records.append(record)
        logging.getLogger().addHandler(H())
        vorna_sdk.VornaDevice.receive_data("dev", b"abc")   # 3 bytes: only a trace line
        assert not any(x.getMessage().startswith("Buffer length") for x in records)
        assert min(x.levelno for x in records) >= logging.DEBUG
        print("ok")
    """)
    assert r.returncode == 0, r.stderr


def test_outside_text_is_escaped_as_python_repr_would():
    # Device ids with every kind of control character, against Python's own repr.
    r = run_python(r"""
        import logging, random
        import vorna_sdk
        records = []
        class H(logging.Handler):
            def emit(self, record): records.append(record.getMessage())
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)

        def is_control(c):
            return ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or c in "\u2028\u2029"
        def escaped(text):
            return "".join(repr(c)[1:-1] if is_control(c) else c for c in text)

        alphabet = [chr(i) for i in range(0xa0)] + ["\u2028", "\u2029", "é", "✓", "\\", "\U0001F600"]
        rng = random.Random(7)
        ids = ["dev\nINFO:root:forged", "\x1b[31mred\x1b[0m", "a\rb\tc\x00d\x7f", "\x85\u2028\u2029"]
        ids += ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 40))) for _ in range(300)]
        for device_id in ids:
            vorna_sdk.set_device_name(device_id, "x")
            expected = "Created new device state and parser for: " + escaped(device_id)
            assert expected in records, (device_id, records[-3:])
        assert not any(is_control(c) for line in records for c in line)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_a_long_uuid_list_is_cut_short_in_the_log_line():
    r = run_python("""
        import asyncio, logging
        import vorna_sdk
        records = []
        class H(logging.Handler):
            def emit(self, record): records.append(record.getMessage())
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.INFO)
        uuids = [f"{i:08x}-0000-1000-8000-00805f9b34fb" for i in range(5000)]
        async def scan():
            try:
                await vorna_sdk.start_scan_with_uuids(uuids)
            except RuntimeError:
                pass  # no adapter here; the line is written before that is known
        asyncio.run(scan())
        line = [m for m in records if m.startswith("start_scan_with_uuids: ")][0]
        shown = ", ".join(f'"{u}"' for u in uuids[:16])
        assert line == f"start_scan_with_uuids: [{shown}] ... (+4984 more)", line[:2000]
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_sdk_threads_log_without_waiting_for_the_interpreter_lock():
    """While a Python thread keeps the interpreter lock (no switch for a
    second), the device's listener goes on through fifty EEG packets, each
    logged at debug: the records keep the time their statement ran (inside
    the hold), arrive afterwards in order, and none is lost."""
    r = run_python("""
        import logging, sys, time
        import vorna_sdk as v
        records = []
        class H(logging.Handler):
            def emit(self, record):
                if "eeg_seq=" in record.getMessage(): records.append(record)
        logging.getLogger("vorna_sdk").addHandler(H())
        logging.getLogger("vorna_sdk").setLevel(logging.DEBUG)
        def wait_for(n):
            deadline = time.monotonic() + 20
            while len(records) < n:
                assert time.monotonic() < deadline, len(records)
                time.sleep(0.005)
        v.VornaDevice.receive_data("held", v.create_mock_eeg_data(0, 250))  # every logger looked up once
        wait_for(1)
        sys.setswitchinterval(1000)
        hold_start = time.time()
        for seq in range(1, 51):
            v.VornaDevice.receive_data("held", v.create_mock_eeg_data(seq, 250))
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            pass
        hold_end = time.time()
        sys.setswitchinterval(0.005)
        wait_for(51)
        seqs = [int(r.getMessage().split("eeg_seq=")[1].split(",")[0]) for r in records]
        assert seqs == list(range(51)), seqs
        late = [r.created - hold_end for r in records[1:] if not hold_start <= r.created <= hold_end]
        assert not late, late
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
