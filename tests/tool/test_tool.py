#!/usr/bin/python3
"""The kelpo tool run as a user runs it, as a child process against the simulator build:
finding and opening loggers, frames both ways, generating, statistics, failures, the demo.

Environment: as tool_run.py says. Arguments: the test classes (or Class.test names) to run.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from tool_case import ToolCase
from tool_run import (TOOL, SIM_LIB, RUNNER, ENV, HUMAN_LINE, COMMANDS, kelpo, logger_seconds,
                      log_frames, QUIET)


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

    def test_wire_timing_spaces_frames_as_the_bus_does(self):
        # 20 frames of 8 bytes take 270 us each at port 1's 500 kbit/s: with
        # --sim-wire-timing the other port hears them that far apart (stamped as they leave
        # the bus), without it a report's frames at once.
        def gaps(*options):
            result = kelpo("send", "-c", "20", "1", "123#1122334455667788", "+",
                           "dump", "-p", "2", "-n", "20", "--duration", "20", simulator_options=QUIET + options)
            self.assertSucceeds(result)
            stamps = [logger_seconds(line) for line in result.stdout.splitlines() if HUMAN_LINE.match(line)]
            self.assertEqual(len(stamps), 20, result.stdout)
            return [b - a for a, b in zip(stamps, stamps[1:])]

        self.assertGreaterEqual(min(gaps("--sim-wire-timing")), 268e-6)
        self.assertGreater(gaps().count(0.0), 10)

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
        result = kelpo("stat", "-t", "5", "--bitrate", "500000", "--stamps", "synced")
        self.assertSucceeds(result)
        self.assertRegex(result.stdout, r"\nlogger clock synced: [\d.]+ s (ahead|behind),\s+[\d.]+ ppm (fast|slow),"
                                        r"\s+residual [\d.]+ ms over [\d.]+ s\n")
        self.assertTrue(all(len(line) <= 80 for line in result.stdout.splitlines()), result.stdout)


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
        self.assertIn("4      the logger went away", general.stdout)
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
