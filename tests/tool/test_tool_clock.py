#!/usr/bin/python3
"""kelpo dump over several loggers whose clocks are wrong: the merged capture, its formats,
and its command line, run as a user runs it against the simulator build.

Environment and arguments as for test_tool.py.
"""
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from tool_run import ENV, SIM_LIB, TOOL, kelpo
from tool_case import ToolCase

A, B = "0000000A", "0000000B"
# Two plugged loggers with the background traffic of the logger present at load (frames
# 101 and 102 every 100 ms, data bytes 0-3 the tick), clocks 100 ppm fast and 3 s ahead,
# 50 ppm slow and 2 s behind.
DRIFTING = ("--sim-plug", "0C41:" + A, "--sim-clock", "100:3", "--sim-plug", "0C41:" + B, "--sim-clock", "-50:-2",
            "--sim-traffic")
# "(1735000000.123456)  0000000A  port 1  101       [8]  00 01 ...  [not synced]"
MERGED_LINE = re.compile(r"^\((\d+\.\d{6})\)  ([0-9A-F]{8})  port ([12])  ([0-9A-F]+) +\[(\d+)\]  ([0-9A-F ]*?)"
                         r"(  \[not synced\])?$")


def drift(values):
    """How far the later half of values lies from the earlier half, median to median: what
    the simulator's late wake-ups, which make single frames late, do not move."""
    half = len(values) // 2
    return statistics.median(values[half:]) - statistics.median(values[:half])


def pcapng_blocks(data):
    """(type, body) of each block of a little-endian pcapng capture."""
    blocks, offset = [], 0
    while offset < len(data):
        kind, length = struct.unpack_from("<II", data, offset)
        blocks.append((kind, data[offset + 8:offset + length - 4]))
        offset += length
    return blocks


