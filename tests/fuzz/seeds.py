#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Run from anywhere; files that exist are overwritten. Inputs the fuzzers found (and
regression cases) live beside these seeds and are not touched."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def packet(kind, code, length, payload=b""):
    body = struct.pack("<BBHH", kind, 0, code, length) + payload
    return body + bytes(1024 - len(body))


def rx_record(n, port):
    return struct.pack("<II", 0x80000000 | (0x100 + n) if n % 2 else 0x123, 0xA5000000 | (n % 16)) + \
        bytes((n + i) & 0xFF for i in range(8)) + struct.pack("<II", 0x7E9C6B21 + n, n * 1000)


def dispatch_seeds():
    full = b"".join(rx_record(i, 1) for i in range(42))
    data1 = packet(0x3A, 0x10, len(full), full)
    data2 = packet(0x3A, 0x11, 5 * 24 + 7, b"".join(rx_record(i, 2) for i in range(6)))
    ack = packet(0x21, 0x0301, 4, b"\x03\x01\x00\x00")
    nak = packet(0x3F, 0x0105, 1, b"\x02")
    # dispatch (0), repeat (1, count byte), fetch (2, port, count), clear (3), count (4),
    # move an empty ring (5, port, position), other slots (6).
    put("fuzz_dispatch", "data-fetch", b"\x00" + data1 + b"\x00" + data2 + b"\x04\x00\x02\x00\x05\x02\x01\x03")
    put("fuzz_dispatch", "answers", b"\x00" + ack + b"\x00" + nak + b"\x06\x09\x00\x06\x01\x00")
    # Position the ring near its end so records straddle it, then fill it past its limit.
    # 2438 packets of 42 records, then 3 records fit exactly and one more does not.
    three = packet(0x3A, 0x10, 72, b"".join(rx_record(i, 1) for i in range(3)))
    one = packet(0x3A, 0x10, 24, rx_record(7, 1))
    put("fuzz_dispatch", "wrap-and-fill", b"\x05\x00" + struct.pack("<I", 102398) + b"\x00" + data1 +
        b"\x01\xff\x01\x1d\x04\x00\x00" + three + b"\x00" + one + b"\x04\x00\x02\x00\xff\x03\x00\x04\x00")


dispatch_seeds()


def parser_seeds():
    put("fuzz_hidraw_uevent", "logger", b"\x40DRIVER=hid-generic\nHID_ID=0003:00006E3D:00000C41\n"
        b"HID_NAME=QUORIX KELPO\nHID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=12345678\nMODALIAS=hid:b0003\n")
    put("fuzz_hidraw_uevent", "no-uniq", b"\x08HID_ID=3:6E3D:C41")
    put("fuzz_hidraw_uevent", "bad-id", b"\x10HID_UNIQ=A\nHID_ID=0003:000100000:0001\n")
    logger = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
                    0x00, 0x04, 0x09, 0x01, 0x81, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0xC0])
    put("fuzz_hidraw_descriptor", "logger", logger)
    put("fuzz_hidraw_descriptor", "push-pop-long", bytes([0xFE, 0x02, 0x10, 0x00, 0x00, 0x05, 0x01, 0xA4, 0x06, 0x00,
                                                   0xFF, 0xB4, 0x0B, 0x02, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xA1,
                                                   0x02, 0xC0, 0xC0]))
    put("fuzz_hidraw_serial_text", "hex", b"\x09" + b"12345678")
    put("fuzz_hidraw_serial_text", "mixed", b"\x20" + "Ab\u00e9\u20ac\U0001F600".encode() + b"\xc0\xaf\xed\xa0\x80\xf4\x90"
        + b"\xe2\x82")
    put("fuzz_hidraw_serial_text", "tight", b"\x03" + "x\U0001F600y".encode())
    put("fuzz_hidraw_path", "logger", b"\x3d\x6e\x41\x0c\x80" + b"0003:6E3D:0C41.0002\0hidraw3\0"
        b"hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0002/hidraw12")
    put("fuzz_hidraw_path", "short", b"\x3d\x6e\x41\x0c\x20" + b"dev\0hidraw\0hidraw:/vid_6E3D&pid_0c41/a/hidraw1")
    put("fuzz_frame_text", "standard", "123#DEADBEEF")
    put("fuzz_frame_text", "extended-dots", "1F334455#11.22.33")
    put("fuzz_frame_text", "remote", "7FF#R4")
    put("fuzz_frame_text", "length-code", "123#1122334455667788_C")
    put("fuzz_frame_text", "format", b"\xff\x01\x55\x44\x33\x12\x0d\x01\x02\x03\x04\x05\x06\x07\x08")
    put("fuzz_log_line", "line", "(1735000000.123456) can1 123#DEADBEEF")
    put("fuzz_log_line", "extended", "(0000000042.000001) can2 18FEF101#0102030405060708 T\n")
    put("fuzz_log_line", "unsendable", "(1735000000.000000) can0 123##1DEAD\n")
    put("fuzz_log_line", "error-frame", "(1735000000.000000) can0 20000080#0000000000000000")
    put("fuzz_replay_timing", "close-stamps", struct.pack("<IIIIIIIIIIIIIIII", 0, 1735000000, 10, 0, 1735000000,
                                                          20, 0, 1000000, 0, 5000, 0, 9000, 0, 3000, 0, 0))
    put("fuzz_log_line", "format", b"\xff\x00\x00\x00\x00\x10\x20\x30\x40\x01\x02\x03\x04\x04abcd\x02\x01\x02"
        b"\x03\x04\x05")


