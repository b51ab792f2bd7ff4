"""`vorna`: list, inspect, stream, record and update Vorna headsets from a terminal.

Every command takes --mock to run against the SDK's mock headset (or
--mock FILE to replay a CSV recording), --verbose to show the SDK's log, and
--help. Errors print one line on stderr and exit with a non-zero code; Ctrl-C
stops a command cleanly and keeps what was recorded.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import signal as signals_
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .signals import ALL_SIGNALS, LossCounter, Mark, Monotone, eeg_block, imu_block, ppg_block, score_block

MOCK_DEVICE = "hci0/dev_AA_BB_CC_DD_EE_FF"
COMMAND_TIMEOUT_S = 10.0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """An error reported as one line on stderr."""


def _sdk():
    import vorna_sdk
    return vorna_sdk


# ---- the session: SDK callbacks into blocks and marks, fanned out to sinks --------------

class Session:
    """Hooks one headset's callbacks and hands blocks and marks to the sinks.
    Callbacks run on SDK threads; sinks lock for themselves."""

    def __init__(self, device_id: str, signals: tuple[str, ...]) -> None:
        self.device_id = device_id
        self.signals = signals
        self.sinks: list[Any] = []  # recorders and outlets: write(block), mark(mark), close()
        self.lock = threading.Lock()
        self.loss: dict[str, LossCounter] = {}
        self.order: dict[str, Monotone] = {}
        self.samples: dict[str, int] = {}
        self.battery: int | None = None
        self.scores: dict[str, float] = {}
        self.events = 0
        self._was_connected = False

    def hook(self) -> None:
        v = _sdk()
        mine = self._mine
        if "eeg" in self.signals or "scores" in self.signals:
            v.set_eeg_data_callback(mine(lambda r: self.block(eeg_block(r))))
        if "imu" in self.signals:
            v.set_imu_data_callback(mine(lambda r: self.block(imu_block(r))))
        if "ppg" in self.signals:
            v.set_ppg_data_callback(mine(lambda r: self.block(ppg_block(r))))
        if "events" in self.signals:
            v.set_device_event_callback(mine(self.event))
        v.set_battery_level_callback(mine(self._battery))
        v.set_connection_state_callback(mine(lambda state: self.connection(str(state))))
        if "scores" in self.signals:
            v.algo_initialize()
            v.set_attention_callback(mine(lambda a: self.score(attention=a)))
            v.set_meditation_callback(mine(lambda a, r: self.score(awareness=a, relaxation=r)))
            v.set_stress_callback(mine(lambda x: self.score(stress=x)))
            v.set_emotion_callback(mine(lambda x: self.score(emotion=x)))

    def _mine(self, fn: Callable[..., None]) -> Callable[..., None]:
        """A callback that takes this headset's calls (device id first) to `fn`,
        and logs what a sink raises rather than stopping the stream."""
        def callback(device_id: str, *args: Any) -> None:
            if device_id != self.device_id:
                return
            try:
                fn(*args)
            except Exception:
                logging.getLogger("vorna_sdk.cli").exception("a recorder or outlet failed")
        return callback

    def block(self, block) -> None:
        if block.signal not in self.signals:
            return
        with self.lock:
            self.order.setdefault(block.signal, Monotone())(block)
            if block.seq is not None:
                missing = self.loss.setdefault(block.signal, LossCounter()).update(block.seq)
            else:
                missing = 0
            self.samples[block.signal] = self.samples.get(block.signal, 0) + len(block.rows)
        if missing:
            start = block.host_times[0] if block.host_times else time.time()
            self.mark(Mark(start, f"lost {missing} {block.signal} packets"))
        for sink in self.sinks:
            sink.write(block)

    def mark(self, mark: Mark) -> None:
        for sink in self.sinks:
            sink.mark(mark)

    def event(self, timestamp: int, kind: int) -> None:
        with self.lock:
            self.events += 1
        self.mark(Mark(time.time(), f"device event {kind} (headset time {timestamp} ms)"))

    def score(self, **scores: float) -> None:
        with self.lock:
            self.scores.update(scores)
        self.block(score_block(**scores))

    def _battery(self, level: int) -> None:
        with self.lock:
            self.battery = level

    def connection(self, state: str) -> None:
        name = state.rsplit(".", 1)[-1]
        if name == "Connected":
            if self._was_connected:
                self.mark(Mark(time.time(), "reconnected"))
            self._was_connected = True
        elif name == "Disconnected" and self._was_connected:
            self.mark(Mark(time.time(), "disconnected"))

    def status_line(self, elapsed: float, previous: dict[str, int]) -> str:
        with self.lock:
            parts = []
            for name in ("eeg", "imu", "ppg"):
                counter = self.loss.get(name)
                if counter is None:
                    continue
                rate = (counter.packets - previous.get(name, 0)) / max(elapsed, 1e-9)
                previous[name] = counter.packets
                parts.append(f"{name} {rate:5.1f} pkt/s lost {counter.lost}")
            parts.append(f"battery {self.battery}%" if self.battery is not None else "battery ?")
            if self.scores:
                parts.append(" ".join(f"{k} {v:.0f}" for k, v in sorted(self.scores.items())))
        return " | ".join(parts)

    def summary(self) -> str:
        with self.lock:
            items = [f"{name}: {self.samples.get(name, 0)} samples" +
                     (f", {c.packets} packets, {c.lost} lost" if (c := self.loss.get(name)) else "")
                     for name in self.signals if name not in ("events",)]
            items.append(f"events: {self.events}")
        return "; ".join(items)


# ---- sources: the mock headset, a replayed recording, or a headset over BLE -------------

class Source:
    """Connects to the headset the command names and makes it stream."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.device_id = args.device or MOCK_DEVICE
        self._replay: asyncio.Task[None] | None = None
        self._native_mock = False

    async def open(self, session: Session | None, stream: bool) -> None:
        v = _sdk()
        mock = self.args.mock
        if mock is None:
            if not self.args.device:
                raise CliError("a device id is needed (find one with: vorna scan)")
            await _call(v.initialize_central_adapter(), "initialising the Bluetooth adapter")
            await self._connect(v)
        elif mock == "":
            if stream:
                v.start_mock_headset(self.device_id, speed=self.args.speed)
                self._native_mock = True
            else:
                v.setup_mock_transport()
        if session is not None:
            session.hook()
        if not stream:
            return
        if mock:
            assert session is not None
            self._replay = asyncio.ensure_future(self._replay_file(session, Path(mock)))
            return
        await self._sensors_on(v)

    async def _connect(self, v) -> None:
        future = v.connect_ble(self.device_id, reconnect=getattr(self.args, "reconnect", False))
        await _call(future, f"connecting to {self.device_id}", timeout=30)

    async def _sensors_on(self, v) -> None:
        dev = self.device_id
        wanted = self.args.signals
        if "eeg" in wanted or "scores" in wanted:
            await _command(v.set_eeg_config(dev, True, None), "switching EEG on")
        if "imu" in wanted:
            await _command(v.set_imu_config(dev, True, True, v.ImuSr.ImuSampleRate100hz.int_value),
                           "switching the IMU on")
        if "ppg" in wanted:
            await _command(v.set_ppg_config(dev, 0x0F, 4), "switching PPG on")

    async def _replay_file(self, session: Session, path: Path) -> None:
        from .recording import iter_recording
        _, items = await asyncio.to_thread(iter_recording, path)  # rows are read as replayed
        start, first, speed = time.time(), None, self.args.speed
        for item in items:
            t = item.host_time if isinstance(item, Mark) else item.host_times[0]
            first = t if first is None else first
            now = start + (t - first) / speed
            delay = now - time.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if isinstance(item, Mark):
                session.mark(Mark(now, item.text, item.duration))
            else:
                item.host_times = [now]
                session.block(item)

    async def close(self) -> None:
        v = _sdk()
        if self._replay is not None:
            self._replay.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._replay
        if self._native_mock:
            v.stop_mock_headset(self.device_id)
        if self.args.mock is None and self.args.device:
            with contextlib.suppress(Exception):
                await asyncio.wait_for(v.disconnect_ble(self.device_id), 5)

    @property
    def replay_done(self) -> bool:
        return self._replay is not None and self._replay.done()


