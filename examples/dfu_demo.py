"""Firmware update over the air against the mock firmware-update handler.

Generates a firmware image, sends it to a mock headset (which checks the
digests as a real one does) and draws the progress reports as a text bar.
Run on its own, or call `firmware_update()` from another demo.
"""
import asyncio
import os
import sys
import tempfile

import vorna_sdk as v

DEVICE = "hci0/dev_AA_BB_CC_DD_EE_FF"
IMAGE_SIZE = 32 * 1024
BAR_WIDTH = 30


def progress_bar(progress):
    """Draws one report: a bar while uploading, a line for every other step."""
    stats = progress.stats
    if progress.state.is_uploading and stats.file_size:
        filled = min(BAR_WIDTH, int(stats.percentage() / 100 * BAR_WIDTH))
        bar = "#" * filled + "-" * (BAR_WIDTH - filled)
        sys.stdout.write(f"\r  [{bar}] {stats.percentage():5.1f}%  "
                         f"{stats.chunks_sent}/{stats.total_chunks} segments, "
                         f"{stats.speed_bps() / 1024:6.1f} KB/s")
        if progress.message.startswith("Upload complete"):
            sys.stdout.write("\n")
    else:
        sys.stdout.write(f"  {progress.state}: {progress.message}\n")
    sys.stdout.flush()


async def firmware_update():
    print("== firmware update (mock headset) ==")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "firmware.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(IMAGE_SIZE))
        v.setup_mock_dfu_transport()
        manager = v.DfuManager(DEVICE, v.DfuConfig(segment_size=1024, segment_delay_ms=0))
        try:
            await manager.start_dfu(path, progress_bar)
        except RuntimeError as error:  # "DFU failed: ..."
            print(f"  {error}")


if __name__ == "__main__":
    asyncio.run(firmware_update())
