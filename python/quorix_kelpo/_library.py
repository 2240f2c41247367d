"""Finding and loading a build of the KELPO library, and the ctypes prototypes of its exports.

A library is looked for in this order: the path the caller names, the file named by the
environment variable QUORIX_KELPO_LIBRARY, the build beside the package (a copy in the
package directory, or the CMake build of a source checkout), the installed library
directory of the prefix the package is installed under, and last the loader's own
search path.
"""
import ctypes
import os
import sys
import sysconfig
import threading
from typing import Any, List, Union
from ctypes import POINTER, c_char_p, c_float, c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64

ENVIRONMENT_VARIABLE = "QUORIX_KELPO_LIBRARY"

_u8p, _u16p, _u32p = POINTER(c_uint8), POINTER(c_uint16), POINTER(c_uint32)

# name: (result type, argument types). The 29 exports, then the extensions.
EXPORTS = {
    "KELPO_ScanDevice": (c_int32, []),
    "KELPO_ListDevice": (c_uint8, [_u16p, _u32p]),
    "KELPO_OpenDevice": (c_int32, [_u16p, c_uint16, c_uint32]),
    "KELPO_CloseDevice": (c_int32, [c_uint16]),
    "KELPO_GetFwVer": (c_int32, [c_uint16, _u16p]),
    "KELPO_GetRTCTime": (c_int32, [c_uint16, _u16p, _u8p, _u8p, _u8p, _u8p, _u8p]),
    "KELPO_GetRTCBattery": (c_int32, [c_uint16, POINTER(c_float)]),
    "KELPO_GetModuleStatus": (c_int32, [c_uint16, _u32p]),
    "KELPO_SetLED": (c_int32, [c_uint16, c_uint8]),
    "KELPO_SetRTCTime": (c_int32, [c_uint16, c_uint16, c_uint8, c_uint8, c_uint8, c_uint8, c_uint8]),
    "KELPO_SetSN": (c_int32, [c_uint16, c_uint32]),
    "KELPO_SetQCLedFlag": (c_int32, [c_uint16, c_uint8]),
    "KELPO_ResetModule": (c_int32, [c_uint16]),
    "KELPO_GetCANBaudSW": (c_int32, [c_uint16, c_uint8, _u8p]),
    "KELPO_GetCANOPMode": (c_int32, [c_uint16, c_uint8, _u16p, _u16p]),
    "KELPO_GetCANStatus": (c_int32, [c_uint16, c_uint8, _u32p, _u32p]),
    "KELPO_GetCANUDefBaudSP": (c_int32, [c_uint16, c_uint8, _u32p, _u32p]),
    "KELPO_GetCANBaudSP": (c_int32, [c_uint16, c_uint8, _u32p, _u32p]),
    "KELPO_GetCANFilter": (c_int32, [c_uint16, c_uint8, _u8p, _u32p, _u32p]),
    "KELPO_SetCANOPMode": (c_int32, [c_uint16, c_uint8, c_uint16, c_uint16]),
    "KELPO_SetCANBaudSP": (c_int32, [c_uint16, c_uint8, c_uint32, c_uint32]),
    "KELPO_SetCANFilter": (c_int32, [c_uint16, c_uint8, c_uint8, c_uint32, c_uint32]),
    "KELPO_GetCANRxMsgCount": (c_int32, [c_uint16, c_uint8, _u32p]),
    "KELPO_GetCANRxMsg": (c_int32, [c_uint16, c_uint8, _u8p, _u8p, _u32p, _u8p, _u8p, _u8p, _u32p, _u32p]),
    "KELPO_CANTimeToDateTime": (c_uint32, [c_uint32, c_uint32, _u16p, _u8p, _u8p, _u8p, _u8p, _u8p, _u32p]),
    "KELPO_ClearCANRxBuf": (c_int32, [c_uint16, c_uint8]),
    "KELPO_SetCANTxMsg": (c_int32, [c_uint16, c_uint8, c_uint8, c_uint32, c_uint8, c_uint8, _u8p]),
    "KELPO_ClearCANTxBuf": (c_int32, [c_uint16, c_uint8]),
    "KELPO_GetDllVersion": (c_int32, []),
    "KELPO_WaitCANRxMsg": (c_int32, [c_uint16, c_uint8, c_uint32]),
    "KELPO_GetCANRxLostCount": (c_int32, [c_uint16, c_uint8, _u32p]),
    "KELPO_GetResultText": (c_char_p, [c_int32]),
    "KELPO_WaitCANTxRoom": (c_int32, [c_uint16, c_uint8, c_uint32]),
    "KELPO_GetDeviceState": (c_int32, [c_uint16, _u8p]),
    "KELPO_GetCANTxLostCount": (c_int32, [c_uint16, c_uint8, _u32p]),
}

