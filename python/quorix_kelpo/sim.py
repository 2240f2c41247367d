"""The control functions of the simulator build (KELPOSIM_), for tests and demonstrations.

Load the simulator build first: quorix_kelpo.load(simulated=True). Then plug and unplug
virtual loggers, make them misbehave, have them receive frames on their CAN ports and see
what they sent. "id" is the number plug() returned; the logger present at load has id 0.
See quorix_kelpo_sim.h for what each control does.
"""
import struct
from ctypes import byref, c_uint8, c_uint64
from typing import Iterable, List, Optional, Tuple, Union

from . import _library
from .binding import Frame

ANSWER_NORMAL, ANSWER_REFUSE, ANSWER_SILENT, ANSWER_LATE = 0, 1, 2, 3

# The records' layout, named as protocol/wire_records.h names it (every word little-endian).
# The 24-byte receive record: the identifier word at 0, the length word at 4 (the length
# code in bits 0-3, the aux byte in bits 24-31), 8 data bytes at 8, the stamps at 16 and 20.
_RX_RECORD = struct.Struct("<IIQII")  # idWord, lenWord, 8 data bytes, stampMinute, stampSecond
# The 16-byte transmit record: the identifier word at 0, the length word at 4, 8 data bytes at 8.
_TX_RECORD = struct.Struct("<II8s")   # idWord, lenWord, data
_RX_AUX_SHIFT = 24              # CAN_RX_AUX_SHIFT: where the aux byte lies in the length word
_LENGTH_CODE_MASK = 0xF         # CAN_LENGTH_CODE_MASK
# The identifier word of both records.
_ID_EXTENDED = 0x80000000       # CAN_ID_EXTENDED: bit 31, a 29-bit identifier
_ID_REMOTE = 0x40000000         # CAN_ID_REMOTE: bit 30, a remote frame
_ID_EXTENDED_MASK = 0x1FFFFFFF  # CAN_ID_EXTENDED_MASK: the 29-bit identifier


def _simulator():
    library = _library.current()
    if not library.is_simulator:
        raise RuntimeError(f"{library.path} is not the simulator build; load it with quorix_kelpo.load(simulated=True)")
    return library


def _call(name, *arguments):
    result = getattr(_simulator(), name)(*arguments)
    if result < 0:
        raise RuntimeError(f"{name} refused {arguments!r}")
    return result


def reset() -> None:
    """Unplugs every virtual logger; the simulator is empty."""
    _call("KELPOSIM_Reset")


def plug(product_id: int, serial_number: int) -> int:
    """Plugs in a virtual logger (ports wired, no background traffic); returns its id."""
    return _call("KELPOSIM_Plug", product_id, serial_number)


def plug_raw(path: str, serial_text: Optional[str], usage_page: int = 0xFF00, usage: int = 1) -> int:
    """Plugs in a HID device with this interface path and serial-number string (None: unreadable)."""
    return _call("KELPOSIM_PlugRaw", path.encode(), None if serial_text is None else serial_text.encode(),
                 usage_page, usage)


def unplug(device_id: int) -> None:
    _call("KELPOSIM_Unplug", device_id)


def set_openable(device_id: int, openable: bool) -> None:
    _call("KELPOSIM_SetOpenable", device_id, 1 if openable else 0)


def set_answer(device_id: int, mode: int, value: int = 0) -> None:
    """ANSWER_NORMAL; ANSWER_REFUSE with status byte value; ANSWER_SILENT; ANSWER_LATE by value ms."""
    _call("KELPOSIM_SetAnswer", device_id, mode, value)


def inject(device_id: int, packet: bytes) -> None:
    """The device sends one input report holding these bytes."""
    packet = bytes(packet)
    _call("KELPOSIM_Inject", device_id, packet, len(packet))


def take_received(device_id: int) -> Optional[Tuple[bytes, int]]:
    """The oldest output report the device received, as (1025 bytes, arrival in ns), or None."""
    report, arrival = (c_uint8 * 1025)(), c_uint64()
    taken = _call("KELPOSIM_TakeReceived", device_id, report, byref(arrival))
    return (bytes(report), arrival.value) if taken else None


def stall_writes(device_id: int, stall: bool) -> None:
    _call("KELPOSIM_StallWrites", device_id, 1 if stall else 0)


def fail_writes(device_id: int, count: int) -> None:
    _call("KELPOSIM_FailWrites", device_id, count)


def fail_write_completions(device_id: int, count: int) -> None:
    """The next count writes start, then complete with an error."""
    _call("KELPOSIM_FailWriteCompletions", device_id, count)


def set_wired(device_id: int, wired: bool) -> None:
    _call("KELPOSIM_SetWired", device_id, 1 if wired else 0)


def set_clock_error(device_id: int, rate_ppm: float = 0.0, offset: float = 0.0) -> None:
    """The logger's clock reads the host's wall-clock time plus offset seconds from now on,
    and runs rate_ppm parts per million fast (negative: slow)."""
    _call("KELPOSIM_SetClockError", device_id, round(rate_ppm * 1000), round(offset * 1e9))


def set_background_traffic(device_id: int, on: bool = True) -> None:
    """The logger sends the background traffic of the logger present at load while open."""
    _call("KELPOSIM_SetBackgroundTraffic", device_id, 1 if on else 0)


def set_wire_timing(device_id: int, on: bool = True) -> None:
    """Each frame the logger sends takes its time on the bus at its port's bit rate (the
    first BaudSP word, worst-case bit stuffing), both ports of a wired logger on one bus;
    off by default."""
    _call("KELPOSIM_SetWireTiming", device_id, 1 if on else 0)


def rx_record(frame: Frame) -> bytes:
    """The 24-byte receive record the logger forwards for a Frame (its aux byte and
    time-stamp words included)."""
    id_word = frame.identifier & _ID_EXTENDED_MASK | (_ID_EXTENDED if frame.extended else 0) | (
        _ID_REMOTE if frame.remote else 0)
    data = int.from_bytes(frame.data[:8].ljust(8, b"\0"), "little")
    return _RX_RECORD.pack(id_word, frame.dlc & _LENGTH_CODE_MASK | frame.aux << _RX_AUX_SHIFT, data,
                           frame.stamp_minute, frame.stamp_second)


def receive(device_id: int, port: int, frames: Union[bytes, bytearray, Iterable[Frame]]) -> None:
    """The logger receives these frames on its port and forwards them: Frames, or bytes of
    whole 24-byte receive records."""
    records = frames if isinstance(frames, (bytes, bytearray)) else b"".join(rx_record(f) for f in frames)
    if len(records) % _RX_RECORD.size:
        raise ValueError("receive records are 24 bytes each")
    _call("KELPOSIM_Receive", device_id, port, bytes(records), len(records) // _RX_RECORD.size)


def take_transmitted(device_id: int, port: int, max_count: int = 1024) -> List[Frame]:
    """The frames the logger sent on its port since last asked, oldest first, as Frames."""
    records = (c_uint8 * (_TX_RECORD.size * max_count))()
    count = _call("KELPOSIM_TakeTransmitted", device_id, port, records, max_count)
    frames = []
    for offset in range(0, count * _TX_RECORD.size, _TX_RECORD.size):
        id_word, len_word, data = _TX_RECORD.unpack_from(records, offset)
        remote = bool(id_word & _ID_REMOTE)
        length = len_word & _LENGTH_CODE_MASK
        frames.append(Frame(id_word & _ID_EXTENDED_MASK, b"" if remote else data[:length], bool(id_word & _ID_EXTENDED),
                            remote, length, port))
    return frames