async def _call(future, what: str, timeout: float = COMMAND_TIMEOUT_S):
    try:
        return await asyncio.wait_for(future, timeout)
    except asyncio.TimeoutError:
        raise CliError(f"{what}: no answer within {timeout:g} s") from None
    except RuntimeError as e:
        raise CliError(f"{what}: {e}") from None


async def _command(future, what: str):
    result = await _call(future, what)
    if result is None or result is False:
        raise CliError(f"{what}: the headset did not answer")
    return result


class Stopper:
    """Ends a command at Ctrl-C (SIGINT), SIGTERM, or after `seconds`."""

    def __init__(self, seconds: float | None) -> None:
        self.event = asyncio.Event()
        self.interrupted = False
        self.seconds = seconds
        loop = asyncio.get_running_loop()
        for sig in (signals_.SIGINT, signals_.SIGTERM):
            loop.add_signal_handler(sig, self._stop)

    def _stop(self) -> None:
        self.interrupted = True
        self.event.set()

    async def wait(self, tick: float | None = None, until=None) -> bool:
        """Waits one tick (or to the end); True once the command should end."""
        deadline = None if self.seconds is None else self._start + self.seconds
        timeout = tick
        if deadline is not None:
            left = deadline - time.monotonic()
            timeout = left if timeout is None else min(timeout, left)
        if timeout is not None and timeout <= 0:
            return True
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self.event.wait(), timeout)
        if until is not None and until():
            return True
        return self.event.is_set() or (deadline is not None and time.monotonic() >= deadline)

    def start(self) -> None:
        self._start = time.monotonic()


