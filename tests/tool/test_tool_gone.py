#!/usr/bin/python3
"""A logger that goes away while the tool runs, as a user meets it against the simulator
build (--sim-unplug-at, --sim-replug-at): dump with and without --reconnect, the gap in
pcapng as tshark shows it, a merged dump with one logger leaving, stat, demo, the settings
commands, and send, gen and replay ending with exit status 4; transmit losses
(--sim-fail-writes) making the status 3.

The logger present at load sends numbered background frames every 100 ms on each port
(101 on port 1, 102 on port 2; data bytes 0-3 the tick count, from 0 at each open), so
a run of them shows whether a frame is missing.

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
from tool_run import TOOL, SIM_LIB, ENV, LOG_LINE, kelpo

GONE_LINE = re.compile(r"^(\w+): logger ([0-9A-F]{8}) gone at \d\d:\d\d:\d\d\.\d{3}; (\d+) frames? (\w+) before it",
                       re.M)
GAP_LINE = re.compile(r"gone from \d\d:\d\d:\d\d\.\d{3} to \d\d:\d\d:\d\d\.\d{3} \((\d+\.\d{3}) s\)")
SECOND_LOGGER = ("--sim-plug", "0C42:0000000A", "--sim-traffic")


def ticks(log_text, identifier):
    """The tick counts of the background frames with this identifier, in log order."""
    found = []
    for line in log_text.splitlines():
        match = LOG_LINE.match(line)
        if match and match.group(4).startswith(identifier + "#"):
            found.append(int.from_bytes(bytes.fromhex(match.group(4).split("#")[1][:8]), "little"))
    return found


def runs(counts):
    """counts split where they do not go up by one: the runs of consecutive ticks."""
    split = []
    for count in counts:
        if split and count == split[-1][-1] + 1:
            split[-1].append(count)
        else:
            split.append([count])
    return split


def pcapng_blocks(data):
    """(type, body) of each block of a pcapng file written in little-endian order."""
    blocks, at = [], 0
    while at + 12 <= len(data):
        kind = int.from_bytes(data[at:at + 4], "little")
        length = int.from_bytes(data[at + 4:at + 8], "little")
        blocks.append((kind, data[at + 8:at + length - 4]))
        at += length
    return blocks


def options(body, start):
    """The options of a block body from the offset start: {code: [value, ...]}."""
    found, at = {}, start
    while at + 4 <= len(body):
        code = int.from_bytes(body[at:at + 2], "little")
        length = int.from_bytes(body[at + 2:at + 4], "little")
        if code == 0:
            break
        found.setdefault(code, []).append(body[at + 4:at + 4 + length])
        at += 4 + (length + 3) // 4 * 4
    return found


def stamp(value):
    """A pcapng time stamp (high word first) in microseconds."""
    return int.from_bytes(value[0:4], "little") << 32 | int.from_bytes(value[4:8], "little")


class Gone(ToolCase):
    """dump, stat and the senders when their logger goes away."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def timed(self, *args, simulator_options=()):
        start = time.monotonic()
        result = kelpo(*args, simulator_options=simulator_options)
        return result, time.monotonic() - start

    def test_dump_without_reconnect_says_it_writes_what_it_fetched_and_ends_with_4(self):
        log = self.path("gone.log")
        result, took = self.timed("dump", "--duration", "20", "-L", "-o", log,
                                  simulator_options=("--sim-unplug-at", "12345678:1"))
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertLess(took, 10, "the dump ended when the logger went, not at its duration")
        gone = GONE_LINE.findall(result.stderr)
        self.assertEqual(len(gone), 1, result.stderr)
        self.assertEqual(gone[0][:2], ("dump", "12345678"))
        fetched = int(gone[0][2])
        # What was fetched is written, to the file and standard output alike, every tick
        # from the first.
        with open(log) as file:
            written = file.read()
        self.assertEqual(written, result.stdout)
        self.assertEqual(len(written.splitlines()), fetched)
        for identifier in ("101", "102"):
            self.assertEqual(runs(ticks(written, identifier)), [list(range(len(ticks(written, identifier))))])
            self.assertGreaterEqual(len(ticks(written, identifier)), 8)
        self.assertNotIn("gap", result.stderr)

    def test_dump_with_reconnect_resumes_and_marks_the_gap(self):
        log, pcap = self.path("gap.log"), self.path("gap.pcapng")
        result, took = self.timed("dump", "--duration", "4.5", "--reconnect", "-o", log, "-w", pcap,
                                  simulator_options=("--sim-unplug-at", "12345678:1", "--sim-replug-at",
                                                     "12345678:2.5"))
        # The gap makes the capture incomplete; the logger's going did not end it.
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertGreater(took, 4.0)
        self.assertIn("waiting for it to come back", result.stderr)
        self.assertRegex(result.stderr, r"dump: logger 12345678 back at \d\d:\d\d:\d\d\.\d{3}\n")
        self.assertRegex(result.stderr, r"dump: 1 gap while the logger was away, \d+\.\d{3} s in all\n")
        seconds = float(GAP_LINE.search(result.stderr).group(1))
        self.assertGreater(seconds, 1.2)
        self.assertLess(seconds, 2.5)
        with open(log) as file:
            written = file.read()
        # Both sides of the gap whole: the ticks before it from 0, and again from 0 after
        # the logger came back (its count starts at each open).
        for identifier in ("101", "102"):
            before, after = runs(ticks(written, identifier))
            self.assertEqual(before[0], 0)
            self.assertEqual(after[0], 0)
            self.assertGreaterEqual(len(before), 8)
            self.assertGreaterEqual(len(after), 10)
        counts = [int(n) for n in re.findall(r"port \d: (\d+) frames", result.stderr)]
        self.assertEqual(sum(counts), len(written.splitlines()))

        with open(pcap, "rb") as file:
            blocks = pcapng_blocks(file.read())
        packets = [body for kind, body in blocks if kind == 6]
        self.assertEqual(len(packets), len(written.splitlines()))
        # An interface statistics block for each of the logger's interfaces, spanning the gap.
        statistics = [body for kind, body in blocks if kind == 5]
        self.assertEqual(sorted(int.from_bytes(body[0:4], "little") for body in statistics), [0, 1])
        for body in statistics:
            found = options(body, 12)
            self.assertIn(b"logger 12345678 gone from", found[1][0])
            start_us, end_us = stamp(found[2][0]), stamp(found[3][0])
            self.assertAlmostEqual((end_us - start_us) / 1e6, seconds, delta=0.002)
        # The first packet after the gap carries the comment; none other does.
        commented = [i for i, body in enumerate(packets) if 1 in options(body, 20 + 16)]
        self.assertEqual(len(commented), 1)
        first_after = commented[0]
        gap_end = stamp(options(statistics[0], 12)[3][0])
        packet_us = [stamp(body[4:12]) for body in packets]
        self.assertTrue(all(us < gap_end - seconds * 1e6 + 1000 for us in packet_us[:first_after]))
        self.assertTrue(all(us >= gap_end for us in packet_us[first_after:]))

        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed (scripts/deps installs it)")
        shown = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.number", "-e", "frame.comment"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = [line.split("\t") for line in shown.stdout.splitlines()]
        self.assertEqual(len(rows), len(packets))
        with_comment = [row for row in rows if len(row) > 1 and row[1]]
        self.assertEqual(len(with_comment), 1, shown.stdout)
        self.assertEqual(int(with_comment[0][0]), first_after + 1)
        self.assertRegex(with_comment[0][1], r"^logger 12345678 " + GAP_LINE.pattern + ": none of its frames")

    def test_ctrl_c_while_waiting_for_the_logger_ends_at_once(self):
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "--sim-unplug-at", "12345678:0.5", "dump", "-L",
                                    "--reconnect"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, err = process.communicate(timeout=30)
        self.assertLess(time.monotonic() - start, 3, err)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("waiting for it to come back", err)
        self.assertRegex(err, r"dump: 1 gap while the logger was away")
        self.assertEqual(len(out.splitlines()), int(GONE_LINE.search(err).group(3)))

    def test_merged_dump_with_one_logger_leaving(self):
        # Without --reconnect the merged dump ends too, with what both loggers gave.
        result, took = self.timed("dump", "-d", "12345678", "-d", "0000000A", "-L", "--duration", "20",
                                  simulator_options=SECOND_LOGGER + ("--sim-unplug-at", "0000000A:1"))
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertLess(took, 10)
        gone = GONE_LINE.findall(result.stderr)
        self.assertEqual([g[1] for g in gone], ["0000000A"])
        leaving = [line for line in result.stdout.splitlines() if "0000000A-can" in line]
        self.assertEqual(len(leaving), int(gone[0][2]))
        # Each frame once, the ticks of both loggers whole from the first.
        for serial in ("12345678", "0000000A"):
            for identifier, port in (("101", "can1"), ("102", "can2")):
                counts = ticks("\n".join(line.replace(serial + "-" + port, port) for line in result.stdout.splitlines()
                                         if serial + "-" + port in line), identifier)
                self.assertEqual(counts, list(range(len(counts))), serial + " " + port)
                self.assertGreaterEqual(len(counts), 8)

        # With it the other logger flows on through the gap and the one that left rejoins.
        log = self.path("merged.log")
        result = kelpo("dump", "-d", "12345678", "-d", "0000000A", "--reconnect", "--duration", "4", "-o", log,
                       simulator_options=SECOND_LOGGER + ("--sim-unplug-at", "0000000A:1", "--sim-replug-at",
                                                          "0000000A:2"))
        self.assertEqual(result.returncode, 3, result.stderr)
        with open(log) as file:
            lines = file.read().splitlines()

        def of(interface, identifier):
            return ticks("\n".join(line.replace(interface, "can1") for line in lines if interface in line),
                         identifier)
        for identifier, interface in (("101", "-can1"), ("102", "-can2")):
            staying = of("12345678" + interface, identifier)
            self.assertEqual(runs(staying), [list(range(len(staying)))], "the staying logger lost no frame")
            self.assertGreaterEqual(len(staying), 30)
            before, after = runs(of("0000000A" + interface, identifier))
            self.assertEqual((before[0], after[0]), (0, 0))
            self.assertGreaterEqual(len(after), 10)
        self.assertRegex(result.stderr, r"dump: logger 0000000A: 1 gap while the logger was away")
        self.assertNotRegex(result.stderr, r"logger 12345678: \d+ gaps?")

    def test_stat_ends_with_4_or_waits_with_reconnect(self):
        result, took = self.timed("stat", "-b", "500000", "-t", "20",
                                  simulator_options=("--sim-unplug-at", "12345678:0.5"))
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertLess(took, 10)
        self.assertEqual(GONE_LINE.findall(result.stderr)[0][:2], ("stat", "12345678"))
        result = kelpo("stat", "-b", "500000", "-t", "3", "--reconnect",
                       simulator_options=("--sim-unplug-at", "12345678:0.5", "--sim-replug-at", "12345678:1.5"))
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertRegex(result.stdout, r"1 gap while the logger was away, \d+\.\d{3} s in all\n  " + GAP_LINE.pattern)
        # Frames of both sides are counted: more than the half second before the gap holds.
        self.assertGreater(int(re.search(r"port 1: .*\((\d+) frames\)", result.stdout).group(1)), 10)

    def test_senders_end_at_once_with_what_they_sent(self):
        replay_log = self.path("replay.log")
        with open(replay_log, "w") as file:
            for i in range(500):
                file.write(f"({1000 + i / 100:.6f}) can1 123#{i:04X}\n")
        # Each with its summary's count: send's counts what the library took (losses said
        # beside it), gen's and replay's what went. At full speed on a timed wire the
        # transmit buffer holds frames when the logger goes, which the library counts lost.
        unplug = ("--sim-unplug-at", "12345678:1")
        cases = [
            ("send", ("send", "-c", "500", "-i", "10", "1", "123#11"), unplug, r"queued (\d+) frames? for port 1",
             True, (50, 150)),
            ("gen", ("gen", "1", "--rate", "100", "-n", "500"), unplug, r"gen: sent (\d+) frames? on port 1", False,
             (50, 150)),
            ("gen", ("gen", "1", "--rate", "0"), ("--sim-wire-timing",) + unplug, r"gen: sent (\d+) frames? on port 1",
             False, (1000, 20000)),
            ("replay", ("replay", replay_log), unplug, r"replay: (\d+) frames? from", False, (50, 150)),
        ]
        for name, args, simulator_options, summary, with_losses, (least, most) in cases:
            with self.subTest(args):
                result, took = self.timed(*args, simulator_options=simulator_options)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertLess(took, 4, "ended at once, not after its 5 s of frames")
                gone = GONE_LINE.findall(result.stderr)
                self.assertEqual(len(gone), 1, result.stderr)
                self.assertEqual((gone[0][0], gone[0][3]), (name, "sent"))
                sent = int(gone[0][2])
                self.assertGreater(sent, least)
                self.assertLess(sent, most)
                lost = re.search(r"; (\d+) frames? lost on the way to the logger", result.stderr)
                counted = int(re.search(summary, result.stderr).group(1))
                self.assertEqual(counted, sent + (int(lost.group(1)) if lost and with_losses else 0), result.stderr)

    def test_transmit_losses_make_the_status_3(self):
        # A report whose write fails loses the frames it carried; the summaries say how
        # many, count none of them as sent, and the run is incomplete.
        replay_log = self.path("losses.log")
        with open(replay_log, "w") as file:
            for i in range(5):
                file.write(f"({1000 + i / 1000:.6f}) can1 123#{i:02X}\n")
        cases = [
            (("send", "-c", "5", "1", "123#11"), r"queued 5 frames for port 1; (\d+) frames? lost on the way", 5),
            (("gen", "1", "-n", "5", "--rate", "1000"), r"gen: sent (\d+) frames? .*; (\d+) frames? lost on the way",
             5),
            (("replay", replay_log), r"replay: (\d+) frames? from .*; (\d+) frames? lost on the way", 5),
        ]
        for args, summary, queued in cases:
            with self.subTest(args[0]):
                result = kelpo(*args, simulator_options=("--sim-fail-writes", "12345678:1"))
                self.assertEqual(result.returncode, 3, result.stderr)
                counts = [int(n) for n in re.search(summary, result.stderr).groups()]
                lost = counts[-1]
                self.assertGreaterEqual(lost, 1)
                if len(counts) == 2:
                    self.assertEqual(counts[0] + lost, queued, result.stderr)
                # Without the failed write, nothing is lost and the status is 0.
                clean = kelpo(*args)
                self.assertSucceeds(clean)
                self.assertNotIn("lost on the way", clean.stderr)

    def test_demo_says_the_logger_went(self):
        result, took = self.timed("demo", simulator_options=("--sim-unplug-at", "12345678:0.3"))
        self.assertFailsWith(result, 4, "demo: the logger went away")
        self.assertLess(took, 2.5, "the demo did not watch the full three seconds")

    def test_settings_commands_that_fail_because_the_logger_went(self):
        # A logger that answers nothing times out; gone meanwhile, the failure says why.
        silent_then_gone = ("--sim-empty", "--sim-plug", "0C42:0000000B", "--sim-silent", "--sim-unplug-at",
                            "0000000B:0.5")
        for args in (("info",), ("set", "led", "1")):
            with self.subTest(args):
                self.assertFailsWith(kelpo(*args, simulator_options=silent_then_gone), 4,
                                     "(logger 0000000B has gone: unplugged, reset or powered off)")

    def test_bad_simulator_schedules(self):
        cases = [
            (("--sim-unplug-at", "12345678"), "bad --sim-unplug-at '12345678' (SERIAL:SECONDS"),
            (("--sim-replug-at", "12345678:-1"), "bad --sim-replug-at"),
            (("--sim-unplug-at", "0000000B:1"), "no virtual logger has that serial number"),
            (("--sim-empty", "--sim-unplug-at", "12345678:1"), "no virtual logger has that serial number"),
        ]
        for options_given, text in cases:
            with self.subTest(options_given):
                self.assertFailsWith(kelpo("list", simulator_options=options_given), 2, text)
        self.assertFailsWith(kelpo("dump", "--remote", "127.0.0.1", "-d", "12345678-1", "--reconnect"), 2,
                             "--reconnect waits for a logger of this machine")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
