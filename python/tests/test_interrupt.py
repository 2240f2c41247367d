"""Ctrl-C during the package's blocking waits: a child process blocks in one with nothing
to receive, gets SIGINT, and must end the wait with KeyboardInterrupt at once, having
spent next to no processor time while it waited."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

CHILD = """
import signal, sys
import can, quorix_kelpo
from quorix_kelpo import sim

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT was ignored at start
quorix_kelpo.load(simulated=True)
sim.reset()
sim.plug(0x0C41, 1)
filters = [{"can_id": 0x100, "can_mask": 0x700, "extended": False}]
waits = {
    "bus.recv()": lambda: can.Bus(interface="kelpo", channel=1).recv(),
    "bus.recv(3600)": lambda: can.Bus(interface="kelpo", channel="1,2").recv(3600),
    "filtered bus.recv()": lambda: can.Bus(interface="kelpo", channel=2, can_filters=filters).recv(),
    "own messages bus.recv()": lambda: can.Bus(interface="kelpo", channel=1, receive_own_messages=True).recv(),
    "Logger.receive(1, None)": lambda: quorix_kelpo.open().receive(1, None),
    "Logger.wait(0, None)": lambda: quorix_kelpo.open().wait(0, None),
}
wait = waits[sys.argv[1]]
print("waiting", flush=True)
try:
    wait()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("the wait returned", flush=True)
sys.exit(1)
"""

WAITS = ["bus.recv()", "bus.recv(3600)", "filtered bus.recv()", "own messages bus.recv()",
         "Logger.receive(1, None)", "Logger.wait(0, None)"]


def cpu_seconds(pid):
    """User and system time of a process so far (Linux)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("wait", WAITS)
def test_ctrl_c_ends_a_blocking_wait_at_once(wait):
    child = subprocess.Popen([sys.executable, "-c", CHILD, wait], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    deadline = threading.Timer(10.0, child.kill)  # a wait that ignores SIGINT fails the test, never hangs it
    deadline.start()
    try:
        assert child.stdout.readline() == "waiting\n", child.stderr.read()
        time.sleep(0.3)  # into the library's wait
        cpu = cpu_seconds(child.pid)
        time.sleep(0.5)
        cpu = cpu_seconds(child.pid) - cpu
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        delay = time.monotonic() - sent
        assert line == "interrupted\n", child.stderr.read()
        assert child.wait(10) == 0
    finally:
        deadline.cancel()
        child.kill()
        child.wait()
    assert delay < 0.5, f"KeyboardInterrupt {delay:.3f} s after SIGINT"
    assert cpu < 0.05, f"{cpu:.3f} s of processor time in half a second of waiting"