# The control functions only the simulator build has.
SIMULATOR_EXPORTS = {
    "KELPOSIM_Reset": (c_int32, []),
    "KELPOSIM_Plug": (c_int32, [c_uint16, c_uint32]),
    "KELPOSIM_PlugRaw": (c_int32, [c_char_p, c_char_p, c_uint16, c_uint16]),
    "KELPOSIM_Unplug": (c_int32, [c_int32]),
    "KELPOSIM_SetOpenable": (c_int32, [c_int32, c_int32]),
    "KELPOSIM_SetAnswer": (c_int32, [c_int32, c_int32, c_uint32]),
    "KELPOSIM_Inject": (c_int32, [c_int32, c_char_p, c_uint32]),
    "KELPOSIM_TakeReceived": (c_int32, [c_int32, _u8p, POINTER(c_uint64)]),
    "KELPOSIM_StallWrites": (c_int32, [c_int32, c_int32]),
    "KELPOSIM_FailWrites": (c_int32, [c_int32, c_uint32]),
    "KELPOSIM_FailWriteCompletions": (c_int32, [c_int32, c_uint32]),
    "KELPOSIM_Receive": (c_int32, [c_int32, c_uint8, c_char_p, c_uint32]),
    "KELPOSIM_TakeTransmitted": (c_int32, [c_int32, c_uint8, _u8p, c_uint32]),
    "KELPOSIM_SetWired": (c_int32, [c_int32, c_int32]),
    "KELPOSIM_SetClockError": (c_int32, [c_int32, c_int32, c_int64]),
    "KELPOSIM_SetBackgroundTraffic": (c_int32, [c_int32, c_int32]),
    "KELPOSIM_SetWireTiming": (c_int32, [c_int32, c_int32]),
}


def file_names(simulated: bool) -> List[str]:
    """The file names of the real or the simulator build on this platform: on Linux its
    SONAME, which the run-time package holds, then the development link."""
    base = "QUORIX_KELPO_sim" if simulated else "QUORIX_KELPO"
    return [base + ".dll"] if sys.platform == "win32" else ["lib" + base + ".so.1", "lib" + base + ".so"]


def _library_directories():
    """The directories where the library is looked for beside the package and its prefix."""
    package = os.path.dirname(os.path.abspath(__file__))
    directories = [package]
    # A source checkout: python/quorix_kelpo beside the CMake build of the default preset.
    build = os.path.join(os.path.dirname(os.path.dirname(package)), "build", "default")
    directories += [build, os.path.join(build, "sim")]
    # Installed: .../lib/pythonX.Y/site-packages/quorix_kelpo (or .../dist-packages) under the
    # prefix whose lib directory, or bin directory on Windows, holds the library.
    prefixes = []
    parts = package.replace("\\", "/").split("/")
    if "lib" in parts:
        prefixes.append("/".join(parts[: len(parts) - 1 - parts[::-1].index("lib")]) or "/")
    prefixes += [sys.prefix, sys.base_prefix]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in prefixes:
        if sys.platform == "win32":
            directories.append(os.path.join(prefix, "bin"))
        if multiarch:
            directories.append(os.path.join(prefix, "lib", multiarch))
        directories.append(os.path.join(prefix, "lib"))
    unique = []
    for directory in directories:
        if directory not in unique:
            unique.append(directory)
    return unique