parser_seeds()


def sim_ops_seeds():
    # Opcodes: inject 0, receive 1, fetch 2, clear receive 3, command 4, send 6,
    # clear transmit 7, answer mode 8, take transmitted 9.
    def command(which, port, a=0, b=0):
        return bytes([4, which, port]) + struct.pack("<II", a, b)

    def send(port, frames):
        out = bytes([6, port, len(frames)])
        for flags, ident, length, data in frames:
            out += bytes([flags]) + struct.pack("<I", ident) + bytes([length]) + data.ljust(8, b"\0")
        return out

    records = b"".join(rx_record(i, 1) for i in range(50))
    data_packet = packet(0x3A, 0x11, 3 * 24, b"".join(rx_record(i, 2) for i in range(3)))[:80]
    put("fuzz_sim_ops", "traffic", bytes([1, 0, 50]) + records + b"\x00" + struct.pack("<H", len(data_packet)) +
        data_packet + bytes([2, 0, 60, 2, 1, 5, 3, 0]))
    put("fuzz_sim_ops", "settings", command(5, 0, 0x1234, 0x5678) + command(4, 0) + command(7, 1, 1000000, 7) +
        command(6, 1) + command(9, 0, 0xAB00FF00, 0x42) + command(8, 0) + command(10, 1) + command(0, 0) +
        command(1, 0) + command(2, 0) + command(11, 0) + command(4, 0) + command(6, 1) + command(8, 1) +
        command(4, 7 | 3 << 3))
    put("fuzz_sim_ops", "refusals", bytes([8, 1, 0x05]) + command(0, 0) + command(7, 0, 5, 5) + bytes([8, 1, 0]) +
        command(6, 0) + bytes([8, 2, 7]) + command(5, 1, 9, 9) + command(4, 1) + bytes([8, 0, 0]))
    frames = [(i % 4, 0x100 + i * 0x01010101, i % 12, bytes(range(i, i + 8))) for i in range(150)]
    put("fuzz_sim_ops", "sends", send(0, frames) + bytes([9, 0, 7, 0]) + send(1, frames[:20]) + bytes([9, 1]))
    put("fuzz_sim_ops", "stray-answer", b"\x00" + struct.pack("<H", 8) + b"\x21\x00\x01\x03\x02\x00\x99\x99" +
        command(0, 0) + b"\x00" + struct.pack("<H", 7) + b"\x3f\x00\x01\x03\x01\x00\x04" + command(6, 1))

    # Resets return at once: a run of them fills the output queue.
    put("fuzz_sim_ops", "reset-run", command(11, 0) * 12 + command(0, 0) + command(4, 0))


sim_ops_seeds()
