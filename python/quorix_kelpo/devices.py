"""What the binding's calls share: the checks of results and arguments, the sliced waits,
the listed loggers (Device, scan, find), the CAN frame (Frame) and the exports that need no
open logger (version, result texts, stamp decoding)."""
import math
import time
from ctypes import byref, c_uint8, c_uint16, c_uint32
from typing import Callable, List, Optional, Tuple, Union

from . import _library
from ._library import Library
from .errors import LINK_ENUM_FAILED, RC_OK, WAIT_FOREVER, KelpoError


def _fail(library, code, function):
    return KelpoError(code, library.result_text(code), function)


def _check(library, code, function):
    if code != RC_OK:
        raise _fail(library, code, function)


def _unsigned(value, bits, what):
    """value as an unsigned integer of this width; ctypes would silently cut it."""
    if not isinstance(value, int) or not 0 <= value < (1 << bits):
        raise ValueError(f"{what} must be an integer from 0 to {(1 << bits) - 1}, not {value!r}")
    return value


def wait_milliseconds(timeout: Optional[float]) -> int:
    """A timeout in seconds (None: for ever) as the library's milliseconds, rounded up."""
    if timeout is None:
        return WAIT_FOREVER
    if timeout <= 0:
        return 0
    return min(math.ceil(timeout * 1000), WAIT_FOREVER - 1)


# The longest single wait in the library. Python runs its signal handlers only between
# calls, so a long wait is made of waits this long: Ctrl-C ends it with KeyboardInterrupt
# at once, at the cost of ten wake-ups a second while nothing arrives.
SIGNAL_SLICE_MS = 100