# ---- commands ---------------------------------------------------------------------------

async def cmd_scan(args) -> int:
    if args.mock is not None:
        print(f"{MOCK_DEVICE}  KV7R-3A5F8  rssi -48  (mock)")
        return 0
    v = _sdk()
    found: dict[str, Any] = {}
    v.set_device_discovered_callback(lambda r: found.setdefault(r.id, r))
    await _call(v.initialize_central_adapter(), "initialising the Bluetooth adapter")
    await _call(v.start_scan_with_uuids([v.VORNA_SERVICE_UUID]), "starting the scan")
    stopper = Stopper(args.seconds)
    stopper.start()
    while not await stopper.wait(1.0):
        pass
    with contextlib.suppress(Exception):
        await asyncio.wait_for(v.stop_scan(), 5)
    for r in list(found.values()):
        print(f"{r.id}  {r.name}  rssi {r.rssi}")
    if not found:
        print("no headset found", file=sys.stderr)
    return 0


async def cmd_info(args) -> int:
    v = _sdk()
    source = Source(args)
    await source.open(None, stream=False)
    try:
        dev = source.device_id
        queries = [("device info", v.get_device_info), ("software version", v.get_software_version),
                   ("runtime info", v.get_runtime_info), ("sensor config", v.get_sensor_config),
                   ("headset status", v.get_headset_status)]
        print(f"device            : {dev}")
        answered = 0
        for what, query in queries:
            result = await _call(query(dev), what)
            answered += result is not None
            print(f"{what:18}: {'no answer' if result is None else result}")
        if not answered:
            raise CliError(f"{dev}: the headset answered no query")
    finally:
        await source.close()
    return 0


async def _streaming(args, sinks_for, show_status: bool) -> int:
    """Connects, streams into the sinks until the end, then closes everything."""
    source = Source(args)
    session = Session(source.device_id, tuple(args.signals))
    sinks = sinks_for(source.device_id)
    session.sinks.extend(sinks)
    stopper = Stopper(args.seconds)
    try:
        await source.open(session, stream=True)
        stopper.start()
        previous: dict[str, int] = {}
        last = time.monotonic()
        while not await stopper.wait(1.0, until=lambda: source.replay_done):
            if show_status:
                now = time.monotonic()
                line = session.status_line(now - last, previous)
                last = now
                if sys.stdout.isatty():
                    sys.stdout.write(f"\r{line}\033[K")
                else:
                    sys.stdout.write(f"{line}\n")
                sys.stdout.flush()
    finally:
        await source.close()
        session.sinks.clear()
        errors = []
        for sink in sinks:
            try:
                sink.close()
            except Exception as e:
                errors.append(e)
        if show_status and sys.stdout.isatty():
            sys.stdout.write("\n")
        print(session.summary())
        if errors and sys.exc_info()[0] is None:  # never hide the error that ended the command
            raise CliError(str(errors[0]))
    return 0


