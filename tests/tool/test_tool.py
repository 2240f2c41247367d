#!/usr/bin/python3
"""The kelpo tool run as a user runs it, as a child process against the simulator build.

Environment: KELPO_TOOL (the program), KELPO_SIM_LIB (the simulator build), and
optionally KELPO_RUNNER (a ;-separated command that runs a Windows program under Wine).
Arguments: the test classes (or Class.test names) to run.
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

TOOL = os.environ["KELPO_TOOL"]
SIM_LIB = os.environ["KELPO_SIM_LIB"]
RUNNER = [part for part in os.environ.get("KELPO_RUNNER", "").split(";") if part]
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has python3-can
# The simulated logger's clock starts at the host's UTC time; device stamps read it as local time.
ENV = dict(os.environ, TZ="UTC")

# One received frame in the human view: time stamp, port, identifier, length, data.
HUMAN_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}  port ([12])  ([0-9A-F]{3}|[0-9A-F]{8}) +\[(\d+)\]  (.*)$")
LOG_LINE = re.compile(r"^\((\d{10})\.(\d{6})\) (can[12]) (\S+)$")


COMMANDS = ["list", "info", "set", "reset", "dump", "send", "gen", "replay", "stat", "demo", "bridge", "serve"]


def kelpo(*args, simulator_options=(), timeout=60):
    """Runs kelpo with the simulator build; returns the completed process."""
    command = RUNNER + [TOOL, "--lib", SIM_LIB, *simulator_options, *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=ENV)


def logger_seconds(line):
    """The logger's time stamp of a human-view line, in seconds (the simulator counts the
    sub-second part in microseconds)."""
    stamp = time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")
    return time.mktime(stamp) + float(line[19:26])


def log_frames(stdout):
    """The (interface, frame) pairs of candump log lines."""
    frames = []
    for line in stdout.splitlines():
        match = LOG_LINE.match(line)
        if match:
            frames.append((match.group(3), match.group(4)))
    return frames


class Discovery(ToolCase):
    PLUGGED = ("--sim-plug", "0C42:00000002", "--sim-plug", "0C41:00000001")

    def test_list_shows_loggers_in_library_order(self):
        result = kelpo("list", simulator_options=self.PLUGGED)
        self.assertSucceeds(result)
        rows = [line.split() for line in result.stdout.splitlines()[1:]]
        self.assertEqual(rows, [["0", "0x0C41", "00000001", "free"],
                                ["1", "0x0C41", "12345678", "free"],
                                ["2", "0x0C42", "00000002", "free"]])

    def test_device_by_position_or_serial_number(self):
        for device, serial in [("0", "00000001"), ("2", "00000002"), ("12345678", "12345678"),
                               ("0x2", "00000002"), ("0000000001", None)]:
            with self.subTest(device=device):
                result = kelpo("info", "-d", device, simulator_options=self.PLUGGED)
                if serial is None:
                    self.assertFailsWith(result, 2, "bad device")
                else:
                    self.assertSucceeds(result)
                    self.assertTrue(result.stdout.startswith(f"logger {serial}, "), result.stdout)

    def test_info_shows_module_and_both_ports(self):
        result = kelpo("info")
        self.assertSucceeds(result)
        text = result.stdout
        self.assertRegex(text, r"firmware version +0x[0-9A-F]{4}\n")
        self.assertRegex(text, r"clock +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n")
        self.assertRegex(text, r"battery +\d+\.\d\d V\n")
        self.assertRegex(text, r"module status +0x[0-9A-F]{8}\n")
        self.assertRegex(text, r" +port 1 +port 2\n")
        pair = r"0x[0-9A-F]{8} 0x[0-9A-F]{8}"
        for label, value in [("BaudSW", r"0x[0-9A-F]{2}"), ("operating mode", r"0x[0-9A-F]{4} 0x[0-9A-F]{4}"),
                             ("status", pair), (r"bit rate \(UDefBaudSP\)", pair),
                             (r"bit rate in use \(BaudSP\)", pair), ("filter", r"0x[0-9A-F]{2} " + pair)]:
            self.assertRegex(text, rf"\n  {label} +{value} +{value}\n")

    def test_set_then_info_shows_the_new_settings(self):
        result = kelpo("set", "mode", "1", "0x1234", "0x5678", "+", "set", "bitrate", "2", "0x11", "34",
                       "+", "set", "filter", "2", "1", "0x102", "3", "+", "set", "clock", "2030-01-02", "03:04:05",
                       "+", "set", "led", "1", "+", "set", "qc-led", "0", "+", "info")
        self.assertSucceeds(result)
        text = result.stdout
        self.assertRegex(text, r"\n  operating mode +0x1234 0x5678 ")
        self.assertRegex(text, r"\n  bit rate in use \(BaudSP\) +0x[0-9A-F]{8} 0x[0-9A-F]{8} +0x00000011 0x00000022\n")
        self.assertRegex(text, r"\n  filter +0x[0-9A-F]{2} 0x[0-9A-F]{8} 0x[0-9A-F]{8} +0x01 0x00000102 0x00000003\n")
        self.assertIn("clock                    2030-01-02 03:04:05\n", text)

    def test_set_and_reset_need_valid_values(self):
        for args in [("set", "clock", "2044-01-01", "00:00:00"), ("set", "clock", "2031-02-29", "12:00:00"),
                     ("set", "led", "256"), ("set", "mode", "3", "1", "2"), ("set", "volume", "11"),
                     ("reset", "extra")]:
            with self.subTest(args=args):
                self.assertFailsWith(kelpo(*args), 2, args[0] + ": ")
        self.assertSucceeds(kelpo("reset"))


class Frames(ToolCase):
    def test_dump_shows_background_traffic_of_both_ports(self):
        result = kelpo("dump", "-n", "8", "--duration", "20")
        self.assertSucceeds(result)
        matches = [HUMAN_LINE.match(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(matches), 8, result.stdout)
        self.assertTrue(all(matches), result.stdout)
        ports = [m.group(1) for m in matches]
        self.assertEqual(set(ports), {"1", "2"})
        summary = re.search(r"dump: port 1: (\d+) frames?, port 2: (\d+) frames?", result.stderr)
        self.assertIsNotNone(summary, result.stderr)
        self.assertEqual((int(summary.group(1)), int(summary.group(2))), (ports.count("1"), ports.count("2")))

    def test_frames_sent_on_port_1_are_dumped_on_port_2(self):
        # Filters keep the simulator's background traffic out (identifiers 101, 102, 18FEF10x).
        result = kelpo("send", "-c", "2", "1", "123#DEADBEEF", "1F334455#11.22", "7FF#R3", "+",
                       "dump", "-p", "2", "-L", "-n", "6", "--duration", "20",
                       "-f", "123:1FFFFFFF", "-f", "1F334455:1FFFFFFF", "-f", "7FF:1FFFFFFF")
        self.assertSucceeds(result)
        self.assertIn("queued 6 frames for port 1", result.stderr)
        expected = [("can2", "123#DEADBEEF"), ("can2", "1F334455#1122"), ("can2", "7FF#R3")] * 2
        self.assertEqual(log_frames(result.stdout), expected)

    def test_gen_frames_arrive_in_order(self):
        result = kelpo("gen", "1", "--rate", "0", "--count", "256", "+",
                       "dump", "-p", "2", "-L", "-n", "256", "--duration", "20", "-f", "0:700")
        self.assertSucceeds(result)
        report = re.search(r"gen: sent 256 frames on port 1 in [\d.]+ s: [\d.]+ frames/s \(as fast as possible\); "
                           r"transmit buffer full \d+ times", result.stderr)
        self.assertIsNotNone(report, result.stderr)
        expected = [("can2", "%03X#%s" % (i, (i.to_bytes(8, "little")).hex().upper())) for i in range(256)]
        self.assertEqual(log_frames(result.stdout), expected)

    def test_replay_maps_interfaces_to_ports(self):
        log = ("(1735000000.000000) can1 123#DEADBEEF\n"
               "(1735000000.400000) can2 1F334455#1122\n"
               "\n"
               "(1735000000.400100) can1 321#R\n")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "small.log")
            with open(path, "w") as f:
                f.write(log)
            filters = ["-f", "123:1FFFFFFF", "-f", "1F334455:1FFFFFFF", "-f", "321:1FFFFFFF"]
            result = kelpo("replay", path, "+", "dump", "-n", "3", "--duration", "20", *filters)
            self.assertSucceeds(result)
            self.assertIn("replay: 3 frames from " + path, result.stderr)
            self.assertIn("(port 1: 2, port 2: 1)", result.stderr)
            # Through the wired bus, port 1's frames arrive on port 2 and port 2's on port 1.
            received = {}
            for line in result.stdout.splitlines():
                match = HUMAN_LINE.match(line)
                if match:
                    received[(match.group(1), match.group(2))] = logger_seconds(line)
            self.assertEqual(sorted(received), [("1", "1F334455"), ("2", "123"), ("2", "321")])
            # The log's 0.4 s gap is kept, by the simulator's arrival stamps (in microseconds).
            self.assertGreaterEqual(received[("1", "1F334455")] - received[("2", "123")], 0.35)

            mapped = kelpo("replay", "-x", "-m", "can2=1", path)
            self.assertSucceeds(mapped)
            self.assertIn("(port 1: 1, port 2: 0)", mapped.stderr)
            self.assertIn("2 frames of unmapped interfaces skipped", mapped.stderr)

            with open(path, "a") as f:
                f.write("(1735000001.000000) can1 12345#\n(1735000001.5) can1 123#00\n")
            self.assertFailsWith(kelpo("replay", path), 1, "small.log:6: not a candump log line")


QUIET = ("--sim-empty", "--sim-plug", "0C41:00000001")  # one logger without background traffic


def summaries(stderr):
    """The per-dump frame counts of port 2 from dump -p 2 summaries, in order."""
    return [int(n) for n in re.findall(r"^dump: port 2: (\d+) frames?", stderr, re.M)]


def log_seconds(line):
    match = LOG_LINE.match(line)
    return int(match.group(1)) + int(match.group(2)) * 1e-6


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

    def test_synced_stamps_keep_the_loggers_steadiness_on_the_host_clock(self):
        # The logger present at load sends frame 101 on port 1 every 100 ms.
        result = kelpo("dump", "-L", "-p", "1", "-f", "101:C00007FF", "--duration", "4.5", "--stamps", "synced")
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


class Generate(ToolCase):
    def test_cangen_modes(self):
        cases = [
            (["-I", "7E0", "-D", "DEADBEEF"], lambda i, f: f == "7E0#DEADBEEF"),
            (["-I", "12345", "-L", "2", "-D", "i"], lambda i, f: f == "00012345#" + i.to_bytes(2, "little").hex().upper()),
            (["-I", "i", "-L", "i", "-D", "AABB"], lambda i, f: f == "%03X#" % i + "AABB000000000000"[:2 * (i % 9)]),
            (["-e", "-I", "r", "-L", "r", "-D", "r"], lambda i, f: len(f.split("#")[0]) == 8 and len(f.split("#")[1]) <= 16),
            (["-g", "0.5", "-I", "r"], lambda i, f: int(f.split("#")[0], 16) <= 0x7FF and len(f.split("#")[1]) == 16),
        ]
        for options, check in cases:
            with self.subTest(options=options):
                # -g 0 sends as fast as the link takes them; a later -g wins.
                result = kelpo("gen", "1", "-n", "12", "-g", "0", *options, "+", "dump", "-p", "2", "-L", "-n", "12",
                               "--duration", "20", simulator_options=QUIET)
                self.assertSucceeds(result)
                frames = [frame for _, frame in log_frames(result.stdout)]
                self.assertEqual(len(frames), 12, result.stdout)
                for i, frame in enumerate(frames):
                    self.assertTrue(check(i, frame), f"frame {i}: {frame}")
        self.assertFailsWith(kelpo("gen", "1", "--rate", "5", "-g", "10"), 2, "not both")
        self.assertFailsWith(kelpo("gen", "1", "-L", "9"), 2, "bad length mode")
        self.assertFailsWith(kelpo("gen", "1", "-D", "ABC"), 2, "bad data mode")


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
        self.assertLess(usage.ru_maxrss, 20 * 1024, "peak RSS in KiB")


class Statistics(ToolCase):
    def test_rates_bus_load_and_identifier_table(self):
        result = kelpo("gen", "1", "-n", "100", "-g", "0", "-I", "123", "-D", "1122334455667788", "+",
                       "gen", "2", "-n", "10", "-g", "0", "-I", "12345678", "-L", "0", "+",
                       "stat", "-t", "1", "--bitrate", "500000", simulator_options=QUIET)
        self.assertSucceeds(result)
        text = result.stdout
        # 100 frames of 135 bits (8 data bytes, worst-case stuffing) in about a second at 500 kbit/s
        span = re.search(r"^([\d.]+) s, bus load at 500000 bit/s$", text, re.M)
        port2 = re.search(r"^port 2: +([\d.]+) frames/s  bus load +([\d.]+) %  \(100 frames\)$", text, re.M)
        self.assertIsNotNone(span, text)
        self.assertIsNotNone(port2, text)
        seconds = float(span.group(1))
        self.assertAlmostEqual(float(port2.group(2)), 100 * 135 * 100 / (500000 * seconds), delta=0.05)
        self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
        port1 = re.search(r"^port 1: .* \(10 frames\)$", text, re.M)
        self.assertIsNotNone(port1, text)
        self.assertRegex(text, r"\n2 +123 +100 +[\d.]+ +\[8\]  11 22 33 44 55 66 77 88\n")
        self.assertRegex(text, r"\n1 +12345678 +10 +[\d.]+ +\[0\]  \n")
        self.assertFailsWith(kelpo("stat"), 2, "needs the bus's bit rate")

    def test_synced_stamps_report_the_fit_of_the_loggers_clock(self):
        result = kelpo("stat", "-t", "4", "--bitrate", "500000", "--stamps", "synced")
        self.assertSucceeds(result)
        self.assertRegex(result.stdout, r"\nlogger clock synced: [\d.]+ s (ahead|behind),\s+[\d.]+ ppm (fast|slow),"
                                        r"\s+residual [\d.]+ ms over [\d.]+ s\n")
        self.assertTrue(all(len(line) <= 80 for line in result.stdout.splitlines()), result.stdout)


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


class Failures(ToolCase):
    def test_failures_name_what_failed_and_exit_non_zero(self):
        cases = [
            (("info",), ("--sim-empty",), 1, "no logger found"),
            (("list",), ("--sim-empty",), 1, "no logger found"),
            (("info", "-d", "7"), (), 1, "no logger at list position 7 (1 listed"),
            (("info", "-d", "DEADBEEF"), (), 1, "no logger with serial number DEADBEEF is listed"),
            (("info", "-d", "zz"), (), 2, "bad device 'zz'"),
            (("send", "1", "12G#00"), (), 2, "send: bad frame '12G#00'"),
            (("send", "1", "800#00"), (), 2, "a standard identifier is at most 7FF"),
            (("send", "1", "123#001122334455667788"), (), 2, "more than 8 data bytes"),
            (("send", "3", "123#00"), (), 2, "bad port '3'"),
            (("dump", "-z"), (), 2, "unknown option -z"),
            (("dump", "-f", "123"), (), 2, "bad filter"),
            (("frob",), (), 2, "unknown command 'frob'"),
            (("info", "+"), (), 2, "a + must stand between two commands"),
        ]
        for args, options, status, text in cases:
            with self.subTest(args=args):
                self.assertFailsWith(kelpo(*args, simulator_options=options), status, text)

    def test_small_faults(self):
        result = kelpo("help", "dump")
        self.assertSucceeds(result)
        self.assertTrue(result.stdout.startswith("usage: kelpo dump"), result.stdout)
        self.assertEqual(result.stdout, kelpo("dump", "--help").stdout)
        general = kelpo("--help")
        self.assertSucceeds(general)
        self.assertIn("3 dump lost frames", general.stdout)
        self.assertIn("130 after Ctrl-C", general.stdout)
        cases = [
            (("help", "frob"), (), 2, "help: unknown command 'frob'"),
            (("list",), ("--sim-plug", "1234:2"), 2, "lists loggers of product 0C41 or 0C42 only"),
            (("send", "1", "123#1122334455667788_E"), (), 2, "the logger sends length codes 0 to 8 only"),
            (("dump", "-t", "q"), (), 2, "bad time-stamp mode 'q'"),
            (("dump", "--stamps", "gps"), (), 2, "bad --stamps 'gps'"),
            (("dump", "-o", "x.log", "-l"), (), 2, "not both"),
            (("dump", "-f", "123:7FF,12G:7FF"), (), 2, "bad filter '12G:7FF'"),
        ]
        for args, options, status, text in cases:
            with self.subTest(args=args):
                self.assertFailsWith(kelpo(*args, simulator_options=options), status, text)

    @unittest.skipIf(RUNNER, "the hidraw nodes in /sys are Linux's")
    def test_a_logger_node_the_user_may_not_open_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            for node, vendor in [("hidraw3", "00006E3D"), ("hidraw4", "0000046D")]:
                folder = os.path.join(root, "sys", "class", "hidraw", node, "device")
                os.makedirs(folder)
                with open(os.path.join(folder, "uevent"), "w") as f:
                    f.write(f"DRIVER=hid-generic\nHID_ID=0003:{vendor}:00000C41\nHID_NAME=x\n")
            os.makedirs(os.path.join(root, "dev"))
            env = dict(ENV, KELPO_SYSROOT=root)
            for command in ("list", "info"):
                with self.subTest(command=command):
                    result = subprocess.run([TOOL, "--lib", SIM_LIB, "--sim-empty", command], capture_output=True,
                                            text=True, timeout=60, env=env)
                    self.assertFailsWith(result, 1, f"no logger found that you may open: {root}/dev/hidraw3 "
                                                    "(No such file or directory); install the udev rule")
                    self.assertIn("plugdev", result.stderr)
                    self.assertNotIn("hidraw4", result.stderr)
            # The node of another vendor is not a logger: the plain message.
            os.rename(os.path.join(root, "sys", "class", "hidraw", "hidraw3"), os.path.join(root, "hidraw3"))
            result = subprocess.run([TOOL, "--lib", SIM_LIB, "--sim-empty", "list"], capture_output=True, text=True,
                                    timeout=60, env=env)
            self.assertFailsWith(result, 1, "no logger found: the scan listed none")

    def test_a_silent_logger_times_out(self):
        result = kelpo("info", simulator_options=("--sim-empty", "--sim-plug", "0C41:00000001", "--sim-silent"))
        self.assertFailsWith(result, 1, "reading the firmware version of logger 00000001: "
                                        "no answer from the logger within 2000 ms, 0x10100")

    def test_a_library_that_is_not_kelpo(self):
        result = subprocess.run(RUNNER + [TOOL, "--lib", os.path.join(os.path.dirname(TOOL), "no-such-library"), "list"],
                                capture_output=True, text=True, timeout=60)
        self.assertFailsWith(result, 1, "cannot load the library")

    def test_every_command_has_help(self):
        for command in ["list", "info", "set", "reset", "dump", "send", "gen", "replay", "stat", "demo"]:
            with self.subTest(command=command):
                result = kelpo(command, "--help")
                self.assertSucceeds(result)
                self.assertTrue(result.stdout.startswith("usage: kelpo " + command), result.stdout)
                self.assertIn("example", result.stdout)

    def test_help_fits_80_columns(self):
        for args in [("--help",), *((command, "--help") for command in COMMANDS)]:
            with self.subTest(args=args):
                result = kelpo(*args)
                self.assertSucceeds(result)
                wide = [line for line in result.stdout.splitlines() if len(line) > 80]
                self.assertEqual(wide, [])


class Demo(ToolCase):
    def test_demo_finds_the_simulator_build_beside_the_tool(self):
        result = subprocess.run(RUNNER + [TOOL, "--sim", "demo"], capture_output=True, text=True, timeout=60,
                                cwd=tempfile.gettempdir())
        self.assertSucceeds(result)
        text = result.stdout
        self.assertIn("1. Scanning for loggers: 1 found\n   #0  product 0x0C41  serial 12345678\n", text)
        self.assertIn("firmware version", text)
        self.assertEqual(text.count("<- sent on port 1"), 3, text)
        self.assertRegex(text, r"port 2  123 +\[4\]  DE AD BE EF   <- sent on port 1")
        self.assertRegex(text, r"6\. What happened: the 3 frames sent on port 1 arrived on port 2 .*\n"
                               r" +along with \d+ frames of other traffic \(port 1: [1-9]\d*, port 2: [1-9]\d*\)")


def whole_pcapng_blocks(data):
    """The count of pcapng blocks if data is a run of whole blocks, else None."""
    at = count = 0
    while at + 12 <= len(data):
        length = int.from_bytes(data[at + 4:at + 8], "little")
        if length < 12 or at + length > len(data) or data[at + length - 4:at + length] != data[at + 4:at + 8]:
            return None
        at += length
        count += 1
    return count if at == len(data) else None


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
