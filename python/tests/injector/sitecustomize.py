"""Loaded at start-up by the python-can programs the tests run as child processes (this
directory is put on their PYTHONPATH): when KELPO_TEST_INJECT names a port, the process's
simulator gets a fresh logger (serial 00000001) that receives a numbered frame on that
port every 10 ms, identifier 0x3A5 with the number in the first four data bytes."""
import atexit
import os
import threading

_port = os.environ.get("KELPO_TEST_INJECT")
if _port:
    import quorix_kelpo
    from quorix_kelpo import Frame, sim

    quorix_kelpo.load(simulated=True)
    sim.reset()
    _device = sim.plug(0x0C41, 0x00000001)
    _stop = threading.Event()

    def _inject():
        number = 0
        while not _stop.wait(0.01):
            sim.receive(_device, int(_port), [Frame(0x3A5, number.to_bytes(4, "little") + b"\xA5")])
            number += 1

    _thread = threading.Thread(target=_inject, daemon=True)
    _thread.start()

    def _end():
        _stop.set()
        _thread.join()

    atexit.register(_end)