async def cmd_stream(args) -> int:
    return await _streaming(args, lambda dev: [], show_status=True)


async def cmd_record(args) -> int:
    from .recording import RecordingError, open_recording
    v = _sdk()

    def sinks(dev):
        outlets = _lsl_outlets(args, dev) if args.lsl else []  # before the file: an LSL error leaves none
        try:
            return [open_recording(args.output, device=dev, sdk_version=v.__version__,
                                   signals=tuple(args.signals)), *outlets]
        except RecordingError as e:
            for outlet in outlets:
                outlet.close()
            raise CliError(str(e)) from None
    code = await _streaming(args, sinks, show_status=not args.quiet)
    print(f"recorded to {args.output}")
    return code


def _lsl_outlets(args, dev) -> list[Any]:
    from .lsl import LslError, LslOutlets, source_id
    try:
        outlets = LslOutlets(dev, signals=tuple(args.signals), sdk_version=_sdk().__version__)
    except LslError as e:
        raise CliError(str(e)) from None
    print("LSL outlets: " + ", ".join(f"{name} (source_id {source_id(dev, name)})"
                                      for name in outlets.outlets), flush=True)
    return [outlets]


async def cmd_lsl(args) -> int:
    return await _streaming(args, lambda dev: _lsl_outlets(args, dev), show_status=not args.quiet)


async def cmd_dfu(args) -> int:
    v = _sdk()
    image = Path(args.image)
    try:
        size = image.stat().st_size
    except OSError as e:
        raise CliError(f"cannot read the firmware image {args.image}: {e.strerror}") from None
    if size == 0:
        raise CliError(f"the firmware image {args.image} is empty")
    source = Source(args)
    if args.mock is not None:
        v.setup_mock_dfu_transport()
    else:
        await source.open(None, stream=False)
    width = 30

    def progress(p) -> None:
        stats = p.stats
        if p.state.is_uploading and stats.file_size:
            filled = min(width, int(stats.percentage() / 100 * width))
            sys.stdout.write(f"\r[{'#' * filled}{'-' * (width - filled)}] {stats.percentage():5.1f}%  "
                             f"{stats.uploaded_bytes}/{stats.file_size} bytes  {stats.speed_bps() / 1024:7.1f} KB/s")
        else:
            sys.stdout.write(f"\n{p.message}" if p.message else "")
        sys.stdout.flush()

    manager = v.DfuManager(source.device_id, v.DfuConfig(segment_size=args.segment_size,
                                                         segment_delay_ms=args.segment_delay_ms))
    stopper = Stopper(None)
    task = asyncio.ensure_future(manager.start_dfu(str(image), progress))
    waiter = asyncio.ensure_future(stopper.event.wait())
    try:
        await asyncio.wait([task, waiter], return_when=asyncio.FIRST_COMPLETED)
        if not task.done():
            manager.abort_dfu()
            task.cancel()
            with contextlib.suppress(BaseException):
                await task
            raise CliError("firmware update interrupted")
        try:
            task.result()
        except RuntimeError as e:
            raise CliError(str(e)) from None
    finally:
        waiter.cancel()
        sys.stdout.write("\n")
        if args.mock is None:
            await source.close()
    print("firmware update completed")
    return 0


async def cmd_demo(args) -> int:
    args.mock = "" if args.mock is None else args.mock
    print("== info (mock headset) ==")
    args.device = args.device or MOCK_DEVICE
    await cmd_info(args)
    print("== stream (mock headset) ==")
    return await cmd_stream(args)