def sliced_wait(wait: Callable[[int], int], timeout: Optional[float], pending: int) -> int:
    """Calls wait(milliseconds), a wait export of the library, in slices of at most
    SIGNAL_SLICE_MS until it returns something other than `pending` or timeout seconds
    (None: for ever) have passed; returns its last result."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = wait_milliseconds(None if deadline is None else deadline - time.monotonic())
        code = wait(min(left, SIGNAL_SLICE_MS))
        if code != pending or left <= SIGNAL_SLICE_MS:
            return code


class Device:
    """A listed logger: its product ID and serial number."""
    __slots__ = ("product_id", "serial_number")

    def __init__(self, product_id: int, serial_number: int) -> None:
        self.product_id = product_id
        self.serial_number = serial_number

    def __eq__(self, other):
        return isinstance(other, Device) and (self.product_id, self.serial_number) == (
            other.product_id, other.serial_number)

    def __hash__(self):
        return hash((self.product_id, self.serial_number))

    def __repr__(self):
        return f"Device(product_id=0x{self.product_id:04X}, serial_number=0x{self.serial_number:08X})"


# What find() and open() take: None (the first listed), a list position, a serial number as text, or a Device.
DeviceChoice = Union[None, int, str, Device]


class Frame:
    """A CAN frame. identifier: 11 or 29 bits (extended defaults to identifier > 0x7FF);
    data: up to 8 bytes; dlc: the data length code (defaults to len(data); a received
    frame carries the logger's 0-15 with at most 8 data bytes); remote: a remote frame.
    Received frames also carry their port, the logger's aux byte and its two time-stamp
    words (see decode_stamp)."""
    __slots__ = ("identifier", "data", "extended", "remote", "dlc", "port", "aux", "stamp_minute", "stamp_second")

    def __init__(self, identifier: int, data: bytes = b"", extended: Optional[bool] = None, remote: bool = False,
                 dlc: Optional[int] = None, port: int = 0, aux: int = 0, stamp_minute: int = 0,
                 stamp_second: int = 0) -> None:
        self.identifier = identifier
        self.data = bytes(data)
        self.extended = identifier > 0x7FF if extended is None else bool(extended)
        self.remote = bool(remote)
        self.dlc = len(self.data) if dlc is None else dlc
        self.port = port
        self.aux = aux
        self.stamp_minute = stamp_minute
        self.stamp_second = stamp_second

    def _key(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __eq__(self, other):
        return isinstance(other, Frame) and self._key() == other._key()

    def __repr__(self):
        text = f"{self.identifier:08X}" if self.extended else f"{self.identifier:03X}"
        text += "#R" + (str(self.dlc) if self.dlc else "") if self.remote else "#" + self.data.hex().upper()
        if self.dlc != len(self.data) and not self.remote:
            text += f" dlc {self.dlc}"
        return f"Frame({text}, port {self.port})" if self.port else f"Frame({text})"


def dll_version(library: Optional[Library] = None) -> int:
    """The library's version number: 1000100, the level of the 1.0 export table (not the release)."""
    return (library or _library.current()).GetDllVersion()


def result_text(code: int, library: Optional[Library] = None) -> str:
    """The library's short English text for a result code."""
    return (library or _library.current()).result_text(code)


def decode_stamp(stamp_minute: int, stamp_second: int,
                 library: Optional[Library] = None) -> Tuple[int, int, int, int, int, int, int]:
    """The logger's two time-stamp words as (year, month, day, hour, minute, second,
    sub-second count), decoded by the library; the fields are the logger's, unchecked."""
    lib = library or _library.current()
    year, sub = c_uint16(), c_uint32()
    month, day, hour, minute, second = (c_uint8() for _ in range(5))
    lib.CANTimeToDateTime(_unsigned(stamp_minute, 32, "stamp_minute"), _unsigned(stamp_second, 32, "stamp_second"),
                          byref(year), byref(month), byref(day), byref(hour), byref(minute), byref(second), byref(sub))
    return (year.value, month.value, day.value, hour.value, minute.value, second.value, sub.value)


def scan(library: Optional[Library] = None) -> List[Device]:
    """Finds the attached loggers and returns them in the library's list order."""
    lib = library or _library.current()
    product_ids, serial_numbers = (c_uint16 * 255)(), (c_uint32 * 255)()
    with lib.discovery_lock:
        code = lib.ScanDevice()
        if code == LINK_ENUM_FAILED:  # the one result without the link offset
            raise KelpoError(code, "the HID interfaces cannot be enumerated", "KELPO_ScanDevice")
        _check(lib, code, "KELPO_ScanDevice")
        count = lib.ListDevice(product_ids, serial_numbers)
    return [Device(product_ids[i], serial_numbers[i]) for i in range(count)]


def find(device: DeviceChoice = None, library: Optional[Library] = None) -> Device:
    """Resolves a device choice against a fresh scan: None for the first listed logger, an
    int for a list position, a string as `kelpo -d` takes it (up to three decimal digits:
    a list position; else a serial number in hexadecimal, with or without 0x), or a
    Device. Raises LookupError when no listed logger fits, ValueError for a bad string."""
    listed = scan(library)
    if isinstance(device, Device):
        if device not in listed:
            raise LookupError(f"{device!r} is not listed")
        return device
    position = serial = None
    if device is None:
        position = 0
    elif isinstance(device, int) and not isinstance(device, bool):
        position = device
    elif isinstance(device, str):
        text = device.strip()
        if text.isdecimal() and len(text) <= 3:
            position = int(text)
        else:
            digits = text[2:] if text[:2].lower() == "0x" else text
            if not digits or len(digits) > 8 or any(c not in "0123456789abcdefABCDEF" for c in digits):
                raise ValueError(f"bad device {device!r} (a list position such as 0, or a serial number in "
                                 "hexadecimal such as 12345678)")
            serial = int(digits, 16)
    else:
        raise TypeError(f"device must be None, a list position, a serial number text or a Device, not {device!r}")
    if not listed:
        raise LookupError("no logger found: the scan listed none")
    if position is not None:
        if not 0 <= position < len(listed):
            raise LookupError(f"no logger at list position {position} ({len(listed)} listed, from position 0)")
        return listed[position]
    for entry in listed:
        if entry.serial_number == serial:
            return entry
    raise LookupError(f"no logger with serial number {serial:08X} is listed")
