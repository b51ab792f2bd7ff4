"""A private system bus with the fake BlueZ on it, for tests and demos.

As a program: starts a dbus-daemon whose policy lets anyone own any name and
send anywhere (the stock system policy does not), starts the fake BlueZ on it,
prints "DBUS_SYSTEM_BUS_ADDRESS=<address>", then "ready" once org.bluez has
its owner. Then it answers control lines from stdin, one line each (see
FakeBluez.command, plus "kill-bus" and "quit"). End of input stops everything.

    python3 tests/peers/bus.py [--no-bluez] [--set option=value ...]

From Python, `with FakeBluezProcess("no_notify_char=1") as peer:` runs it and
points DBUS_SYSTEM_BUS_ADDRESS of the calling process at the private bus.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of our own in a temporary directory."""

    def __init__(self, quiet: bool = True) -> None:
        self.dir = tempfile.mkdtemp(prefix="vorna-bus-")
        config = pathlib.Path(self.dir, "bus.conf")
        config.write_text(CONFIG.format(socket=pathlib.Path(self.dir, "socket")))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            stderr=subprocess.DEVNULL if quiet else None,
        )
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


async def serve(args: argparse.Namespace) -> None:
    from dbus_fast.aio import MessageBus

    from fake_bluez import FakeBluez, Options, set_option

    options = Options()
    for item in args.set:
        name, _, value = item.partition("=")
        set_option(options, name, value)
    bus = PrivateBus(quiet=not args.verbose)
    try:
        print(f"DBUS_SYSTEM_BUS_ADDRESS={bus.address}", flush=True)
        fake = None
        if not args.no_bluez:
            connection = await MessageBus(bus_address=bus.address).connect()
            fake = FakeBluez(connection, options)
            await fake.start()  # returns once org.bluez is ours
        print("ready", flush=True)

        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while line := (await reader.readline()).decode():
            line = line.strip()
            if line == "quit":
                print("ok", flush=True)
                break
            if line == "kill-bus":
                bus.stop()
                reply = "ok"
            elif fake is None:
                reply = "error no fake BlueZ on this bus"
            else:
                reply = await fake.command(line)
            print(reply, flush=True)
    finally:
        bus.stop()


class FakeBluezProcess:
    """Runs this program for a Python test; `command` sends one control line."""

    def __init__(self, *options: str, bluez: bool = True) -> None:
        argv = [sys.executable, str(pathlib.Path(__file__).resolve())]
        for option in options:
            argv += ["--set", option]
        if not bluez:
            argv.append("--no-bluez")
        self.argv = argv
        self.saved = None

    def __enter__(self) -> "FakeBluezProcess":
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().strip()
        if not first.startswith("DBUS_SYSTEM_BUS_ADDRESS=") or self.process.stdout.readline().strip() != "ready":
            self.__exit__()
            raise RuntimeError(f"fake BlueZ did not start: {first!r}")
        self.address = first.partition("=")[2]
        self.saved = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return self

    def command(self, line: str) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(f"{line!r}: {reply}")
        return reply[3:]

    def __exit__(self, *exc) -> None:
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.saved is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.saved


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-bluez", action="store_true", help="a bus without org.bluez")
    parser.add_argument("--set", action="append", default=[], metavar="OPTION=VALUE", help="fake_bluez.Options")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING, stream=sys.stderr)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
