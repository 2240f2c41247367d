"""Loaded at start-up by the python-can programs the tests run as child processes (this
directory is put on their PYTHONPATH): when KELPO_TEST_INJECT names a port, the process's
simulator gets a fresh logger (serial 00000001) that receives a numbered frame on that
port every 10 ms, identifier 0x3A5 with the number in the first four data bytes. With
KELPO_TEST_UNPLUG=SECONDS the logger is unplugged that long after the start, and with
KELPO_TEST_REPLUG=SECONDS a logger with the same serial number is plugged in then, whose
frames go on with the numbers."""
import atexit
import os
import threading
import time

_port = os.environ.get("KELPO_TEST_INJECT")
if _port:
    import quorix_kelpo
    from quorix_kelpo import Frame, sim

    quorix_kelpo.load(simulated=True)
    sim.reset()
    _device = sim.plug(0x0C41, 0x00000001)
    _stop = threading.Event()
    _unplug_at = float(os.environ.get("KELPO_TEST_UNPLUG", "inf"))
    _replug_at = float(os.environ.get("KELPO_TEST_REPLUG", "inf"))

    def _inject():
        device, started, number = _device, time.monotonic(), 0
        while not _stop.wait(0.01):
            elapsed = time.monotonic() - started
            if device is not None and elapsed >= _unplug_at and elapsed < _replug_at:
                sim.unplug(device)
                device = None
            elif device is None and elapsed >= _replug_at:
                device = sim.plug(0x0C41, 0x00000001)
            if device is not None:
                sim.receive(device, int(_port), [Frame(0x3A5, number.to_bytes(4, "little") + b"\xA5")])
            number += 1

    _thread = threading.Thread(target=_inject, daemon=True)
    _thread.start()

    def _end():
        _stop.set()
        _thread.join()

    atexit.register(_end)
