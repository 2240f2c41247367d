"""Fixtures of the package's tests: the simulator build loaded once, a fresh virtual logger
for each test, and small helpers to wait for what the library's threads do."""
import os
import time

import pytest

import quorix_kelpo
from quorix_kelpo import sim

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if not os.environ.get(quorix_kelpo.ENVIRONMENT_VARIABLE):
    os.environ[quorix_kelpo.ENVIRONMENT_VARIABLE] = os.path.join(REPO, "build", "default", "sim",
                                                                 "libQUORIX_KELPO_sim.so")
SIM_LIBRARY = os.environ[quorix_kelpo.ENVIRONMENT_VARIABLE]
REAL_LIBRARY = os.path.join(os.path.dirname(os.path.dirname(SIM_LIBRARY)), "libQUORIX_KELPO.so")

quorix_kelpo.load(simulated=True)

SERIAL = 0x00000001


@pytest.fixture
def plugged():
    """An empty simulator with one logger plugged in (0x0C41, serial 00000001, ports wired,
    no background traffic); its simulator id."""
    sim.reset()
    return sim.plug(0x0C41, SERIAL)


@pytest.fixture
def logger(plugged):
    with quorix_kelpo.open() as opened:
        yield opened


def eventually(condition, timeout=5.0, what="the condition"):
    """Waits until condition() returns something true; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come true within {timeout} s")
        time.sleep(0.01)


def drain_reports(device_id):
    while sim.take_received(device_id) is not None:
        pass


def same_frame(got, sent):
    """Whether two can.Messages carry the same frame (time and channel aside)."""
    return (got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.dlc, bytes(got.data)) == (
        sent.arbitration_id, sent.is_extended_id, sent.is_remote_frame, sent.dlc, bytes(sent.data))


def pytest_terminal_summary(terminalreporter, config):
    """Where the browser tests of kelpo-view saved their screenshots."""
    saved = getattr(config, "view_screenshots", None)
    if saved:
        terminalreporter.write_line(f"kelpo-view screenshots: {', '.join(saved)}")
