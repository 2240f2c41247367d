"""A logger's time stamps on the host's clock: the clock model of kelpo_clock through ctypes.

The model is the one the kelpo tool uses (--stamps synced), built as the small shared
library kelpo_clock (libkelpo_clock.so.1, kelpo_clock.dll) beside the KELPO library. It
takes each received frame's host arrival time and device stamp, fits the logger clock's
offset and drift to the lower envelope of (arrival - device), and maps device stamps
onto the host clock; until it has seen two seconds it hands out the arrival time and says
so. See clock/clock_model.h.

The library is looked for in this order: the path given to load(), the file named by
QUORIX_KELPO_CLOCK_LIBRARY, the directory of the KELPO library in use and of the one
QUORIX_KELPO_LIBRARY names (and the folder clock/ beside each, as a build has it), the package
directory and the CMake build of a source checkout, the installed library directories,
and last the loader's own search path.
"""
import ctypes
import os
import sys
import threading
import time
from typing import List, Optional, Tuple, Union
from collections import namedtuple
from ctypes import POINTER, Structure, byref, c_double, c_int32, c_int64, c_uint8, c_uint32

from . import _library

ENVIRONMENT_VARIABLE = "QUORIX_KELPO_CLOCK_LIBRARY"

SYNCED = 1      # the stamp is the mapped device stamp, else the host's arrival time
BAD_STAMP = 2   # the device stamp is no usable time (arrival time, not fed to the model)


class _Stamp(Structure):
    _fields_ = [("hostNs", c_int64), ("flags", c_uint32)]


class _Quality(Structure):
    _fields_ = [("synced", c_int32), ("points", c_int32), ("offsetNs", c_int64), ("driftPpm", c_double),
                ("residualNs", c_double), ("spanNs", c_double), ("resets", c_uint32)]


Quality = namedtuple("Quality", "synced points offset drift_ppm residual span resets")
Quality.__doc__ = """How good a clock model is: synced, the half seconds in its fit, the offset host - device
at the newest stamp (s), how fast the logger's clock runs against the host's (ppm), the mean
height of the envelope above the fit (s), the device time the fit spans (s), and how often
it started over after a clock jumped."""


def file_names() -> List[str]:
    return ["kelpo_clock.dll"] if sys.platform == "win32" else ["libkelpo_clock.so.1", "libkelpo_clock.so"]


def candidates(path: Union[str, "os.PathLike[str]", None] = None) -> List[str]:
    if path is not None:
        return [os.fspath(path)]
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [named]
    # Installed, the model lies beside the library; in a CMake build in the folder clock/
    # beside the library's (sim/ for the simulator build) or under the build's top.
    directories = []
    main = _library._current
    for library in (main.path if main is not None else None, os.environ.get(_library.ENVIRONMENT_VARIABLE)):
        if library and os.path.isfile(library):
            here = os.path.dirname(os.path.abspath(library))
            directories += [here, os.path.join(os.path.dirname(here), "clock")]
    for directory in _library._library_directories():
        directories += [directory, os.path.join(directory, "clock")]
    names = file_names()
    found = [os.path.join(d, n) for d in directories for n in names if os.path.isfile(os.path.join(d, n))]
    return found + names


_loaded = None
_load_lock = threading.Lock()


def load(path: Union[str, "os.PathLike[str]", None] = None) -> ctypes.CDLL:
    """Loads kelpo_clock (once) and declares its functions; returns the ctypes library."""
    global _loaded
    with _load_lock:
        if _loaded is not None and path is None:
            return _loaded
        reasons = []
        for candidate in candidates(path):
            try:
                handle = ctypes.CDLL(candidate, winmode=0) if sys.platform == "win32" else ctypes.CDLL(candidate)
            except OSError as error:
                reasons.append(str(error))
                continue
            handle.KELPOCLOCK_StateSize.restype = c_uint32
            handle.KELPOCLOCK_StateSize.argtypes = []
            handle.KELPOCLOCK_Init.restype = c_int32
            handle.KELPOCLOCK_Init.argtypes = [ctypes.c_void_p, c_uint32]
            handle.KELPOCLOCK_Stamp.restype = c_int32
            handle.KELPOCLOCK_Stamp.argtypes = [ctypes.c_void_p, c_uint8, c_int64, c_uint32, c_uint32, POINTER(_Stamp)]
            handle.KELPOCLOCK_Map.restype = c_int32
            handle.KELPOCLOCK_Map.argtypes = [ctypes.c_void_p, c_uint8, c_int64, c_int64, POINTER(_Stamp)]
            handle.KELPOCLOCK_Quality.restype = c_int32
            handle.KELPOCLOCK_Quality.argtypes = [ctypes.c_void_p, POINTER(_Quality)]
            _loaded = handle
            return handle
        raise OSError(f"cannot load the clock model {file_names()[0]} (set {ENVIRONMENT_VARIABLE} to its path): "
                      f"{'; '.join(reasons)}")


def host_clock_offset_ns() -> int:
    """The wall clock minus the monotonic clock now, in ns: what turns a stamp on the
    monotonic clock (which the model is fed) into one on the wall clock."""
    return time.time_ns() - time.monotonic_ns()


class ClockModel:
    """One logger's clock model. Not thread-safe: one thread at a time feeds it."""

    def __init__(self, subsecond_hz: float = 1_000_000, library: Optional[ctypes.CDLL] = None) -> None:
        self._lib = library if library is not None else load()
        self._state = ctypes.create_string_buffer(self._lib.KELPOCLOCK_StateSize())
        if int(subsecond_hz) != subsecond_hz or self._lib.KELPOCLOCK_Init(self._state, int(subsecond_hz)) != 0:
            raise ValueError(f"subsecond_hz={subsecond_hz!r}: a whole number of counts a second, above 0")
        self._stamp = _Stamp()
        self._stamp_ref = byref(self._stamp)
        self._stamp_words = self._lib.KELPOCLOCK_Stamp

    def stamp(self, port: int, arrival_ns: int, stamp_minute: int, stamp_second: int) -> Tuple[int, int]:
        """Feeds one frame of port 1 or 2 (arrival on the monotonic clock, in ns, and its two
        stamp words); returns (stamp in ns on that clock, flags: SYNCED, BAD_STAMP)."""
        if self._stamp_words(self._state, port, arrival_ns, stamp_minute, stamp_second, self._stamp_ref) != 0:
            raise ValueError(f"port {port!r}: the logger's ports are 1 and 2")
        return self._stamp.hostNs, self._stamp.flags

    def map(self, port: int, arrival_ns: int, device_ns: int) -> Tuple[int, int]:
        """As stamp(), with the device time already in ns."""
        if self._lib.KELPOCLOCK_Map(self._state, port, arrival_ns, device_ns, self._stamp_ref) != 0:
            raise ValueError(f"port {port!r}: the logger's ports are 1 and 2")
        return self._stamp.hostNs, self._stamp.flags

    def quality(self) -> Quality:
        q = _Quality()
        self._lib.KELPOCLOCK_Quality(self._state, byref(q))
        return Quality(bool(q.synced), q.points, q.offsetNs / 1e9, q.driftPpm, q.residualNs / 1e9, q.spanNs / 1e9,
                       q.resets)
