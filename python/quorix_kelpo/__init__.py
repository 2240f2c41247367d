"""QUORIX KELPO USB CAN loggers from Python: the library's exports over ctypes.

    import quorix_kelpo
    with quorix_kelpo.open() as logger:                 # the first listed logger
        print(logger.firmware_version(), logger.clock(), logger.battery())

The library is loaded on first use (see load()); quorix_kelpo.can_bus has the python-can
interface "kelpo", quorix_kelpo.clock the model that puts logger stamps on the host's
clock, and quorix_kelpo.sim the simulator build's controls.
"""
from . import clock, sim
from ._library import ENVIRONMENT_VARIABLE, load
from ._version import __version__
from .binding import Device, Frame, Logger, decode_stamp, dll_version, find, open, result_text, scan
from .errors import *  # noqa: F401,F403 - the result codes

__all__ = ["ENVIRONMENT_VARIABLE", "Device", "Frame", "KelpoError", "Logger", "clock", "decode_stamp", "dll_version", "find",
           "load", "open", "result_text", "scan", "sim"]
