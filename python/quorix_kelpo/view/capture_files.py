"""The capture files the view opens: every format python-can reads (candump log, ASC,
BLF, TRC, CSV, each also gzipped), and pcapng with the SocketCAN link type (as `kelpo
dump` and Wireshark write it), read here. Each gives can.Messages in file order."""
import os
import re
import struct

import can

_PCAPNG_SECTION = 0x0A0D0D0A
_LINKTYPE_SOCKETCAN = 227
_EFF, _RTR, _ERR = 0x80000000, 0x40000000, 0x20000000


def readable_capture_suffixes():
    return sorted(set(can.LogReader.message_readers) | {".pcapng"})


# python-can's readers count these formats' channels from 0; the file's own first channel is 1
_COUNTED_FROM_ZERO = (".asc", ".blf")
_CAN_INTERFACE = re.compile(r"can(\d+)")


def port_of(channel):
    """A candump log's or pcapng file's interface canN as the port N (as kelpo dump names
    them); any other channel as it is."""
    if isinstance(channel, str):
        match = _CAN_INTERFACE.fullmatch(channel)
        if match:
            return int(match.group(1))
    return channel


def open_frames(path):
    """(an iterator of the file's can.Messages, a function giving how far into the file it
    has read, in bytes, and what to add to an integer channel to give the port as the file
    numbers it: 1 for ASC and BLF, 0 for the rest)."""
    with open(path, "rb") as probe:
        head = probe.read(4)
    if len(head) == 4 and struct.unpack("<I", head)[0] == _PCAPNG_SECTION:
        file = open(path, "rb")
        return _pcapng_frames(file), file.tell, 0
    suffix = path.lower()[:-3] if path.lower().endswith(".gz") else path.lower()
    if os.path.splitext(suffix)[1] not in can.LogReader.message_readers:
        raise ValueError(f"not a capture format python-can reads, nor pcapng (suffixes: "
                         f"{', '.join(readable_capture_suffixes())})")
    reader = can.LogReader(path)
    file = getattr(reader, "file", None)
    raw = getattr(file, "buffer", file)

    def position():
        try:
            return raw.tell()
        except (OSError, ValueError, AttributeError):
            return 0
    return _checked(reader), position, 1 if os.path.splitext(suffix)[1] in _COUNTED_FROM_ZERO else 0


def _checked(reader):
    try:
        for message in reader:
            if not message.is_error_frame:
                yield message
    finally:
        reader.stop()


def _pcapng_frames(file):
    """The CAN frames of a pcapng file's enhanced and simple packet blocks on SocketCAN
    interfaces; each interface's if_tsresol honoured; the port is the interface's name
    (if_name) or its number from 1."""
    try:
        order, interfaces = "<", []
        while True:
            head = file.read(8)
            if len(head) < 8:
                return
            kind, length = struct.unpack(order + "II", head)
            if kind == _PCAPNG_SECTION:
                magic = file.read(4)
                order = "<" if magic == b"\x4d\x3c\x2b\x1a" else ">"
                kind, length = struct.unpack(order + "II", head)
                body = magic + file.read(length - 16)
                interfaces = []
            else:
                body = file.read(length - 12)
            if length < 12 or len(body) != length - 12:
                raise ValueError("a pcapng block is cut short")
            file.read(4)  # the trailing length
            if kind == 1:
                interfaces.append(_interface(order, body, len(interfaces)))
            elif kind == 6:
                message = _packet(order, body, interfaces)
                if message is not None:
                    yield message
    finally:
        file.close()


def _interface(order, body, number):
    link, _, _ = struct.unpack(order + "HHI", body[:8])
    resolution, name = 1e-6, str(number + 1)
    options = body[8:]
    while len(options) >= 4:
        code, size = struct.unpack(order + "HH", options[:4])
        value = options[4:4 + size]
        options = options[4 + (size + 3) // 4 * 4:]
        if code == 0:
            break
        if code == 2:
            name = value.decode("utf-8", "replace").rstrip("\0")
        elif code == 9 and value:
            exponent = value[0]
            resolution = 2.0 ** -(exponent & 0x7F) if exponent & 0x80 else 10.0 ** -exponent
    return link, resolution, name


def _packet(order, body, interfaces):
    interface, high, low, captured = struct.unpack(order + "IIII", body[:16])
    if interface >= len(interfaces) or interfaces[interface][0] != _LINKTYPE_SOCKETCAN or captured < 8:
        return None
    _, resolution, name = interfaces[interface]
    frame = body[20:20 + captured]
    can_id, length = struct.unpack(">IB", frame[:5])
    if can_id & _ERR:
        return None
    extended = bool(can_id & _EFF)
    return can.Message(timestamp=((high << 32) | low) * resolution, arbitration_id=can_id & (
        0x1FFFFFFF if extended else 0x7FF), is_extended_id=extended, is_remote_frame=bool(can_id & _RTR),
        dlc=min(length, 8), data=b"" if can_id & _RTR else frame[8:8 + min(length, 8)], channel=name,
        check=False)
