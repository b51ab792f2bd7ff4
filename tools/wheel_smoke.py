"""Checks an installed vorna_sdk wheel: it imports, works against the mock
headset, loads its shared libraries from the wheel rather than from the
system, is stripped and small, and carries its metadata."""
import asyncio
import importlib.metadata
import os
import subprocess
import sys

import vorna_sdk as v

MAX_MODULE_BYTES = 5 * 1024 * 1024
# What auditwheel's manylinux policies let a wheel take from the system.
SYSTEM_LIBRARIES = ("linux-vdso", "ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so",
                    "libpthread.so", "libdl.so", "librt.so", "libz.so")


passed = 0


def check(condition: bool, what: str) -> None:
    global passed
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        print(f"wheel: {passed} passed, 1 failed")
        sys.exit(1)
    passed += 1


async def talk_to_the_mock() -> None:
    v.setup_mock_transport()
    check(await v.get_device_info("dev") == {"serial_number": "SN123456789"}, "a command against the mock")
    got = []
    v.set_eeg_data_callback(lambda device_id, eeg: got.append(eeg))
    v.VornaDevice.receive_data("dev", v.create_mock_eeg_data(0, 250))
    for _ in range(100):
        if got:
            break
        await asyncio.sleep(0.01)
    check(len(got) == 1 and len(got[0].eeg_voltages) > 0, "an EEG frame parsed and delivered")


def main() -> None:
    native = v._native.__file__
    site = os.path.dirname(os.path.dirname(native))
    check(native.startswith(sys.prefix) and sys.prefix != sys.base_prefix, f"imported from {native}")
    size = os.path.getsize(native)
    check(size < MAX_MODULE_BYTES, f"native module is {size / 1e6:.1f} MB")
    check(b".debug_info" not in open(native, "rb").read(), "native module is stripped")

    ldd = subprocess.run(["ldd", native], capture_output=True, text=True, check=True).stdout
    for line in ldd.splitlines():
        name, _, where = line.strip().partition(" => ")
        name = os.path.basename(name.split(" (")[0])
        path = where.split(" (")[0]
        if name.startswith(SYSTEM_LIBRARIES):
            check("not found" not in line, f"{name} from the system")
        else:
            check(path.startswith(site), f"{name} from the wheel")

    asyncio.run(talk_to_the_mock())

    meta = importlib.metadata.metadata("vorna_sdk")
    check(meta["Version"] == v.__version__, f"version {meta['Version']}")
    check(meta["License-Expression"] == "MIT", "licence")
    check(meta["Description-Content-Type"] == "text/markdown" and "# vorna_sdk" in (meta.get_payload() or ""),
          "README as the description")
    check(bool(meta.get_all("Project-URL")) and bool(meta.get_all("Classifier")), "URLs and classifiers")
    check(os.path.exists(os.path.join(site, "vorna_sdk", "py.typed")), "py.typed")
    print(f"wheel: {passed} passed, 0 failed")


if __name__ == "__main__":
    main()
