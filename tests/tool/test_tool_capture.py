#!/usr/bin/python3
"""kelpo dump's captures as a user runs them against the simulator build: stamps, options,
filters, lost frames and pcapng; writes that fail; Ctrl-C ending every command.

Environment: as tool_run.py says. Arguments: the test classes (or Class.test names) to run.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from tool_case import ToolCase
from tool_run import (TOOL, SIM_LIB, RUNNER, ENV, HUMAN_LINE, LOG_LINE, kelpo, log_frames,
                      summaries, log_seconds, whole_pcapng_blocks, QUIET)


class Capture(ToolCase):
    """What dump shows and writes: stamps, options, filters, lost frames, pcapng."""

    def test_status_line_on_an_80_column_terminal(self):
        # Standard output and standard error on one pseudo-terminal of 80 columns, as
        # a user runs dump: no piece of text between line starts may reach the last
        # column, where the terminal would wrap it onto a line of its own.
        import fcntl
        import pty
        import struct
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "dump", "--duration", "2.5"], stdout=slave, stderr=slave,
                                   env=ENV)
        os.close(slave)
        output = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program has ended and closed the terminal
                break
            if not chunk:
                break
            output += chunk
        os.close(master)
        self.assertEqual(process.wait(timeout=20), 0)
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", output.decode())
        self.assertIn("frames/s", text)
        pieces = [piece for line in text.split("\n") for piece in line.split("\r")]
        self.assertEqual([piece for piece in pieces if len(piece) >= 80], [])

    def test_device_stamps_keep_the_timing_the_host_stamps_lose(self):
        # The frames reach the receive buffer 0.3 s apart but are fetched together after send.
        for stamps, low, high in [("host", 0, 0.1), ("device", 0.25, 1.0)]:
            with self.subTest(stamps=stamps):
                result = kelpo("send", "-i", "300", "1", "123#01", "123#02", "+",
                               "dump", "-p", "2", "-L", "-n", "2", "--duration", "20", "-f", "123:7FF",
                               "--stamps", stamps, simulator_options=QUIET)
                self.assertSucceeds(result)
                lines = result.stdout.splitlines()
                self.assertEqual(log_frames(result.stdout), [("can2", "123#01"), ("can2", "123#02")])
                gap = log_seconds(lines[1]) - log_seconds(lines[0])
                self.assertTrue(low <= gap < high, f"{stamps} stamps {gap:.6f} s apart")
                # The logger's clock is the host's UTC time, read here as local time with TZ=UTC.
                self.assertLess(abs(log_seconds(lines[0]) - time.time()), 10)

    @unittest.skipIf(os.environ.get("KELPO_SANITIZE"), "a sanitizer's slower fetches put milliseconds of jitter "
                     "into the arrival times the young fit is made from; the plain and clang builds run it")
    def test_synced_stamps_keep_the_loggers_steadiness_on_the_host_clock(self):
        # The logger present at load sends frame 101 on port 1 every 100 ms. The model
        # maps once its finished half seconds span two seconds: up to 4 s in.
        result = kelpo("dump", "-L", "-p", "1", "-f", "101:C00007FF", "--duration", "6", "--stamps", "synced")
        self.assertSucceeds(result)
        stamps = [log_seconds(line) for line in result.stdout.splitlines()]
        self.assertGreater(len(stamps), 30)
        self.assertIn("dump: logger clock synced: ", result.stderr)
        unsynced = int(re.search(r"dump: (\d+) frames? stamped with the host's time at fetch", result.stderr).group(1))
        self.assertTrue(10 <= unsynced < len(stamps) - 5, result.stderr)
        gaps = [b - a for a, b in zip(stamps[unsynced:], stamps[unsynced + 1:])]
        self.assertTrue(all(abs(gap - 0.1) < 0.001 for gap in gaps), gaps)
        self.assertLess(abs(stamps[-1] - time.time()), 5)
        self.assertFailsWith(kelpo("dump", "--stamps", "wall"), 2, "bad --stamps 'wall' (host, device or synced)")

    def test_standard_output_carries_only_frames(self):
        result = kelpo("send", "1", "123#DEADBEEF", "+", "set", "led", "1", "+",
                       "dump", "-p", "2", "-L", "-n", "1", "--duration", "20", simulator_options=QUIET)
        self.assertSucceeds(result)
        self.assertEqual(log_frames(result.stdout), [("can2", "123#DEADBEEF")])
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
        for text in ["queued 1 frame", "LED set", "dump: port 2: 1 frame"]:
            self.assertIn(text, result.stderr)

    def test_view_options(self):
        stamp = r"\(\d{10}\.\d{6}\)"
        body = r"  port 2  123       \[4\]  41 42 00 FF"
        cases = [
            (["-ta"], stamp + body + "$"),
            (["-tA"], r"\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\)" + body + "$"),
            (["-tz"], r"\(000\.000000\)" + body + "$"),
            (["-td", "-H"], r"\(000\.000000\)" + body + "$"),
            (["-x"], r"\.\d{6}" + body + "  aux 0x00$"),
            (["-a"], r"\.\d{6}" + body + r" +'AB\.\.'$"),
            (["-c"], "^\x1b\\[34m.*" + body + "\x1b\\[0m$"),
            (["--subsecond-hz", "32768"], r"\d\d:\d\d:\d\d\+\d{5}" + body + "$"),
            (["--subsecond-hz", "1000"], r"\d\d:\d\d:\d\d\.\d{3}" + body + "$"),
        ]
        for options, pattern in cases:
            with self.subTest(options=options):
                result = kelpo("send", "1", "123#414200FF", "+", "dump", "-p", "2", "-n", "1", "--duration", "20",
                               *options, simulator_options=QUIET)
                self.assertSucceeds(result)
                self.assertRegex(result.stdout.rstrip("\n"), pattern)
        result = kelpo("dump", "-e", "-Ln1", "--duration", "20")
        self.assertSucceeds(result)
        self.assertIn("forwards no error frames", result.stderr)
        self.assertEqual(len(log_frames(result.stdout)), 1, result.stdout)

    def test_candump_filters(self):
        frames = ["123#01", "00000123#02", "123#R", "124#03", "12345678#04"]
        cases = [
            ("123:7FF", ["123#01", "00000123#02", "123#R"]),
            ("123~7FF", ["124#03", "12345678#04"]),
            ("123:C00007FF", ["123#01"]),
            ("00000123:9FFFFFFF", ["00000123#02"]),
            ("12345678:1FFFFFFF", ["12345678#04"]),
            ("123:400007FF,124:7FF", ["123#01", "00000123#02", "124#03"]),
        ]
        args = []
        for text, _ in cases:
            args += ["+", "send", "1", *frames, "+", "dump", "-p", "2", "-L", "--duration", "0.4", "-f", text]
        result = kelpo(*args[1:], simulator_options=QUIET)
        self.assertSucceeds(result)
        received = [frame for _, frame in log_frames(result.stdout)]
        counts = summaries(result.stderr)
        self.assertEqual(counts, [len(expected) for _, expected in cases], result.stderr)
        for (text, expected), count in zip(cases, counts):
            self.assertEqual(received[:count], [self.formatted(e) for e in expected], text)
            received = received[count:]

    @staticmethod
    def formatted(frame):
        """The frame as the log writes it (standard identifiers in 3 digits, extended in 8)."""
        ident, data = frame.split("#")
        return ("%08X" if len(ident) > 3 else "%03X") % int(ident, 16) + "#" + data

    def test_lost_frames_are_counted_and_end_with_status_3(self):
        # The receive buffer of port 2 fills while gen sends, before dump fetches.
        result = kelpo("gen", "1", "--rate", "0", "--count", "150000", "+", "dump", "-p", "2", "-L",
                       "--duration", "1.5", simulator_options=QUIET, timeout=120)
        self.assertEqual(result.returncode, 3, result.stderr)
        summary = re.search(r"^dump: port 2: (\d+) frames; lost: port 2: (\d+)$", result.stderr, re.M)
        self.assertIsNotNone(summary, result.stderr)
        arrived, lost = int(summary.group(1)), int(summary.group(2))
        self.assertGreater(lost, 0)
        self.assertEqual(arrived + lost, 150000)
        self.assertEqual(len(result.stdout.splitlines()), arrived)
        self.assertIn(f"dump: {lost} frames lost: the logger's receive buffer was full", result.stderr)

    def test_no_loss_ends_with_status_0_and_both_ports_counted(self):
        result = kelpo("dump", "-n", "4", "--duration", "20")
        self.assertSucceeds(result)
        self.assertRegex(result.stderr, r"dump: port 1: \d+ frames?, port 2: \d+ frames?; lost: port 1: 0, port 2: 0\n$")

    def test_output_dash_is_standard_output(self):
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run(RUNNER + [TOOL, "--lib", SIM_LIB, *QUIET, "send", "1", "123#01", "+", "dump",
                                              "-p", "2", "-n", "1", "--duration", "20", "-o", "-"],
                                    capture_output=True, text=True, timeout=60, cwd=folder, env=ENV)
            self.assertSucceeds(result)
            self.assertEqual(log_frames(result.stdout), [("can2", "123#01")])
            self.assertEqual(os.listdir(folder), [])

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed (scripts/deps installs it)")
    def test_tshark_reads_pcapng_with_the_interface_of_each_port(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "capture.pcapng")
            result = kelpo("send", "1", "123#DEADBEEF", "1F334455#R2", "+", "send", "2", "456#01", "+",
                           "dump", "-n", "3", "--duration", "20", "-w", path, "--stamps", "device",
                           simulator_options=QUIET)
            self.assertSucceeds(result)
            self.assertEqual(result.stdout, "")
            read = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.interface_name", "-e", "can.id",
                                   "-e", "can.flags.xtd", "-e", "can.flags.rtr", "-e", "can.len", "-e", "data",
                                   "-e", "frame.time_epoch"],
                                  capture_output=True, text=True, timeout=60)
            self.assertSucceeds(read)
            rows = sorted(line.split("\t") for line in read.stdout.splitlines())
            self.assertEqual([row[:6] for row in rows],
                             [["can1", str(0x456), "0", "0", "1", "01"],
                              ["can2", str(0x123), "0", "0", "4", "deadbeef"],
                              ["can2", str(0x1F334455), "1", "1", "2", "0000"]])
            for row in rows:
                self.assertLess(abs(float(row[6]) - time.time()), 10)


class WriteFailures(ToolCase):
    """A write that fails ends the command with exit status 1, the system's reason and
    what was written; a capture file ends on a whole line or block."""

    def test_standard_output_on_a_full_device(self):
        cases = [
            (("dump", "--duration", "1"), "dump: writing standard output: No space left on device; 0 of "),
            (("dump", "-o", "-", "--duration", "1"), "dump: writing standard output: No space left on device"),
            (("dump", "-w", "-", "--duration", "1"), "dump: writing standard output: No space left on device"),
            (("list",), "writing standard output: No space left on device"),
            (("info",), "writing standard output: No space left on device"),
            (("--help",), "writing standard output: No space left on device"),
        ]
        for args, text in cases:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([TOOL, "--lib", SIM_LIB, *args], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=60, env=ENV)
                self.assertFailsWith(result, 1, text)

    def test_a_reader_that_has_gone_with_sigpipe_ignored(self):
        # As under systemd: the write fails with EPIPE instead of killing the program.
        def ignore_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "dump"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=ENV, preexec_fn=ignore_sigpipe)
        try:
            self.assertRegex(process.stdout.readline(), HUMAN_LINE)
            process.stdout.close()
            err = process.stderr.read()
            process.wait(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 1, err)
        self.assertRegex(err, r"^kelpo: dump: writing standard output: Broken pipe \(its reader has gone\); "
                              r"\d+ of \d+ frames? written\n$")

    def test_captures_on_a_full_file_system_end_on_a_whole_record(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        with tempfile.TemporaryDirectory() as folder:
            # A 16 KiB file system of its own, in a mount namespace of this test only.
            script = ('mount -t tmpfs -o size=16k kelpo "$1" || exit 77; shift; "$@"; status=$?; '
                      'cp "$KELPO_DIR"/* "$KELPO_OUT"/ 2>/dev/null; exit $status')
            out = os.path.join(folder, "out")
            mount = os.path.join(folder, "full")
            os.mkdir(out)
            os.mkdir(mount)
            for option, name in [("-o", "capture.log"), ("-w", "capture.pcapng")]:
                with self.subTest(option=option):
                    command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", mount,
                               TOOL, "--lib", SIM_LIB, "gen", "1", "--rate", "0", "--count", "2000", "+",
                               "dump", option, os.path.join(mount, name), "--duration", "3"]
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                            env=dict(ENV, KELPO_DIR=mount, KELPO_OUT=out))
                    if result.returncode == 77 or "unshare:" in result.stderr:
                        self.skipTest("no tmpfs of its own here: " + result.stderr.strip())
                    self.assertEqual(result.returncode, 1, result.stderr)
                    failure = result.stderr.splitlines()[-1]
                    match = re.match(r"kelpo: dump: writing .*: No space left on device; (\d+) of \d+ frames "
                                     r"written, each whole$", failure)
                    self.assertTrue(match, result.stderr)
                    with open(os.path.join(out, name), "rb") as f:
                        data = f.read()
                    if option == "-o":
                        lines = data.decode().splitlines(keepends=True)
                        self.assertTrue(all(LOG_LINE.match(line.rstrip("\n")) and line.endswith("\n")
                                            for line in lines), data[-200:])
                        self.assertEqual(len(lines), int(match.group(1)))
                    else:
                        blocks = whole_pcapng_blocks(data)
                        self.assertIsNotNone(blocks, "not whole blocks")
                        self.assertEqual(max(blocks - 3, 0), int(match.group(1)))  # header and two interfaces


class Interrupt(ToolCase):
    """Ctrl-C ends a dump or a generator cleanly: summary, slot closed, status 130."""

    def interrupt(self, args, started):
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=ENV)
        try:
            stream = process.stdout if started == "stdout" else process.stderr
            first = stream.readline()
            self.assertTrue(first, "the program ended before it was interrupted")
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        if started == "stdout":
            return process.returncode, first + out, err
        return process.returncode, out, first + err

    def test_ctrl_c_ends_a_dump(self):
        status, out, err = self.interrupt(["dump"], "stdout")
        self.assertEqual(status, 130, err)
        self.assertRegex(err, r"dump: port 1: \d+ frames?, port 2: \d+ frames?; lost: port 1: 0, port 2: 0\n$")

    def test_an_idle_dump_waits_without_using_the_processor(self):
        # A logger without traffic: the dump blocks in the library's wait until Ctrl-C
        # closes the slot under it. The program's main thread uses no processor time.
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, *QUIET, "dump"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=ENV)
        try:
            time.sleep(1)
            ticks = os.sysconf("SC_CLK_TCK")

            def main_thread_seconds():
                with open(f"/proc/{process.pid}/task/{process.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / ticks

            before = main_thread_seconds()
            time.sleep(2)
            used = main_thread_seconds() - before
            started = time.monotonic()
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertLess(used, 0.02, "seconds of processor time in 2 s")
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(process.returncode, 130, err)
        self.assertEqual(out, "")
        self.assertIn("dump: port 1: 0 frames, port 2: 0 frames; lost: port 1: 0, port 2: 0\n", err)

    def test_ctrl_c_ends_a_replay_of_idle_standard_input(self):
        # One line arrives, then the writer of the pipe stays silent without closing
        # it: Ctrl-C must not wait for the next line.
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "replay", "-"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        try:
            process.stdin.write("(1.000000) can1 123#DEADBEEF\n")
            process.stdin.flush()
            time.sleep(1)
            started = time.monotonic()
            process.send_signal(signal.SIGINT)
            process.wait(timeout=10)
            ended = time.monotonic() - started
            err = process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdin.close()
        self.assertLess(ended, 5)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("replay: 1 frame from - to logger 12345678 (port 1: 1, port 2: 0)", err)

    def test_ctrl_c_ends_a_generator(self):
        status, out, err = self.interrupt(["gen", "1", "--rate", "1000"], "stderr")
        self.assertEqual(status, 130, err)
        self.assertEqual(out, "")
        self.assertRegex(err, r"\ngen: sent \d+ frames? on port 1 in [\d.]+ s: [\d.]+ frames/s \(asked 1000\)")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
