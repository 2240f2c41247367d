#!/usr/bin/python3
"""The kelpo tool run as a user runs it, as a child process against the simulator build.

Environment: KELPO_TOOL (the program), KELPO_SIM_LIB (the simulator build), and
optionally KELPO_RUNNER (a ;-separated command that runs a Windows program under Wine).
Arguments: the test classes (or Class.test names) to run.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["KELPO_TOOL"]
SIM_LIB = os.environ["KELPO_SIM_LIB"]
RUNNER = [part for part in os.environ.get("KELPO_RUNNER", "").split(";") if part]
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has python3-can
# The simulated logger's clock starts at the host's UTC time; device stamps read it as local time.
ENV = dict(os.environ, TZ="UTC")

# One received frame in the human view: time stamp, port, identifier, length, data.
HUMAN_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}  port ([12])  ([0-9A-F]{3}|[0-9A-F]{8}) +\[(\d+)\]  (.*)$")
LOG_LINE = re.compile(r"^\((\d{10})\.(\d{6})\) (can[12]) (\S+)$")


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


class ToolCase(unittest.TestCase):
    def assertSucceeds(self, result):
        self.assertEqual(result.returncode, 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")

    def assertFailsWith(self, result, status, text):
        self.assertEqual(result.returncode, status, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, f"one line expected:\n{result.stderr}")
        self.assertTrue(lines[0].startswith("kelpo: "), lines[0])
        self.assertIn(text, lines[0])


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

    def test_a_silent_logger_times_out(self):
        result = kelpo("info", simulator_options=("--sim-empty", "--sim-plug", "0C41:00000001", "--sim-silent"))
        self.assertFailsWith(result, 1, "reading the firmware version of logger 00000001: "
                                        "no answer from the logger within 2000 ms, 0x10100")

    def test_a_library_that_is_not_kelpo(self):
        result = subprocess.run(RUNNER + [TOOL, "--lib", os.path.join(os.path.dirname(TOOL), "no-such-library"), "list"],
                                capture_output=True, text=True, timeout=60)
        self.assertFailsWith(result, 1, "cannot load the library")

    def test_every_command_has_help(self):
        for command in ["list", "info", "set", "reset", "dump", "send", "gen", "replay", "demo"]:
            with self.subTest(command=command):
                result = kelpo(command, "--help")
                self.assertSucceeds(result)
                self.assertTrue(result.stdout.startswith("usage: kelpo " + command), result.stdout)
                self.assertIn("example", result.stdout)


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

    def test_ctrl_c_ends_a_generator(self):
        status, out, err = self.interrupt(["gen", "1", "--rate", "1000"], "stderr")
        self.assertEqual(status, 130, err)
        self.assertEqual(out, "")
        self.assertRegex(err, r"\ngen: sent \d+ frames? on port 1 in [\d.]+ s: [\d.]+ frames/s \(asked 1000\)")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
