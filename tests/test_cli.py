"""The `vorna` command line, run as a user runs it: in a subprocess, against the mock headset."""
import os
import signal
import subprocess
import sys
import time

import pytest

from vorna_sdk.recording import read_csv

DEVICE = "hci0/dev_AA_BB_CC_DD_EE_FF"
FAST = ["--speed", "4"]


def vorna(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "vorna_sdk", *args], capture_output=True, text=True,
                          timeout=timeout)


def start(*args):
    return subprocess.Popen([sys.executable, "-m", "vorna_sdk", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def data_rows(path):
    return read_csv(path)[1][1:]


def wait_for_rows(path, count, proc, deadline_s=60):
    """Waits until the recorder has flushed `count` rows (or fails if it exits first)."""
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        assert proc.poll() is None, proc.communicate()
        if path.exists() and len(data_rows(path)) >= count:
            return len(data_rows(path))
        time.sleep(0.05)
    pytest.fail(f"{path} never reached {count} rows")


@pytest.mark.parametrize("args, out", [
    (["scan", "--mock"], [DEVICE]),
    (["info", "--mock"], ["SN123456789", "runtime info", "1767775445"]),
    (["info", DEVICE, "--mock"], ["SN123456789"]),
    (["stream", "--mock", "--seconds", "2", *FAST], ["eeg", "pkt/s", "battery", "eeg: "]),
    (["demo", "--seconds", "1", *FAST], ["== info", "SN123456789", "== stream", "eeg: "]),
    (["--help"], ["scan", "record", "lsl", "dfu", "demo"]),
    (["record", "--help"], ["--signals", "--seconds", "--mock"]),
])
def test_commands(args, out):
    r = vorna(*args)
    assert r.returncode == 0, r.stderr
    for text in out:
        assert text in r.stdout
    assert r.stderr == ""


@pytest.mark.parametrize("args, code, err", [
    (["record", "--mock", "-o", "x.txt", "--seconds", "1"], 1, "unknown recording format '.txt'"),
    (["dfu", "--mock", "missing.bin"], 1, "cannot read the firmware image missing.bin"),
    (["stream", DEVICE, "--mock", "missing.csv"], 1, "no recording to replay at missing.csv"),
    (["record", "--mock", "-o", "x.csv", "--signals", "eeg,foo"], 2, "unknown signal foo"),
    (["record", "--mock"], 2, "the following arguments are required: -o/--output"),
    (["stream", "--mock", "--seconds", "-1"], 2, "must be greater than 0"),
    (["fly"], 2, "invalid choice: 'fly'"),
])
def test_errors_are_one_line(tmp_path, args, code, err):
    r = subprocess.run([sys.executable, "-m", "vorna_sdk", *args], capture_output=True, text=True,
                       timeout=60, cwd=tmp_path)
    assert r.returncode == code
    assert err in r.stderr
    assert r.stderr.count("\n") == 1, r.stderr


def test_verbose_shows_the_sdk_log():
    r = vorna("info", "--mock", "-v")
    assert r.returncode == 0
    assert "vorna_sdk." in r.stderr and "Mock transport installed" in r.stderr


@pytest.mark.parametrize("suffix", [".csv", ".edf", ".bdf"])
def test_record_formats(tmp_path, suffix):
    if suffix != ".csv":
        pytest.importorskip("pyedflib")
        mne = pytest.importorskip("mne")
    out = tmp_path / f"rec{suffix}"
    r = vorna("record", "--mock", "-o", str(out), "--seconds", "2", *FAST, "-q")
    assert r.returncode == 0, r.stderr
    assert f"recorded to {out}" in r.stdout
    if suffix == ".csv":
        rows = data_rows(out)
        assert len(rows) > 256  # 8 s of the mock's stream at speed 4
        assert all(len(row) == 8 for row in rows)
        host = [float(row[0]) for row in rows]
        assert host == sorted(host) and abs(host[-1] - time.time()) < 60
        assert (tmp_path / "rec.imu.csv").exists() and (tmp_path / "rec.ppg.csv").exists()
    else:
        read = mne.io.read_raw_edf if suffix == ".edf" else mne.io.read_raw_bdf
        raw = read(out, verbose="error")
        assert raw.ch_names[:6] == ["ch1", "ch2", "ch3", "ch4", "ch5", "ch6"] and raw.info["sfreq"] == 256
        assert abs(raw.get_data(picks=["ch1"])).max() > 100e-6  # the mock's 150 uV waves
        assert not list(tmp_path.glob("*.journal*")), "the journal is removed once converted"


def test_replay_a_recording(tmp_path):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    assert vorna("record", "--mock", "-o", str(first), "--seconds", "1", *FAST, "-q").returncode == 0
    r = vorna("record", "--mock", str(first), "-o", str(second), "--speed", "50", "-q")
    assert r.returncode == 0, r.stderr
    assert [row[2:] for row in data_rows(second)] == [row[2:] for row in data_rows(first)]


def test_ctrl_c_keeps_what_was_recorded(tmp_path):
    out = tmp_path / "rec.csv"
    proc = start("record", "--mock", "-o", str(out), *FAST, "-q")
    seen = wait_for_rows(out, 200, proc)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 0, stderr
    assert "recorded to" in stdout
    assert len(data_rows(out)) >= seen


def test_killed_edf_recording_leaves_its_journal(tmp_path):
    pytest.importorskip("pyedflib")
    out = tmp_path / "rec.edf"
    journal = tmp_path / "rec.edf.journal.csv"
    proc = start("record", "--mock", "-o", str(out), *FAST, "-q")
    seen = wait_for_rows(journal, 200, proc)
    proc.kill()
    proc.communicate(timeout=60)
    assert not out.exists()
    assert len(data_rows(journal)) >= seen  # all up to the last flush, a CSV recording of its own


def test_dfu_with_a_progress_bar(tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(os.urandom(8 * 1024))
    r = vorna("dfu", "--mock", str(image), "--segment-size", "1024", "--segment-delay-ms", "0")
    assert r.returncode == 0, r.stderr
    assert "100.0%" in r.stdout and "8192/8192 bytes" in r.stdout
    assert "firmware update completed" in r.stdout


@pytest.mark.parametrize("command", [["lsl"], ["record", "-o", "rec.csv", "--lsl"]])
def test_lsl_outlets(tmp_path, command):
    try:
        import pylsl
        pylsl.local_clock()
    except Exception as e:
        pytest.skip(f"pylsl unavailable: {e}")
    r = subprocess.run([sys.executable, "-m", "vorna_sdk", *command, "--mock", "--seconds", "1", *FAST, "-q"],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert f"eeg (source_id vorna:{DEVICE}:eeg)" in r.stdout
    if "record" in command:
        assert len(data_rows(tmp_path / "rec.csv")) > 0


class ListSink:
    def __init__(self):
        self.blocks, self.marks = [], []

    def write(self, block):
        self.blocks.append(block)

    def mark(self, mark):
        self.marks.append(mark.text)


def test_session_annotates_loss_and_reconnection_and_orders_times():
    from vorna_sdk.cli import Session
    from vorna_sdk.signals import Block

    session = Session(DEVICE, ("eeg", "events"))
    sink = ListSink()
    session.sinks.append(sink)

    def eeg(seq, last_time):  # 4 samples spaced back from an arrival time, as without a fit
        return Block("eeg", [(float(seq),) * 6] * 4, [last_time - (3 - i) / 256 for i in range(4)], [None] * 4,
                     seq, 256)

    session.connection("ConnectionState.Connected")
    session.block(eeg(0, 100.0))
    session.block(eeg(1, 100.005))  # arrived early: its times would overlap the packet before
    session.block(eeg(4, 100.1))
    session.connection("ConnectionState.Disconnected")
    session.connection("ConnectionState.Connecting")
    session.connection("ConnectionState.Connected")
    assert sink.marks == ["lost 2 eeg packets", "disconnected", "reconnected"]
    times = [t for b in sink.blocks for t in b.host_times]
    assert all(b > a for a, b in zip(times, times[1:]))
    assert session.loss["eeg"].lost == 2
