#!/usr/bin/python3
"""kelpo replay and the log readers as a user runs them against the simulator build:
timing, loops, bad lines, standard input and the log formats read.

Environment: as tool_run.py says. Arguments: the test classes (or Class.test names) to run.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from tool_case import ToolCase
from tool_run import (TOOL, SIM_LIB, RUNNER, SYSTEM_PYTHON, ENV, kelpo, log_frames, log_seconds,
                      QUIET)


class Replay(ToolCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def write(self, text, name="replay.log"):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def replayed(self, *args, count, extra=()):
        """Replays, then dumps what arrived on both ports through the wired bus."""
        result = kelpo("replay", *args, "+", "dump", "-L", "-n", str(count), "--duration", "3", "--stamps", "device",
                       *extra, simulator_options=QUIET, timeout=60)
        self.assertSucceeds(result)
        return result

    def test_lines_a_logger_cannot_send_are_skipped_and_counted(self):
        path = self.write("(1735000000.000000) can1 123#01\n"
                          "(1735000000.000100) can1 123##1AABB\n"
                          "(1735000000.000200) can1 20000080#0000000000000000\n"
                          "(1735000000.000300) can1 123#1122334455667788_C\n"
                          "(1735000000.000400) can1 124#02\n")
        result = self.replayed("-v", path, count=2)
        self.assertEqual(log_frames(result.stdout), [("can2", "123#01"), ("can2", "124#02")])
        self.assertIn("replay: 2 frames from", result.stderr)
        self.assertIn("3 lines skipped that a logger cannot send", result.stderr)
        for number, why in [(2, "CAN FD frame"), (3, "error frame"), (4, "length code above 8")]:
            self.assertIn(f"replay: {path}:{number}: skipped, {why}\n", result.stderr)

    def test_gap_cap_loops_and_stamps_that_go_backwards_or_overflow(self):
        path = self.write("(1735000000.000000) can1 123#01\n"
                          "(1735003600.000000) can1 123#02\n"       # an hour later
                          "(18446744063.709552) can1 123#03\n"      # centuries later
                          "(1735000000.000000) can1 123#04\n")      # backwards
        start = time.monotonic()
        result = self.replayed("-g", "200", "-l", "2", path, count=8)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual([f for _, f in log_frames(result.stdout)], ["123#0%d" % (i % 4 + 1) for i in range(8)])
        self.assertIn("replay: 8 frames from", result.stderr)
        stamps = [log_seconds(line) for line in result.stdout.splitlines()]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        for i in (0, 1, 4, 5):
            self.assertTrue(0.15 < gaps[i] < 0.6, gaps)   # capped at 200 ms
        for i in (2, 6):
            self.assertLess(gaps[i], 0.1, gaps)            # backwards: at once

    def test_standard_input_is_streamed(self):
        # The first frame must leave while the input is still open: the logger stamps it
        # about 0.6 s before the second, which is written after that pause.
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, *QUIET, "replay", "-x", "-", "+",
                                    "dump", "-L", "-n", "2", "--duration", "5", "--stamps", "device"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=ENV)
        try:
            process.stdin.write("(1735000000.000000) can1 123#01\n")
            process.stdin.flush()
            time.sleep(0.6)
            out, err = process.communicate("(1735000000.000001) can1 123#02\n", timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(log_frames(out), [("can2", "123#01"), ("can2", "123#02")])
        self.assertGreater(log_seconds(lines[1]) - log_seconds(lines[0]), 0.4)
        self.assertIn("replay: 2 frames from -", err)

    def test_leading_gap_kept_unless_skipped(self):
        path = self.write("(1735000000.000000) vcan7 100#00\n"
                          "(1735000001.000000) can1 123#01\n")
        for options, low, high in [((), 0.9, 5), (("-s",), 0, 0.5)]:
            with self.subTest(options=options):
                result = kelpo("replay", "-m", "can1=1", *options, path, simulator_options=QUIET)
                self.assertSucceeds(result)
                seconds = float(re.search(r" in ([\d.]+) s;", result.stderr).group(1))
                self.assertTrue(low <= seconds < high, result.stderr)
                self.assertIn("replay: 1 frame from", result.stderr)
                self.assertIn("1 frame of unmapped interfaces skipped", result.stderr)

    def test_files_that_cannot_be_read(self):
        cases = [(self.folder.name, "Is a directory"),
                 (os.path.join(self.folder.name, "missing.log"), "No such file or directory")]
        for path, reason in cases:
            with self.subTest(path=path):
                self.assertFailsWith(kelpo("replay", path), 1, f"replay: cannot read {path}: {reason}")
        self.assertFailsWith(kelpo("replay", "-l", "2", "-"), 2, "-l needs a file")

    def test_unreadable_lines_and_files_without_frames_are_errors(self):
        sparse = os.path.join(self.folder.name, "sparse.log")
        with open(sparse, "wb") as f:
            f.truncate(1 << 30)  # a gigabyte of NUL bytes, no line end: failed at its start
        cases = [
            (sparse, "sparse.log:1: a NUL byte: not a line of text"),
            (self.write("(1.000000) can1 123#11\n\n(2.000000) can1 1\0" "23#11\n", "nul.log"),
             "nul.log:3: a NUL byte: not a line of text"),
            (self.write("", "empty.log"), "empty.log has no candump log line of a frame"),
            (self.write("\n  \n\t\n", "blank.log"), "blank.log has no candump log line of a frame"),
        ]
        for path, text in cases:
            with self.subTest(path=os.path.basename(path)):
                started = time.monotonic()
                self.assertFailsWith(kelpo("replay", "-x", path), 1, text)
                self.assertLess(time.monotonic() - started, 10)
        result = subprocess.run(RUNNER + [TOOL, "--lib", SIM_LIB, "replay", "-l", "i", "-"], input="\n",
                                capture_output=True, text=True, timeout=60, env=ENV)
        self.assertFailsWith(result, 2, "-l needs a file")
        result = subprocess.run(RUNNER + [TOOL, "--lib", SIM_LIB, "replay", "-"], input="", capture_output=True,
                                text=True, timeout=60, env=ENV)
        self.assertFailsWith(result, 1, "- has no candump log line of a frame")

    def test_a_100_mb_log_replays_in_constant_memory(self):
        # Lines of an unmapped interface go through the reader like any other, cheaply.
        line = "(1735000000.000000) vcan9 1F334455#1122334455667788\n"
        path = os.path.join(self.folder.name, "big.log")
        with open(path, "w") as f:
            block = line * 10000
            for _ in range(100 * 1000 * 1000 // len(block) + 1):
                f.write(block)
            f.write("(1735000000.000000) can1 123#01\n")
        self.assertGreater(os.path.getsize(path), 100 * 1000 * 1000)
        with open(os.path.join(self.folder.name, "err"), "w+") as err:
            process = subprocess.Popen([TOOL, "--lib", SIM_LIB, *QUIET, "replay", "-x", "-m", "can1=1", path],
                                       stdout=subprocess.DEVNULL, stderr=err, env=ENV)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            text = err.read()
        self.assertEqual(process.returncode, 0, text)
        self.assertIn("replay: 1 frame from", text)
        self.assertIn(" frames of unmapped interfaces skipped", text)
        # A sanitizer's shadow memory and quarantine are not the tool's: the bound holds
        # for the plain build.
        if not os.environ.get("KELPO_SANITIZE"):
            self.assertLess(usage.ru_maxrss, 20 * 1024, "peak RSS in KiB")


class LogReaders(ToolCase):
    """A log written by dump -L -o is read, frames intact, by python-can and can-utils."""

    FRAMES = ["123#DEADBEEF", "1F334455#1122", "123#R", "7FF#", "000#0011223344556677", "00000001#R8"]

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "session.log")
        filters = ["-f", "123:1FFFFFFF", "-f", "1F334455:1FFFFFFF", "-f", "7FF:1FFFFFFF", "-f", "0:1FFFFFFE"]
        result = kelpo("send", "1", *self.FRAMES, "+", "dump", "-p", "2", "-n", str(len(self.FRAMES)), "--duration", "20",
                       "-o", self.path, *filters)
        self.assertSucceeds(result)
        with open(self.path) as f:
            self.lines = f.read().splitlines()
        self.assertEqual([line.split(" ", 2)[1:] for line in self.lines], [["can2", f] for f in self.FRAMES])

    def test_python_can_reads_the_log(self):
        script = ("import can, sys\n"
                  "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                  "    print('%.6f %s %X %d %d %d %s' % (m.timestamp, m.channel, m.arbitration_id, m.is_extended_id,"
                  " m.is_remote_frame, m.dlc, bytes(m.data).hex().upper()))\n")
        result = subprocess.run([SYSTEM_PYTHON, "-c", script, self.path], capture_output=True, text=True, timeout=60)
        self.assertSucceeds(result)
        expected = ["can2 123 0 0 4 DEADBEEF", "can2 1F334455 1 0 2 1122", "can2 123 0 1 0 ", "can2 7FF 0 0 0 ",
                    "can2 0 0 0 8 0011223344556677", "can2 1 1 1 8 "]
        read = result.stdout.splitlines()
        self.assertEqual([line.split(" ", 1)[1] for line in read], expected)
        # The host's time stamps as written.
        self.assertEqual([line.split(" ", 1)[0] for line in read], [line[1:18] for line in self.lines])

    def test_log2long_reads_the_log(self):
        result = subprocess.run(["log2long"], input="\n".join(self.lines) + "\n", capture_output=True, text=True,
                                timeout=60)
        self.assertSucceeds(result)
        rows = [" ".join(line.split("'")[0].split()[1:]) for line in result.stdout.splitlines()]
        self.assertEqual(rows, ["can2 123 [4] DE AD BE EF", "can2 1F334455 [2] 11 22", "can2 123 [0] remote request",
                                "can2 7FF [0]", "can2 000 [8] 00 11 22 33 44 55 66 77",
                                "can2 00000001 [8] remote request"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
