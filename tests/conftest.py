import asyncio
import logging

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "long: runs for a minute of real time (deselect with -m 'not long')")


@pytest.fixture
def run():
    """Runs a coroutine to completion on a fresh event loop."""
    def _run(coro, timeout=30):
        return asyncio.run(asyncio.wait_for(coro, timeout))
    return _run


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None, logger=None):
        return [r.getMessage() for r in self.records
                if (level is None or r.levelno == level) and (logger is None or r.name == logger)]


@pytest.fixture
def logs():
    """Captures every record of the SDK's loggers (enabled down to DEBUG)."""
    root = logging.getLogger("vorna_sdk")
    handler = Records()
    root.addHandler(handler)
    old = root.level
    root.setLevel(logging.DEBUG)
    yield handler
    root.removeHandler(handler)
    root.setLevel(old)
