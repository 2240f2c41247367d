"""The Python face of the library's exports: open() and Logger with every setting as a
method; scan(), find(), Device and Frame (the CAN frames it receives and sends) are in
devices.py and named here too.

Every call that the library answers with a result other than 0 raises KelpoError. The
library's threading rules are kept here: scan, list, open and close run one at a time
in the process, a logger runs one settings command at a time, and its slot is closed
only when no other call on it is running (a thread waiting for frames is woken by the
close instead).
"""
import struct
import threading
import time
import weakref
from ctypes import addressof, byref, c_float, c_uint8, c_uint16, c_uint32, c_void_p
from datetime import datetime
from typing import Optional, Tuple

from . import _library
from ._library import Library
# Device, Frame and the functions of devices.py are the binding's too: quorix_kelpo.binding.scan and so on.
from .devices import (SIGNAL_SLICE_MS, Device, DeviceChoice, Frame, _check, _fail, _unsigned,  # noqa: F401
                      decode_stamp, dll_version, find, result_text, scan, sliced_wait, wait_milliseconds)
from .errors import LINK_NOT_OPEN, RC_DEVICE_GONE, RC_LINK_BASE, RC_OK, RC_RX_EMPTY, RC_TIMEOUT, RC_TX_FULL


def open(device: DeviceChoice = None, library: Optional[Library] = None) -> "Logger":  # pylint: disable=redefined-builtin
    """Scans, picks a logger as find() does, and opens it."""
    lib = library or _library.current()
    chosen = find(device, lib)
    return Logger(chosen.product_id, chosen.serial_number, lib)


# Where KELPO_GetCANRxMsg writes aux, extended, identifier, remote, length, data,
# stampMinute and stampSecond in the receive buffer, and how the buffer reads.
_RX_OFFSETS = (0, 1, 4, 2, 3, 8, 16, 20)
_RX_FIELDS = struct.Struct("<BBBBI8sII")  # aux, extended, remote, length, identifier, data, stamps


class _Slot:
    """What closing a slot needs, kept apart from the Logger so that a finalizer can close
    a slot whose Logger was dropped unclosed."""

    def __init__(self, library, index):
        self.library = library
        self.index = index
        self.open = True
        self.io_lock = threading.Lock()       # around receive, transmit, counts and clears
        self.command_lock = threading.Lock()  # one settings command at a time
        self.waiters = []                     # threads that wait on the slot in the library


def _close_slot(slot):
    with slot.command_lock, slot.io_lock:
        if not slot.open:
            return RC_OK
        slot.open = False
    with slot.library.discovery_lock:
        code = slot.library.CloseDevice(slot.index)
        # The close wakes them; they leave before the slot index can be another logger's.
        for thread in slot.waiters:
            if thread is not threading.current_thread():
                thread.join()
        return code