class Merge(ToolCase):
    def test_drifting_loggers_merge_in_true_order_on_the_host_clock(self):
        launched = time.time()
        result = kelpo("dump", "-d", A, "-d", B, "--stamps", "synced", "-t", "a", "-p", "1", "-f", "101:C00007FF",
                       "--duration", "20", simulator_options=DRIFTING)
        ended = time.time()
        self.assertSucceeds(result)
        rows = [MERGED_LINE.match(line) for line in result.stdout.splitlines()]
        self.assertTrue(rows and all(rows), result.stdout)
        frames = [(float(m.group(1)), m.group(2), struct.unpack("<I", bytes.fromhex(m.group(6))[:4])[0],
                   m.group(7) is not None) for m in rows]
        stamps = [frame[0] for frame in frames]
        self.assertEqual(stamps, sorted(stamps), "the merge is in stamp order")
        lines = {}
        for logger, rate in ((A, 100), (B, -50)):
            mine = [frame for frame in frames if frame[1] == logger]
            counted = re.search(rf"dump: logger {logger}: port 1: (\d+) frames", result.stderr)
            self.assertEqual(int(counted.group(1)), len(mine), result.stderr)
            # The first frames are marked (host's time at fetch) until the model's finished
            # half seconds span two seconds (2.5 to 4 s in, with their phase), then none.
            marked = [frame[3] for frame in mine]
            first_synced = marked.index(False)
            self.assertTrue(12 <= first_synced <= 45 and not any(marked[first_synced:]), marked)
            self.assertIn(f"dump: logger {logger}: {first_synced} frames stamped with the host's time", result.stderr)
            # Once the fit spans five seconds, the frames stay on the host's 100 ms grid: the
            # logger's own clock would move the later half of the last 14 s 0.7 ms (100 ppm)
            # and 0.35 ms (50 ppm) off the earlier half; and tick 0 falls within the run.
            # A sanitizer's slower fetches put jitter into the arrival times the fit is made
            # from, enough to tilt it a few tens of ppm; the plain and clang builds judge it.
            on_grid = [stamp - 0.1 * tick for stamp, _, tick, _ in mine[first_synced + 30:]]
            if not os.environ.get("KELPO_SANITIZE"):
                self.assertLess(abs(drift(on_grid)), 0.2e-3, f"{logger}: {drift(on_grid) * 1e3:.3f} ms")
            start = statistics.median(on_grid)
            self.assertTrue(launched < start < ended - 18, (launched, start, ended))
            self.assertRegex(result.stderr, rf"dump: logger {logger} clock synced: [\d.]+ s "
                                            rf"{'ahead' if rate > 0 else 'behind'}, [\d.]+ ppm "
                                            rf"{'fast' if rate > 0 else 'slow'}")
            lines[logger] = start
        # Both loggers started their traffic as the dump opened them, one right after the
        # other: 3 s and -2 s of clock error are gone, not 5 s apart.
        self.assertLess(abs(lines[A] - lines[B]), 0.05, lines)
        # Each sends every 100 ms, so in true order their synced frames take turns.
        phase = (lines[A] - lines[B]) % 0.1
        if 0.002 < phase < 0.098:
            turns = [logger for _, logger, _, marked in frames[-60:]]
            self.assertTrue(all(x != y for x, y in zip(turns, turns[1:])), turns)

    def test_host_stamps_are_not_marked_unsynced(self):
        result = kelpo("dump", "-d", A, "-d", B, "-t", "a", "-n", "20", simulator_options=DRIFTING)
        self.assertSucceeds(result)
        rows = [MERGED_LINE.match(line) for line in result.stdout.splitlines()]
        self.assertTrue(len(rows) == 20 and all(rows), result.stdout)
        self.assertEqual([m.group(0) for m in rows if m.group(7)], [], "host stamps marked [not synced]")
        self.assertNotIn("stamped with the host's time", result.stderr)

    def test_log_and_pcapng_name_an_interface_per_logger_and_port(self):
        with tempfile.TemporaryDirectory() as folder:
            log, capture = f"{folder}/merged.log", f"{folder}/merged.pcapng"
            result = kelpo("dump", "-d", B, "-d", A, "-f", "100:C0000700", "--duration", "1.5", "-o", log, "-w", capture,
                           simulator_options=DRIFTING)
            self.assertSucceeds(result)
            with open(log) as file:
                entries = [line.split() for line in file.read().splitlines()]
            with open(capture, "rb") as file:
                blocks = pcapng_blocks(file.read())
        stamps = [float(entry[0].strip("()")) for entry in entries]
        self.assertEqual(stamps, sorted(stamps))
        names = [B + "-can1", B + "-can2", A + "-can1", A + "-can2"]
        self.assertEqual({entry[1] for entry in entries}, set(names))
        for logger in (A, B):
            counts = re.search(rf"dump: logger {logger}: port 1: (\d+) frames?, port 2: (\d+) frames?", result.stderr)
            self.assertEqual([int(counts.group(1)), int(counts.group(2))],
                             [sum(entry[1] == f"{logger}-can{port}" for entry in entries) for port in (1, 2)])
        interfaces = [body for kind, body in blocks if kind == 1]
        # Each interface's first option is its name (if_name): code, length, text.
        self.assertEqual([body[12:12 + struct.unpack_from("<H", body, 10)[0]].decode() for body in interfaces], names)
        packets = [body for kind, body in blocks if kind == 6]
        self.assertEqual(len(packets), len(entries))
        for body, entry in zip(packets, entries):
            interface, high, low = struct.unpack_from("<III", body)
            self.assertEqual(names[interface], entry[1])
            self.assertEqual((high << 32 | low) / 1e6, float(entry[0].strip("()")))
            self.assertEqual(body[20 + 8 + 4], int(entry[1][-1]))  # data byte 4: the port that sent it

    def test_count_ends_the_readers_of_idle_loggers_and_leaves_them_to_open_again(self):
        # The logger present at load sends; the plugged one stays silent, its reader waiting.
        started = time.monotonic()
        result = kelpo("dump", "-d", "12345678", "-d", A, "-n", "5", "-L", "+", "info", "-d", A,
                       simulator_options=("--sim-plug", "0C41:" + A))
        self.assertSucceeds(result)
        self.assertLess(time.monotonic() - started, 20)
        lines = result.stdout.splitlines()
        self.assertTrue(all(re.match(r"^\(\d+\.\d{6}\) 12345678-can[12] \S+$", line) for line in lines[:5]), lines)
        self.assertTrue(lines[5].startswith(f"logger {A}, "), lines[5:])
        self.assertIn(f"dump: logger {A}: port 1: 0 frames, port 2: 0 frames", result.stderr)

    def test_ctrl_c_ends_every_reader_and_writes_what_they_fetched(self):
        # One logger sends, the other's reader waits in the library until Ctrl-C.
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "--sim-plug", "0C41:" + A, "dump", "-d", A, "-d", "12345678",
                                    "-L"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        try:
            time.sleep(1)  # a few frames of the sending logger held or written
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 130, err)
        written = out.splitlines()
        self.assertTrue(written, err)
        counts = re.search(r"dump: logger 12345678: port 1: (\d+) frames?, port 2: (\d+) frames?", err)
        self.assertEqual(int(counts.group(1)) + int(counts.group(2)), len(written), err)
        self.assertIn(f"dump: logger {A}: port 1: 0 frames, port 2: 0 frames", err)

    def test_bad_command_lines(self):
        for args, options, text in [
                (("dump", "-d", A, "-d", B, "--stamps", "device"), DRIFTING, "no common time line"),
                (("dump", "-d", A, "-d", "0"), DRIFTING, f"names logger {A} a second time"),
                (("dump",), ("--sim-clock", "100:3"), "--sim-clock follows the --sim-plug"),
                (("dump",), ("--sim-plug", "0C41:0000000A", "--sim-clock", "fast"), "bad --sim-clock 'fast'"),
                (("dump",), ("--sim-traffic",), "--sim-traffic applies to --sim-plug loggers")]:
            with self.subTest(args=args, options=options):
                self.assertFailsWith(kelpo(*args, simulator_options=options), 2, text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