# ---- argument parsing and main ---------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the whole usage
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _signal_list(text: str) -> list[str]:
    names = [s.strip() for s in text.split(",") if s.strip()]
    unknown = [s for s in names if s not in ALL_SIGNALS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"unknown signal {', '.join(unknown) or '(none)'}: "
                                         f"choose from {','.join(ALL_SIGNALS)}")
    return names


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    common = _Parser(add_help=False)
    common.add_argument("--mock", nargs="?", const="", default=None, metavar="FILE",
                        help="use the SDK's mock headset, or replay the CSV recording FILE (.csv)")
    common.add_argument("--speed", type=_positive, default=1.0,
                        help="mock headset or replay speed factor (default 1)")
    common.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the SDK's log (twice for debug lines)")
    device = _Parser(add_help=False)
    device.add_argument("device", nargs="?", metavar="DEVICE", help="the headset's device id (see: vorna scan)")
    streaming = _Parser(add_help=False)
    streaming.add_argument("--seconds", type=_positive, default=None, help="stop after this many seconds")
    streaming.add_argument("--signals", type=_signal_list, default=list(ALL_SIGNALS),
                           help=f"comma-separated signals (default {','.join(ALL_SIGNALS)})")
    streaming.add_argument("--no-reconnect", dest="reconnect", action="store_false",
                           help="do not reconnect after the link drops")
    streaming.add_argument("-q", "--quiet", action="store_true", help="no status lines")

    parser = _Parser(prog="vorna", description="List, inspect, stream, record and update Vorna headsets.")
    from . import __version__
    parser.add_argument("--version", action="version", version=f"vorna_sdk {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    p = sub.add_parser("scan", parents=[common], help="list headsets nearby")
    p.add_argument("--seconds", type=_positive, default=5.0, help="scan for this long (default 5)")
    sub.add_parser("info", parents=[common, device], help="show a headset's information")
    sub.add_parser("stream", parents=[common, device, streaming],
                   help="live view: packet rates, loss, battery, scores")
    p = sub.add_parser("record", parents=[common, device, streaming],
                       help="record to a .csv, .edf or .bdf file")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="the file (.csv, .edf or .bdf)")
    p.add_argument("--lsl", action="store_true", help="also stream to Lab Streaming Layer outlets")
    sub.add_parser("lsl", parents=[common, device, streaming], help="stream to Lab Streaming Layer outlets")
    p = sub.add_parser("dfu", parents=[common, device], help="update a headset's firmware")
    p.add_argument("image", metavar="IMAGE", help="the firmware image")
    p.add_argument("--segment-size", type=int, default=512, help="bytes per segment (default 512)")
    p.add_argument("--segment-delay-ms", type=int, default=50, help="pause between segments (default 50)")
    p = sub.add_parser("demo", parents=[common, device, streaming], help="a tour against the mock headset")
    p.set_defaults(seconds=5.0)
    return parser


COMMANDS = {"scan": cmd_scan, "info": cmd_info, "stream": cmd_stream, "record": cmd_record,
            "lsl": cmd_lsl, "dfu": cmd_dfu, "demo": cmd_demo}


def _mock_arguments(argv: list[str]) -> list[str]:
    """`--mock` takes a value only when it names a CSV recording: in
    `vorna dfu --mock fw.bin` or `vorna info --mock DEVICE` the word after it
    is the command's own argument."""
    out = list(argv)
    for i, word in enumerate(out):
        if word == "--mock":
            following = out[i + 1] if i + 1 < len(out) else "-"
            if following.startswith("-") or not following.lower().endswith(".csv"):
                out[i] = "--mock="
    return out


def _configure_logging(verbose: int) -> None:
    # before the SDK's first call: each SDK logger reads its level once
    # without --verbose the SDK stays quiet: a failure is reported once, by the command
    level = logging.DEBUG if verbose > 1 else logging.INFO if verbose else logging.CRITICAL + 1
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(levelname)s %(name)s: %(message)s",
                        stream=sys.stderr)
    logging.getLogger("vorna_sdk").setLevel(level)


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(_mock_arguments(sys.argv[1:] if argv is None else argv))
    _configure_logging(args.verbose)
    if getattr(args, "device", None) is None and args.mock is not None:
        args.device = MOCK_DEVICE
    if args.mock and not Path(args.mock).is_file():
        print(f"vorna {args.command}: error: no recording to replay at {args.mock}", file=sys.stderr)
        return EXIT_ERROR
    try:
        return asyncio.run(COMMANDS[args.command](args))
    except CliError as e:
        print(f"vorna {args.command}: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print(f"vorna {args.command}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def console_main() -> None:
    sys.exit(main())
