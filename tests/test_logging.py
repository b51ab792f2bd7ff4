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
