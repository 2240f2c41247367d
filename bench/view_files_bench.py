#!/usr/bin/python3
"""Benchmark of kelpo-view on a capture file of ten million frames: a pcapng file made here
(two ports, 64 identifiers, a decoded Engine frame among them) is indexed as the view does
it, then 100 windows of random span and cursor (two signals plotted, 1,000 pixel columns)
are answered. Prints, as ratios to their bounds: the indexing rate (bound: at least
INDEX_RATE frames a second), the 95th percentile of a window's answer (bound 200 ms, the
time a zoom may take), and the process's memory (bound: ANON_BOUND MiB of anonymous
memory at its peak, the index itself being files mapped from disk). Exits 1 when a bound
is exceeded.

Arguments: the number of frames (default 10,000,000).
"""
import json
import os
import pathlib
import random
import resource
import shutil
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "tests"))

from quorix_kelpo.view.decode import Databases  # noqa: E402
from quorix_kelpo.view.file_view import Files, FileView  # noqa: E402
from view_helpers import write_dbc  # noqa: E402

INDEX_RATE = 50_000        # frames a second, at least
WINDOW_BOUND = 0.200       # seconds for the 95th percentile of a window's answer
ANON_BOUND = 400           # MiB of anonymous memory at the peak
WINDOWS = 100
START = 1_700_000_000.0
PERIOD_US = 25             # 40,000 frames a second over both ports


def write_pcapng(path, frames):
    """frames SocketCAN frames, 25 us apart, alternating ports can1 and can2."""
    def block(kind, body):
        padded = body + b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(padded) + 12) + padded + struct.pack("<I", len(padded) + 12)

    def interface(name):
        options = struct.pack("<HH", 2, len(name)) + name + b"\0" * (-len(name) % 4) + struct.pack("<HH", 0, 0)
        return block(1, struct.pack("<HHI", 227, 0, 16) + options)
    header, frame, trailer = struct.Struct("<7I"), struct.Struct(">IB3x8s"), struct.pack("<I", 48)
    start = int(START * 1e6)
    with open(path, "wb") as out:
        out.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        out.write(interface(b"can1") + interface(b"can2"))
        chunk = []
        for n in range(frames):
            stamp = start + n * PERIOD_US
            if n % 8 == 0:
                raw = (n // 8) % 60000
                identifier, data = 0x123, bytes([raw & 0xFF, raw >> 8, 40 + n % 100, 2, 0, 0, 0, 0])
            else:
                identifier, data = 0x100 + n % 64, n.to_bytes(8, "little")
            chunk.append(header.pack(6, 48, n & 1, stamp >> 32, stamp & 0xFFFFFFFF, 16, 16)
                         + frame.pack(identifier, 8, data) + trailer)
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def memory():
    """(anonymous MiB now, peak resident MiB) of this process."""
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return int(fields["RssAnon"].split()[0]) / 1024, peak


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    folder = tempfile.mkdtemp(prefix="kelpo-view-bench-")
    try:
        path = os.path.join(folder, "capture.pcapng")
        write_pcapng(path, frames)
        databases = Databases()
        databases.load(write_dbc(pathlib.Path(folder)))
        files = Files([path], folder)
        anon_before, _ = memory()
        started = time.perf_counter()
        files.start()
        peak_anon = anon_before
        while not files.done.wait(0.2):
            peak_anon = max(peak_anon, memory()[0])
        index_time = time.perf_counter() - started
        (index,) = files.indexes
        if index.error or index.frames != frames:
            print(f"the index failed: {index.error or index.frames}")
            return 1
        view = FileView(files, databases)
        first, last = index.span
        generator = random.Random(1)
        answers = []
        for _ in range(WINDOWS):
            width = (last - first) * 10 ** generator.uniform(-6, 0)
            t0 = generator.uniform(first, last - width)
            took = time.perf_counter()
            answer = view.window(t0, t0 + width, t0 + width / 2, 1000,
                                 [["can1:123:s", "Speed"], ["can1:123:s", "Temp"]])
            json.dumps(answer, separators=(",", ":"))
            answers.append(time.perf_counter() - took)
            peak_anon = max(peak_anon, memory()[0])
        answers.sort()
        p95 = answers[int(len(answers) * 0.95) - 1]
        anon, peak_rss = memory()
        files.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    rate = frames / index_time
    rows = [
        (f"view files: {frames:,} frames indexed in {index_time:.1f} s ({rate:,.0f} frames/s)", INDEX_RATE / rate),
        (f"view files: a window answered in {p95 * 1e3:.0f} ms (p95 of {WINDOWS}; median "
         f"{answers[len(answers) // 2] * 1e3:.0f} ms)", p95 / WINDOW_BOUND),
        (f"view files: anonymous memory peak {peak_anon:.0f} MiB (now {anon:.0f}; resident peak "
         f"{peak_rss:.0f} MiB with the mapped index)", peak_anon / ANON_BOUND),
    ]
    for name, ratio in rows:
        print(f"{name:90} {ratio:8.3f}")
    return 0 if all(ratio <= 1.0 for _, ratio in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