def candidates(path: Union[str, "os.PathLike[str]", None] = None, simulated: bool = False) -> List[str]:
    """The files to try, in order; the last may be a bare name for the loader's search."""
    if path is not None:
        return [os.fspath(path)]
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [named]
    names = file_names(simulated)
    found = [os.path.join(d, n) for d in _library_directories() for n in names if os.path.isfile(os.path.join(d, n))]
    return found + names


class Library:
    """One loaded build of the library: its exports as ctypes functions, and the lock that
    keeps scan, list, open and close to one at a time in this process."""

    def __init__(self, path: str, handle: ctypes.CDLL) -> None:
        self.path = path
        self.handle = handle
        self.discovery_lock = threading.Lock()
        missing = []
        for name, (result, arguments) in EXPORTS.items():
            self._bind(name, result, arguments, missing)
        if missing:
            raise OSError(f"{path} is not a KELPO library of this version: it lacks {', '.join(missing)}")
        self.is_simulator = all(hasattr(handle, name) for name in SIMULATOR_EXPORTS)
        if self.is_simulator:
            for name, (result, arguments) in SIMULATOR_EXPORTS.items():
                self._bind(name, result, arguments, missing)

    def _bind(self, name, result, arguments, missing):
        try:
            function = getattr(self.handle, name)
        except AttributeError:
            missing.append(name)
            return
        function.restype = result
        function.argtypes = arguments
        setattr(self, name[name.index("_") + 1:] if name.startswith("KELPO_") else name, function)

    def unchecked(self, name: str) -> Any:
        """The export without argument types: faster to call, for the receive path, which
        passes only valid ports and ready-made pointers."""
        return self.handle._FuncPtr((name, self.handle))

    def result_text(self, code: int) -> str:
        return self.GetResultText(code).decode("ascii", "replace")


_loaded = {}
_current = None
_load_lock = threading.Lock()


def _open_handle(candidate):
    if sys.platform == "win32":
        # winmode 0: the standard search order (the program's directory, then PATH) for a bare name.
        return ctypes.CDLL(candidate, winmode=0)
    return ctypes.CDLL(candidate)


def load(path: Union[str, "os.PathLike[str]", None] = None, simulated: bool = False) -> "Library":
    """Loads a build of the library (once per file) and makes it the one the module-level
    functions use. simulated=True asks for the simulator build and fails if the file
    found is not one."""
    global _current
    with _load_lock:
        reasons = []
        for candidate in candidates(path, simulated):
            key = os.path.realpath(candidate) if os.path.isfile(candidate) else candidate
            library = _loaded.get(key)
            if library is None:
                try:
                    handle = _open_handle(candidate)
                except OSError as error:
                    reasons.append(str(error))
                    continue
                library = Library(candidate, handle)
                _loaded[key] = library
            if simulated and not library.is_simulator:
                raise OSError(f"{library.path} is not the simulator build: it lacks the KELPOSIM_ functions")
            _current = library
            return library
        named = os.fspath(path) if path is not None else os.environ.get(ENVIRONMENT_VARIABLE)
        if named:
            raise OSError(f"cannot load the library {named}: {'; '.join(reasons)}")
        raise OSError(f"cannot load the library {file_names(simulated)[0]} (looked beside the package, in the "
                      f"installed library directory and on the loader's path; set {ENVIRONMENT_VARIABLE} "
                      f"to its path): {'; '.join(reasons)}")


def current() -> "Library":
    """The library in use: the one loaded last, else the default build, loaded now."""
    library = _current
    return library if library is not None else load()