class Logger:
    """An open logger. Use it as a context manager, or call close(). Ports are 1 and 2."""

    def __init__(self, product_id: int, serial_number: int, library: Optional[Library] = None) -> None:
        lib = library or _library.current()
        index = c_uint16()
        with lib.discovery_lock:
            code = lib.OpenDevice(byref(index), _unsigned(product_id, 16, "product_id"),
                                  _unsigned(serial_number, 32, "serial_number"))
        _check(lib, code, "KELPO_OpenDevice")
        self.library = lib
        self.product_id = product_id
        self.serial_number = serial_number
        self.slot = index.value
        self._slot = _Slot(lib, self.slot)
        self._close = weakref.finalize(self, _close_slot, self._slot)
        # The receive call writes its out-arguments into one buffer, read at once with
        # _RX_FIELDS; used under io_lock only.
        self._rx_buffer = (c_uint8 * _RX_FIELDS.size)()
        self._rx_pointers = tuple(c_void_p(addressof(self._rx_buffer) + offset) for offset in _RX_OFFSETS)
        self._rx_arguments = {port: (self.slot, port) + self._rx_pointers for port in (1, 2)}
        self._get_rx = lib.unchecked("KELPO_GetCANRxMsg")
        self._next_port = 1

    def __enter__(self) -> "Logger":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self):
        state = "open" if self._slot.open else "closed"
        return f"<Logger 0x{self.product_id:04X} {self.serial_number:08X} slot {self.slot}, {state}>"

    @property
    def closed(self) -> bool:
        return not self._slot.open

    def close(self) -> None:
        """Stops the slot's threads and closes the logger (frames still waiting are discarded).
        Waits for a settings command that is running; wakes threads waiting for frames."""
        code = self._close()
        if code is not None:
            _check(self.library, code, "KELPO_CloseDevice")

    # ---- calls --------------------------------------------------------------------------

    def _closed_error(self, function):
        return _fail(self.library, RC_LINK_BASE + LINK_NOT_OPEN, function)

    def _command(self, function, *arguments):
        with self._slot.command_lock:
            if not self._slot.open:
                raise self._closed_error("KELPO_" + function)
            if self._gone_now():
                raise _fail(self.library, RC_DEVICE_GONE, "KELPO_" + function)
            code = getattr(self.library, function)(self.slot, *arguments)
            # A logger that went away answers nothing: the library times out; say why.
            if code == RC_TIMEOUT and self._gone_now():
                code = RC_DEVICE_GONE
            _check(self.library, code, "KELPO_" + function)

    def _gone_now(self):
        state = c_uint8(1)
        return self.library.GetDeviceState(self.slot, byref(state)) == RC_OK and state.value == 0

    def _read(self, function, kinds, *arguments):
        values = [kind() for kind in kinds]
        self._command(function, *arguments, *(byref(value) for value in values))
        return [value.value for value in values]

    def _io(self, function, *arguments):
        with self._slot.io_lock:
            if not self._slot.open:
                raise self._closed_error("KELPO_" + function)
            return getattr(self.library, function)(self.slot, *arguments)

    @staticmethod
    def _port(port):
        return _unsigned(port, 8, "port")

    @property
    def gone(self) -> bool:
        """Whether the logger has gone (unplugged, reset or powered off) since the open. A
        gone logger stays open until closed: the frames received before it went can still
        be taken; sending, waiting and the settings raise KelpoError with RC_DEVICE_GONE.
        When it comes back, a new open (by its serial number) reaches it."""
        state = c_uint8()
        _check(self.library, self._io("GetDeviceState", byref(state)), "KELPO_GetDeviceState")
        return state.value == 0

    # ---- module settings ----------------------------------------------------------------

    def firmware_version(self) -> int:
        return self._read("GetFwVer", [c_uint16])[0]

    def clock_fields(self) -> Tuple[int, int, int, int, int, int]:
        """The logger's clock as it reports it: (year, month, day, hour, minute, second)."""
        return tuple(self._read("GetRTCTime", [c_uint16, c_uint8, c_uint8, c_uint8, c_uint8, c_uint8]))

    def clock(self) -> datetime:
        """The logger's clock as a naive datetime (the logger keeps no time zone). Raises
        ValueError when the logger reports an impossible date (see clock_fields)."""
        fields = self.clock_fields()
        try:
            return datetime(*fields)
        except ValueError as error:
            raise ValueError(f"the logger's clock reads {fields}, which is no date: {error}") from None

    def set_clock(self, when: Optional[datetime] = None) -> None:
        """Sets the clock: to `when` (a datetime; an aware one is taken in local time), by
        default to the local time now. Fields out of the library's range (year 1980-2043)
        are replaced by the library, as its header says."""
        when = datetime.now() if when is None else when
        if when.tzinfo is not None:
            when = when.astimezone().replace(tzinfo=None)
        self._command("SetRTCTime", _unsigned(when.year, 16, "year"), when.month, when.day, when.hour, when.minute,
                      when.second)

    def battery(self) -> float:
        """The backup battery reading in volts (the logger's count of hundredths)."""
        return round(self._read("GetRTCBattery", [c_float])[0], 2)

    def module_status(self) -> int:
        return self._read("GetModuleStatus", [c_uint32])[0]

    def set_led(self, value: int) -> None:
        self._command("SetLED", _unsigned(value, 8, "LED value"))

    def set_serial_number(self, serial_number: int) -> None:
        self._command("SetSN", _unsigned(serial_number, 32, "serial number"))

    def set_qc_led_flag(self, flag: int) -> None:
        self._command("SetQCLedFlag", _unsigned(flag, 8, "QC LED flag"))

    def reset(self) -> None:
        """Queues the module reset; the logger does not answer it."""
        self._command("ResetModule")

    # ---- port settings --------------------------------------------------------------------

    def baud_sw(self, port: int) -> int:
        return self._read("GetCANBaudSW", [c_uint8], self._port(port))[0]

    def op_mode(self, port: int) -> Tuple[int, int]:
        """The two mode words of the port."""
        return tuple(self._read("GetCANOPMode", [c_uint16, c_uint16], self._port(port)))

    def set_op_mode(self, port: int, mode1: int, mode2: int) -> None:
        self._command("SetCANOPMode", self._port(port), _unsigned(mode1, 16, "mode1"), _unsigned(mode2, 16, "mode2"))

    def status(self, port: int) -> Tuple[int, int]:
        """The two status words of the port."""
        return tuple(self._read("GetCANStatus", [c_uint32, c_uint32], self._port(port)))

    def user_bit_rate_words(self, port: int) -> Tuple[int, int]:
        """The user-defined bit-rate word pair (UDefBaudSP)."""
        return tuple(self._read("GetCANUDefBaudSP", [c_uint32, c_uint32], self._port(port)))

    def bit_rate_words(self, port: int) -> Tuple[int, int]:
        """The bit-rate word pair in use (BaudSP)."""
        return tuple(self._read("GetCANBaudSP", [c_uint32, c_uint32], self._port(port)))

    def set_bit_rate_words(self, port: int, word1: int, word2: int) -> None:
        self._command("SetCANBaudSP", self._port(port), _unsigned(word1, 32, "word1"), _unsigned(word2, 32, "word2"))

    def filter(self, port: int) -> Tuple[int, int, int]:
        """The filter byte and the two filter words."""
        return tuple(self._read("GetCANFilter", [c_uint8, c_uint32, c_uint32], self._port(port)))

    def set_filter(self, port: int, filter_byte: int, word1: int, word2: int) -> None:
        self._command("SetCANFilter", self._port(port), _unsigned(filter_byte, 8, "filter byte"),
                      _unsigned(word1, 32, "word1"), _unsigned(word2, 32, "word2"))

    # ---- frames ---------------------------------------------------------------------------

    def pending(self, port: int) -> int:
        """How many whole received frames wait on the port."""
        count = c_uint32()
        _check(self.library, self._io("GetCANRxMsgCount", self._port(port), byref(count)), "KELPO_GetCANRxMsgCount")
        return count.value

    def lost_frames(self, port: int) -> int:
        """Received frames of the port dropped since the open for want of room (wraps at 2**32)."""
        count = c_uint32()
        _check(self.library, self._io("GetCANRxLostCount", self._port(port), byref(count)),
               "KELPO_GetCANRxLostCount")
        return count.value

    def tx_lost_frames(self, port: int) -> int:
        """Frames of the port that send() queued and the library lost since the open: those
        of a report whose write failed (not sent again) and those still waiting when the
        logger went (wraps at 2**32)."""
        count = c_uint32()
        _check(self.library, self._io("GetCANTxLostCount", self._port(port), byref(count)),
               "KELPO_GetCANTxLostCount")
        return count.value

    def clear_rx(self, port: int) -> None:
        _check(self.library, self._io("ClearCANRxBuf", self._port(port)), "KELPO_ClearCANRxBuf")

    def clear_tx(self, port: int) -> None:
        _check(self.library, self._io("ClearCANTxBuf", self._port(port)), "KELPO_ClearCANTxBuf")

    def wait(self, port: int, timeout: Optional[float]) -> bool:
        """Waits until a received frame waits on the port (0: either port), at most timeout
        seconds (None: for ever). Returns whether one does; the frame is not taken. Ctrl-C
        ends the wait within SIGNAL_SLICE_MS (KeyboardInterrupt)."""
        if not self._slot.open:
            raise self._closed_error("KELPO_WaitCANRxMsg")
        port = self._port(port)

        def wait(milliseconds):
            # A slot closed between two slices may already be another logger's.
            if not self._slot.open:
                return RC_LINK_BASE + LINK_NOT_OPEN
            return self.library.WaitCANRxMsg(self.slot, port, milliseconds)

        code = sliced_wait(wait, timeout, RC_RX_EMPTY)
        if code == RC_RX_EMPTY:
            return False
        if code != RC_OK and not self._slot.open:
            raise self._closed_error("KELPO_WaitCANRxMsg")
        _check(self.library, code, "KELPO_WaitCANRxMsg")
        return True

    def wait_tx_room(self, port: int, timeout: Optional[float]) -> bool:
        """Waits until the port's transmit buffer has room for a frame, at most timeout
        seconds (None: for ever). Returns whether it has; nothing is queued. Ctrl-C ends
        the wait within SIGNAL_SLICE_MS (KeyboardInterrupt)."""
        if not self._slot.open:
            raise self._closed_error("KELPO_WaitCANTxRoom")
        port = self._port(port)

        def wait(milliseconds):
            if not self._slot.open:
                return RC_LINK_BASE + LINK_NOT_OPEN
            return self.library.WaitCANTxRoom(self.slot, port, milliseconds)

        code = sliced_wait(wait, timeout, RC_TX_FULL)
        if code == RC_TX_FULL:
            return False
        if code != RC_OK and not self._slot.open:
            raise self._closed_error("KELPO_WaitCANTxRoom")
        _check(self.library, code, "KELPO_WaitCANTxRoom")
        return True

    def take(self, port: int) -> Optional[Frame]:
        """The oldest received frame of the port (0: the next of either), or None."""
        fields = self._take(self._port(port))
        if fields is None:
            return None
        taken, aux, extended, identifier, remote, dlc, data, stamp_minute, stamp_second = fields
        return Frame(identifier, data, extended, remote, dlc, taken, aux, stamp_minute, stamp_second)

    def _take(self, port):
        """The raw fields of the next frame: (port, aux, extended, identifier, remote, dlc,
        data, stampMinute, stampSecond), or None. Port 0 takes from both in turn."""
        slot = self._slot
        with slot.io_lock:
            if not slot.open:
                raise self._closed_error("KELPO_GetCANRxMsg")
            if port:
                ports = (port,)
            else:
                ports = (self._next_port, 3 - self._next_port)
                self._next_port = 3 - self._next_port
            for taken in ports:
                # (a port other than 1 or 2, checked to be a byte, is the library's to refuse)
                code = self._get_rx(*(self._rx_arguments.get(taken) or (self.slot, taken) + self._rx_pointers))
                if code == RC_OK:
                    aux, extended, remote, dlc, identifier, data, stamp_minute, stamp_second = _RX_FIELDS.unpack_from(
                        self._rx_buffer)
                    return (taken, aux, extended != 0, identifier, remote != 0, dlc, data[:dlc] if dlc < 8 else data,
                            stamp_minute, stamp_second)
                if code != RC_RX_EMPTY:
                    raise _fail(self.library, code, "KELPO_GetCANRxMsg")
        return None

    def receive(self, port: int, timeout: Optional[float] = 0.0) -> Optional[Frame]:
        """Takes the oldest received frame of the port (0: either port), waiting up to
        timeout seconds (None: for ever; 0: not at all). Returns a Frame, or None."""
        self._port(port)
        frame = self.take(port)
        if frame is not None or timeout is not None and timeout <= 0:
            return frame
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0 or not self.wait(port, left):
                return None
            frame = self.take(port)
            if frame is not None:
                return frame

    def send(self, port: int, frame: Frame) -> None:
        """Queues a Frame for the logger to send on the port. A full transmit buffer raises
        KelpoError with code RC_TX_FULL (nothing queued; wait_tx_room, then try again);
        RC_LINK_BASE + LINK_WRITE_FAILED means the frame was queued, but an earlier report
        write failed (its frames are counted by tx_lost_frames); RC_DEVICE_GONE that the
        logger has gone and nothing was queued."""
        code = self._send(self._port(port), frame.identifier, frame.extended, frame.remote, frame.dlc, frame.data)
        _check(self.library, code, "KELPO_SetCANTxMsg")

    def _send(self, port, identifier, extended, remote, dlc, data):
        """Checks a frame and queues it; returns the library's result."""
        limit = 0x1FFFFFFF if extended else 0x7FF
        if not isinstance(identifier, int) or not 0 <= identifier <= limit:
            kind = "an extended" if extended else "a standard"
            raise ValueError(f"identifier {identifier!r} does not fit {kind} frame (0 to 0x{limit:X})")
        if len(data) > 8 or not 0 <= dlc <= 8:
            raise ValueError(f"a classic CAN frame carries 0 to 8 data bytes (dlc {dlc}, {len(data)} bytes given)")
        if not remote and dlc != len(data):
            raise ValueError(f"dlc {dlc} with {len(data)} data bytes")
        buffer = (c_uint8 * 8).from_buffer_copy(bytes(data).ljust(8, b"\0"))
        return self._io("SetCANTxMsg", port, 1 if extended else 0, identifier, 1 if remote else 0, dlc, buffer)
