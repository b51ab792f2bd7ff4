"""A fake BlueZ for tests: owns org.bluez on a private bus and implements the
part of BlueZ's D-Bus API (doc/org.bluez.*.rst) that a BLE central uses.

Written with dbus-fast's low-level message API over a plain dict of objects, so
that the wire looks like BlueZ's: an ObjectManager at "/" emitting
InterfacesAdded/InterfacesRemoved from "/", PropertiesChanged on each object,
and BlueZ's path scheme (/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service000a/char000b).
(python-dbusmock's BlueZ template has no GATT objects and never sets
ServicesResolved, so it cannot play a headset.)

Behind the vendor service sits the simulated headset of headset.py. The
`Options` switches make it misbehave; `command()` is the control surface used
by bus.py's stdin protocol.
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import logging
from typing import Any

from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

from headset import SERIAL, Headset

log = logging.getLogger("fake_bluez")

BLUEZ = "org.bluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


def uuid16(short: int) -> str:
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


PRIMARY_SERVICE = "4de5a20c-0001-ae20-bf63-0242ac130002"
WRITE_CHAR = "4de5a20c-0002-ae20-bf63-0242ac130002"
NOTIFY_CHAR = "4de5a20c-0003-ae20-bf63-0242ac130002"
BATTERY_SERVICE = uuid16(0x180F)
BATTERY_LEVEL = uuid16(0x2A19)
DEVICE_INFO_SERVICE = uuid16(0x180A)
DEVICE_INFO = [  # manufacturer, model, serial, hardware, firmware
    (uuid16(0x2A29), "Vorna Labs"),
    (uuid16(0x2A24), "VH-1"),
    (uuid16(0x2A25), SERIAL),
    (uuid16(0x2A27), "1.0"),
    (uuid16(0x2A26), "0.1.5"),
]


@dataclasses.dataclass
class Options:
    adapters: int = 1  # 0: BlueZ runs without any adapter
    powered: bool = True
    no_notify_char: bool = False  # the vendor service lacks 4de5a20c-0003
    write_flags: str = "write-without-response,write"  # Flags of the write characteristic
    fail_writes: bool = False  # WriteValue answers org.bluez.Error.Failed
    split: bool = False  # notifications cut at odd boundaries
    garbage: bool = False  # junk bytes before every frame
    disconnect_after: int = 0  # drop the link in the middle of stream packet N+1
    disconnect_during_discovery: bool = False  # drop the link before ServicesResolved
    disconnect_on_write: bool = False  # drop the link instead of completing a write
    silent_connect: bool = False  # never answer Device1.Connect
    mtu: int = 247
    battery_interval: float = 0.0  # seconds between battery notifications; 0: only on command
    ota_corrupt: bool = False  # the headset stores a firmware image with one byte flipped


def set_option(options: Options, name: str, text: str) -> None:
    """Sets one switch from its text ("1"/"true"/"on" for flags); KeyError or ValueError when invalid."""
    kind = type(getattr(Options(), name)) if name in {f.name for f in dataclasses.fields(Options)} else None
    if kind is None:
        raise KeyError(f"no option {name}")
    value = text if kind is str else (text in ("1", "true", "on") if kind is bool else kind(text))
    setattr(options, name, value)


class _FullSocketWaits:
    """dbus-fast's asyncio writer drops the whole connection when a send would
    block (EAGAIN: the daemon has not read our earlier messages yet; see
    python-dbus-next#153). Bursts of notifications hit that, so a full socket
    reads as nothing written and the writer waits for writability instead."""

    def __init__(self, sock) -> None:
        self._sock = sock

    def send(self, data) -> int:
        try:
            return self._sock.send(data)
        except BlockingIOError:
            return 0

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sock, name)


def wait_on_full_socket(bus: MessageBus) -> None:
    writer = getattr(bus, "_writer", None)
    if writer is not None and hasattr(writer, "sock") and not isinstance(writer.sock, _FullSocketWaits):
        writer.sock = _FullSocketWaits(writer.sock)


class BluezError(Exception):
    def __init__(self, name: str, text: str) -> None:
        super().__init__(text)
        self.name = f"org.bluez.Error.{name}"
        self.text = text


@dataclasses.dataclass
class Advert:
    address: str
    name: str | None
    rssi: int | None
    uuids: list[str]
    manufacturer: dict[int, bytes] = dataclasses.field(default_factory=dict)


DEFAULT_ADVERTS = [
    Advert("AA:BB:CC:DD:EE:01", "Vorna H1", -48, [PRIMARY_SERVICE], {0xFFFF: b"\x01\x02"}),
    Advert("AA:BB:CC:DD:EE:02", None, None, [PRIMARY_SERVICE]),  # no name, no signal strength
    Advert("11:22:33:44:55:66", "Other Tag", -70, [uuid16(0x180D)]),
]


class Device:
    def __init__(self, fake: FakeBluez, adapter: str, advert: Advert) -> None:
        self.fake = fake
        self.advert = advert
        self.adapter = adapter
        self.path = f"{adapter}/dev_{advert.address.replace(':', '_')}"
        self.connected = False
        self.gatt: list[str] = []
        self.headset: Headset | None = None
        self.battery = 87
        self.writes: list[list[Any]] = []
        self.disconnect_calls = 0
        self.tasks: list[asyncio.Task] = []
        self.is_headset = PRIMARY_SERVICE in advert.uuids

    def properties(self) -> dict[str, Variant]:
        a = self.advert
        props = {
            "Address": Variant("s", a.address),
            "AddressType": Variant("s", "public"),
            "Alias": Variant("s", a.name or a.address.replace(":", "-")),
            "Paired": Variant("b", False),
            "Trusted": Variant("b", False),
            "Connected": Variant("b", False),
            "ServicesResolved": Variant("b", False),
            "UUIDs": Variant("as", list(a.uuids)),
            "Adapter": Variant("o", self.adapter),
        }
        if a.name is not None:
            props["Name"] = Variant("s", a.name)
        if a.rssi is not None:
            props["RSSI"] = Variant("n", a.rssi)
        if a.manufacturer:
            props["ManufacturerData"] = Variant("a{qv}", {k: Variant("ay", v) for k, v in a.manufacturer.items()})
        return props

    # --- link ---------------------------------------------------------------------------

    async def connect(self) -> None:
        await asyncio.sleep(0.01)
        self.connected = True
        self.fake.change(self.path, DEVICE, Connected=Variant("b", True))

    async def resolve(self) -> None:
        await asyncio.sleep(0.005)
        if not self.connected:
            return
        self.export_gatt()
        self.fake.change(self.path, DEVICE, ServicesResolved=Variant("b", True))

    def drop_link(self) -> None:
        if not self.connected:
            return
        self.connected = False
        if self.headset:
            self.headset.stop()
        for task in self.tasks:
            task.cancel()
        self.tasks.clear()
        # BlueZ drops the GATT objects of devices that are not bonded.
        for path in reversed(self.gatt):
            self.fake.remove(path)
        self.gatt.clear()
        self.fake.change(self.path, DEVICE, ServicesResolved=Variant("b", False))
        self.fake.change(self.path, DEVICE, Connected=Variant("b", False))

    # --- GATT ---------------------------------------------------------------------------

    def export_gatt(self) -> None:
        opts = self.fake.options
        services: list[tuple[int, str, list[tuple[str, list[str]]]]] = []
        if self.is_headset:
            primary = [(WRITE_CHAR, [f for f in opts.write_flags.split(",") if f])]
            if not opts.no_notify_char:
                primary.append((NOTIFY_CHAR, ["notify"]))
            services.append((0x000A, PRIMARY_SERVICE, primary))
        services.append((0x0010, BATTERY_SERVICE, [(BATTERY_LEVEL, ["read", "notify"])]))
        services.append((0x0014, DEVICE_INFO_SERVICE, [(uuid, ["read"]) for uuid, _ in DEVICE_INFO]))
        for handle, uuid, chars in services:
            service = f"{self.path}/service{handle:04x}"
            self.fake.add(service, {SERVICE: {
                "UUID": Variant("s", uuid),
                "Device": Variant("o", self.path),
                "Primary": Variant("b", True),
                "Includes": Variant("ao", []),
            }})
            self.gatt.append(service)
            for i, (char_uuid, flags) in enumerate(chars):
                path = f"{self.path}/service{handle:04x}/char{handle + 1 + 2 * i:04x}"
                props = {
                    "UUID": Variant("s", char_uuid),
                    "Service": Variant("o", service),
                    "Value": Variant("ay", b""),
                    "Flags": Variant("as", flags),
                    "MTU": Variant("q", opts.mtu),
                }
                if "notify" in flags:
                    props["Notifying"] = Variant("b", False)
                self.fake.add(path, {CHARACTERISTIC: props})
                self.gatt.append(path)
        self.headset = Headset(self.send_frame, corrupt_ota=lambda: opts.ota_corrupt) if self.is_headset else None

    def char_path(self, uuid: str) -> str | None:
        for path in self.gatt:
            props = self.fake.objects.get(path, {}).get(CHARACTERISTIC)
            if props and props["UUID"].value == uuid:
                return path
        return None

    def notifying(self, path: str | None) -> bool:
        props = self.fake.objects.get(path or "", {}).get(CHARACTERISTIC, {})
        return bool(props.get("Notifying", Variant("b", False)).value)

    def notify(self, uuid: str, value: bytes) -> bool:
        path = self.char_path(uuid)
        if not self.connected or not self.notifying(path):
            return False
        self.fake.change(path, CHARACTERISTIC, Value=Variant("ay", bytes(value)))
        return True

    def send_frame(self, frame: bytes) -> None:
        opts = self.fake.options
        if opts.disconnect_after and self.headset and self.headset.sent_packets > opts.disconnect_after:
            self.notify(NOTIFY_CHAR, frame[: len(frame) // 2])
            self.drop_link()
            return
        if opts.garbage:
            self.notify(NOTIFY_CHAR, b"\x00\xffZVK\x51\x02junk")
        for piece in self.pieces(frame):
            self.notify(NOTIFY_CHAR, piece)

    def pieces(self, frame: bytes) -> list[bytes]:
        if self.fake.options.split:
            sizes, out, i, k = (1, 7, 3, 13, 5, 61, 2), [], 0, 0
            while i < len(frame):
                out.append(frame[i : i + sizes[k % len(sizes)]])
                i += sizes[k % len(sizes)]
                k += 1
            return out
        step = max(self.fake.options.mtu - 3, 20)
        return [frame[i : i + step] for i in range(0, len(frame), step)]

    async def battery_loop(self) -> None:
        while self.fake.options.battery_interval > 0:
            await asyncio.sleep(self.fake.options.battery_interval)
            self.battery = max(0, self.battery - 1)
            self.notify(BATTERY_LEVEL, bytes([self.battery]))

    def read(self, uuid: str) -> bytes:
        if uuid == BATTERY_LEVEL:
            return bytes([self.battery])
        for info_uuid, text in DEVICE_INFO:
            if info_uuid == uuid:
                return text.encode()
        raise BluezError("NotPermitted", "Read not permitted")


class FakeBluez:
    def __init__(self, bus: MessageBus, options: Options | None = None, adverts: list[Advert] | None = None) -> None:
        self.bus = bus
        self.options = options or Options()
        self.adverts = adverts if adverts is not None else DEFAULT_ADVERTS
        self.objects: dict[str, dict[str, dict[str, Variant]]] = {}
        self.devices: dict[str, Device] = {}
        self.discovering: dict[str, bool] = {}
        self.filters: dict[str, list[str]] = {}
        self.published = False
        self.scan_tasks: dict[str, asyncio.Task] = {}
        wait_on_full_socket(bus)
        bus.add_message_handler(self.handle)

    # --- life cycle -------------------------------------------------------------------------

    async def start(self) -> None:
        self.build()
        # Callers may ask for the objects as soon as the name is ours.
        self.published = True
        await self.bus.request_name(BLUEZ)

    def build(self) -> None:
        self.objects.clear()
        self.devices.clear()
        for i in range(self.options.adapters):
            path = f"/org/bluez/hci{i}"
            self.discovering[path] = False
            self.filters[path] = []
            self.add(path, {ADAPTER: {
                "Address": Variant("s", f"00:1A:7D:DA:71:{i:02X}"),
                "Name": Variant("s", "fakehost"),
                "Alias": Variant("s", "fakehost"),
                "Powered": Variant("b", self.options.powered),
                "Discovering": Variant("b", False),
                "Discoverable": Variant("b", False),
                "Pairable": Variant("b", True),
                "UUIDs": Variant("as", []),
                "Roles": Variant("as", ["central", "peripheral"]),
            }})

    async def stop(self) -> None:
        """BlueZ going away: the name is released and calls to it fail."""
        for device in self.devices.values():
            device.connected = False
            if device.headset:
                device.headset.stop()
        for task in self.scan_tasks.values():
            task.cancel()
        self.scan_tasks.clear()
        self.published = False
        await self.bus.release_name(BLUEZ)

    async def restart(self) -> None:
        """BlueZ going away and coming back: the name is released and re-taken, all state is new."""
        await self.stop()
        await asyncio.sleep(0.1)
        await self.start()

    # --- the object tree on the wire -----------------------------------------------------------

    def signal(self, path: str, interface: str, member: str, signature: str, body: list) -> None:
        if self.published and self.bus.connected:
            self.bus.send(Message.new_signal(path, interface, member, signature, body))

    def add(self, path: str, interfaces: dict[str, dict[str, Variant]]) -> None:
        self.objects[path] = interfaces
        self.signal("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}", [path, interfaces])

    def remove(self, path: str) -> None:
        interfaces = self.objects.pop(path, None)
        if interfaces is not None:
            self.signal("/", OBJECT_MANAGER, "InterfacesRemoved", "oas", [path, list(interfaces)])

    def change(self, path: str, interface: str, **changes: Variant) -> None:
        self.objects[path][interface].update(changes)
        self.signal(path, PROPERTIES, "PropertiesChanged", "sa{sv}as", [interface, changes, []])

    # --- method calls ---------------------------------------------------------------------------

    def handle(self, msg: Message) -> Any:
        if msg.message_type != MessageType.METHOD_CALL or not self.published:
            return None
        try:
            result = self.dispatch(msg)
        except BluezError as e:
            return Message.new_error(msg, e.name, e.text)
        if result is True:  # answered later
            return True
        signature, body = result if result else ("", [])
        return Message.new_method_return(msg, signature, body)

    def dispatch(self, msg: Message) -> Any:
        path, interface, member = msg.path, msg.interface, msg.member
        if interface == OBJECT_MANAGER and member == "GetManagedObjects" and path == "/":
            return "a{oa{sa{sv}}}", [self.objects]
        obj = self.objects.get(path)
        if obj is None:
            return self.unknown(msg, "UnknownObject", f"Method {member} on unknown object {path}")
        if interface == PROPERTIES:
            return self.properties(msg, obj)
        if interface == ADAPTER and ADAPTER in obj:
            return self.adapter_call(msg, path)
        if interface == DEVICE and path in self.devices:
            return self.device_call(msg, self.devices[path])
        if interface == CHARACTERISTIC and CHARACTERISTIC in obj:
            return self.characteristic_call(msg, path, obj[CHARACTERISTIC])
        return self.unknown(msg, "UnknownMethod", f"Unknown method {interface}.{member}")

    def unknown(self, msg: Message, kind: str, text: str) -> bool:
        self.bus.send(Message.new_error(msg, f"org.freedesktop.DBus.Error.{kind}", text))
        return True

    def properties(self, msg: Message, obj: dict) -> Any:
        if msg.member == "GetAll":
            return "a{sv}", [obj.get(msg.body[0], {})]
        if msg.member == "Get":
            interface, name = msg.body
            if name not in obj.get(interface, {}):
                raise BluezError("InvalidArguments", f"No such property '{name}'")
            return "v", [obj[interface][name]]
        if msg.member == "Set":
            interface, name, value = msg.body
            if interface == ADAPTER and name == "Powered":
                self.set_powered(msg.path, bool(value.value))
                return None
            raise BluezError("NotSupported", f"Property '{name}' is read-only here")
        raise BluezError("NotSupported", msg.member)

    # --- Adapter1 -----------------------------------------------------------------------------

    def powered(self, adapter: str) -> bool:
        return bool(self.objects[adapter][ADAPTER]["Powered"].value)

    def set_powered(self, adapter: str, on: bool) -> None:
        if self.powered(adapter) == on:
            return
        if not on:
            for device in self.devices.values():
                if device.adapter == adapter:
                    device.drop_link()
            self.set_discovering(adapter, False)
        self.change(adapter, ADAPTER, Powered=Variant("b", on))

    def set_discovering(self, adapter: str, on: bool) -> None:
        if self.discovering.get(adapter) == on:
            return
        self.discovering[adapter] = on
        task = self.scan_tasks.pop(adapter, None)
        if task:
            task.cancel()
        if on:
            self.scan_tasks[adapter] = asyncio.get_running_loop().create_task(self.scan(adapter))
        self.change(adapter, ADAPTER, Discovering=Variant("b", on))

    def adapter_call(self, msg: Message, adapter: str) -> Any:
        member = msg.member
        if member == "SetDiscoveryFilter":
            uuids = msg.body[0].get("UUIDs")
            self.filters[adapter] = [u.lower() for u in uuids.value] if uuids else []
            return None
        if member == "StartDiscovery":
            if not self.powered(adapter):
                raise BluezError("NotReady", "Resource Not Ready")
            if self.discovering[adapter]:
                raise BluezError("InProgress", "Operation already in progress")
            self.set_discovering(adapter, True)
            return None
        if member == "StopDiscovery":
            if not self.powered(adapter):
                raise BluezError("NotReady", "Resource Not Ready")
            if not self.discovering[adapter]:
                raise BluezError("Failed", "No discovery started")
            self.set_discovering(adapter, False)
            return None
        if member == "RemoveDevice":
            device = self.devices.pop(msg.body[0], None)
            if device is None:
                raise BluezError("DoesNotExist", "Does Not Exist")
            device.drop_link()
            self.remove(device.path)
            return None
        raise BluezError("NotSupported", member)

    async def scan(self, adapter: str) -> None:
        """Announces matching advertisers, then keeps their RSSI moving while discovery runs."""
        await asyncio.sleep(0.02)
        wanted = self.filters[adapter]
        seen = [a for a in self.adverts if not wanted or set(wanted) & {u.lower() for u in a.uuids}]
        for advert in seen:
            device = Device(self, adapter, advert)
            if device.path in self.devices:
                if advert.rssi is not None:
                    self.change(device.path, DEVICE, RSSI=Variant("n", advert.rssi))
                continue
            self.devices[device.path] = device
            self.add(device.path, {DEVICE: device.properties()})
        tick = 0
        while True:
            await asyncio.sleep(0.5)
            tick += 1
            for advert in seen:
                path = f"{adapter}/dev_{advert.address.replace(':', '_')}"
                if advert.rssi is not None and path in self.objects:
                    self.change(path, DEVICE, RSSI=Variant("n", advert.rssi - tick % 3))

    # --- Device1 ------------------------------------------------------------------------------

    def device_call(self, msg: Message, device: Device) -> Any:
        if msg.member == "Connect":
            if not self.powered(device.adapter):
                raise BluezError("NotReady", "Resource Not Ready")
            if device.connected:
                raise BluezError("AlreadyConnected", "Already Connected")
            if not self.options.silent_connect:
                asyncio.get_running_loop().create_task(self.connect(msg, device))
            return True
        if msg.member == "Disconnect":
            device.disconnect_calls += 1
            device.drop_link()
            return None
        raise BluezError("NotSupported", msg.member)

    async def connect(self, msg: Message, device: Device) -> None:
        await device.connect()
        self.bus.send(Message.new_method_return(msg))
        if self.options.disconnect_during_discovery:
            await asyncio.sleep(0.02)
            device.drop_link()
            return
        await device.resolve()

    # --- GattCharacteristic1 ----------------------------------------------------------------------

    def characteristic_call(self, msg: Message, path: str, props: dict[str, Variant]) -> Any:
        device = self.devices[path.rsplit("/", 2)[0]]
        uuid, flags = props["UUID"].value, props["Flags"].value
        if not device.connected:
            raise BluezError("Failed", "Not connected")
        member = msg.member
        if member == "ReadValue":
            if "read" not in flags:
                raise BluezError("NotPermitted", "Read not permitted")
            value = device.read(uuid)
            # BlueZ caches what it read in Value and says so before answering.
            self.change(path, CHARACTERISTIC, Value=Variant("ay", value))
            return "ay", [value]
        if member == "WriteValue":
            return self.write(device, uuid, flags, msg.body[0], msg.body[1])
        if member in ("StartNotify", "StopNotify"):
            if "notify" not in flags and "indicate" not in flags:
                raise BluezError("NotSupported", "Operation is not supported")
            on = member == "StartNotify"
            if props["Notifying"].value != on:
                self.change(path, CHARACTERISTIC, Notifying=Variant("b", on))
            if on and uuid == BATTERY_LEVEL and self.options.battery_interval > 0:
                device.tasks.append(asyncio.get_running_loop().create_task(device.battery_loop()))
            return None
        raise BluezError("NotSupported", member)

    def write(self, device: Device, uuid: str, flags: list[str], value: bytes, options: dict) -> Any:
        kind = options["type"].value if "type" in options else "request"
        needed = "write-without-response" if kind == "command" else "write"
        if needed not in flags:
            raise BluezError("NotSupported", "Operation is not supported")
        if self.options.fail_writes:
            raise BluezError("Failed", "Operation failed with ATT error: 0x0e")
        if self.options.disconnect_on_write:
            device.drop_link()
            raise BluezError("Failed", "Not connected")
        device.writes.append([kind, len(value)])
        if uuid == WRITE_CHAR and device.headset:
            device.headset.on_write(bytes(value))
        return None

    # --- control ----------------------------------------------------------------------------------

    def device_by_address(self, address: str) -> Device:
        for device in self.devices.values():
            if device.advert.address.lower() == address.lower():
                return device
        raise KeyError(f"no device {address}")

    async def command(self, line: str) -> str:
        """One control line -> one answer line ("ok", "ok <json>" or "error <text>")."""
        words = line.split()
        if not words:
            return "error empty command"
        cmd, args = words[0], words[1:]
        try:
            if cmd == "power":  # power hci0 on|off
                self.set_powered(f"/org/bluez/{args[0]}", args[1] == "on")
            elif cmd == "set":  # set <option> <value>
                set_option(self.options, args[0], args[1])
            elif cmd == "disconnect":  # the peripheral drops the link
                self.device_by_address(args[0]).drop_link()
            elif cmd == "battery":  # battery <address> <level>|empty
                device = self.device_by_address(args[0])
                if args[1] == "empty":  # a notification without a value
                    return "ok " + json.dumps(device.notify(BATTERY_LEVEL, b""))
                device.battery = int(args[1])
                return "ok " + json.dumps(device.notify(BATTERY_LEVEL, bytes([device.battery])))
            elif cmd == "notify":  # notify <address> <hex>: raw bytes on the notify characteristic
                return "ok " + json.dumps(self.device_by_address(args[0]).notify(NOTIFY_CHAR, bytes.fromhex(args[1])))
            elif cmd == "stream":  # stream <address> <count>: EEG packets back to back
                device = self.device_by_address(args[0])
                if not device.headset:
                    return "error not connected"
                for seq in range(int(args[1])):
                    device.headset.packet(device.headset.eeg(seq))
            elif cmd == "stats":
                device = self.device_by_address(args[0])
                return "ok " + json.dumps({
                    "writes": device.writes,
                    "requests": device.headset.requests if device.headset else [],
                    "disconnect_calls": device.disconnect_calls,
                    "connected": device.connected,
                    "ota": device.headset.ota if device.headset else None,
                })
            elif cmd == "restart":
                await self.restart()
            elif cmd == "stop":  # BlueZ leaves the bus until "start"
                await self.stop()
            elif cmd == "start":
                await self.start()
            else:
                return f"error unknown command {cmd}"
        except (IndexError, KeyError, ValueError) as e:
            return f"error {e}"
        return "ok"
