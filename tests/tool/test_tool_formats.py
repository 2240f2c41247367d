#!/usr/bin/python3
"""The capture formats of kelpo dump and kelpo replay against their peers, as a user runs
them with the simulator build: what dump writes (candump log, ASC, BLF, TRC, pcapng, each
also gzipped) read by python-can and tshark; what python-can writes replayed with every
frame arriving; malformed files refused with their line or offset.

Environment: as tool_run.py says. Arguments: the test classes (or Class.test names) to run.
"""
import gzip
import os
import subprocess
import sys
import tempfile
import unittest

from tool_case import ToolCase
from tool_run import TOOL, SIM_LIB, ENV, SYSTEM_PYTHON, kelpo, log_frames, log_seconds, QUIET

# Frames sent on port 1 arrive on port 2 through the simulator's wired bus.
SENT = ["123#DEADBEEF", "1F334455#1122", "7FF#", "001#R", "00000002#R5", "456#0102030405060708"]
# python-can's reader of each format gives our port 2 back as this channel (formats.md).
PYTHON_CHANNEL = {"log": "can2", "asc": 1, "blf": 1, "trc": 2}

READ_WITH_PYTHON_CAN = r"""
import json, sys, can
name = sys.argv[1]
if ".asc" in name:
    reader = can.ASCReader(name if not name.endswith(".gz") else __import__("gzip").open(name, "rt"),
                           relative_timestamp=False)
elif name.endswith(".gz"):
    import gzip, io
    kind = {".blf": can.BLFReader, ".trc": can.TRCReader, ".log": can.CanutilsLogReader}[name[-7:-3]]
    reader = kind(gzip.open(name, "rb") if kind is can.BLFReader else gzip.open(name, "rt"))
else:
    reader = can.LogReader(name)
print(json.dumps([[round(m.timestamp * 1e6), m.channel, m.arbitration_id, m.is_extended_id, m.is_remote_frame,
                   m.dlc, m.data.hex()] for m in reader]))
"""


def frame_fields(text):
    """(identifier, extended, remote, length, data hex) of a cansend frame."""
    ident, rest = text.split("#")
    remote = rest.startswith("R")
    length = int(rest[1:] or 0) if remote else len(rest) // 2
    return int(ident, 16), len(ident) == 8, remote, length, "" if remote else rest.lower()


class Formats(ToolCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def dumped(self, name, *extra):
        """Sends SENT, dumps it into name and on standard output as a candump log."""
        result = kelpo("send", "1", *SENT, "+", "dump", "-p", "2", "-n", str(len(SENT)), "--duration", "10",
                       "-L", "-o", self.path(name), *extra, simulator_options=QUIET)
        self.assertSucceeds(result)
        self.assertEqual([frame for _, frame in log_frames(result.stdout)],
                         ["123#DEADBEEF", "1F334455#1122", "7FF#", "001#R", "00000002#R5", "456#0102030405060708"])
        return [round(log_seconds(line) * 1e6) for line in result.stdout.splitlines()]

    def python_can_reads(self, name):
        import json
        result = subprocess.run([SYSTEM_PYTHON, "-c", READ_WITH_PYTHON_CAN, self.path(name)], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_python_can_reads_what_dump_writes(self):
        for name in ["a.log", "a.asc", "a.blf", "a.trc", "b.asc.gz", "b.blf.gz", "b.trc.gz", "b.log.gz"]:
            with self.subTest(name=name):
                stamps = self.dumped(name)
                suffix = name.split(".")[1]
                read = self.python_can_reads(name)
                if suffix == "trc":  # python-can's TRC reader ignores the file's start
                    self.assertEqual(len(read), len(SENT) - 2)  # and skips remote frames
                    start = stamps[0] // 1000 * 1000
                    kept = [s for s, text in zip(stamps, SENT) if "#R" not in text]
                    self.assertEqual([r[0] for r in read], [s - start for s in kept])
                    expected = [frame_fields(text) for text in SENT if "#R" not in text]
                else:
                    self.assertEqual([r[0] for r in read], stamps)
                    expected = [frame_fields(text) for text in SENT]
                self.assertEqual([tuple(r[2:]) for r in read], [tuple(e[:4]) + (e[4],) for e in expected])
                self.assertEqual({r[1] for r in read}, {PYTHON_CHANNEL[suffix]})

    def test_a_gap_is_marked_where_the_format_has_a_place(self):
        # The background logger goes away for 1.5 s; dump --reconnect writes each format.
        names = {"gap.asc": "// ", "gap.trc": ";   ", "gap.blf": None}
        for name, mark in names.items():
            with self.subTest(name=name):
                result = kelpo("dump", "--duration", "3.5", "--reconnect", "-o", self.path(name),
                               simulator_options=("--sim-unplug-at", "12345678:1", "--sim-replug-at",
                                                  "12345678:2.5"))
                self.assertEqual(result.returncode, 3, result.stderr)  # incomplete: a gap
                self.assertRegex(result.stderr, r"dump: 1 gap while the logger was away")
                data = open(self.path(name), "rb").read()
                if mark is None:
                    self.assertNotIn(b"went away", data)
                    continue
                remarks = [line for line in data.decode().splitlines() if line.startswith(mark) and "12345678" in line]
                self.assertEqual(len(remarks), 1, remarks)
                self.assertIn("none of its frames of that time are in the capture", remarks[0])
                read = self.python_can_reads(name)  # the remark is no frame to python-can
                self.assertGreater(len(read), 10)

    def test_tshark_reads_blf_and_pcapng(self):
        self.dumped("t.blf", "-w", self.path("t.pcapng"))
        for name in ["t.blf", "t.pcapng"]:
            with self.subTest(name=name):
                result = subprocess.run(["tshark", "-r", self.path(name), "-T", "fields", "-e", "can.id"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([int(i, 0) for i in result.stdout.split()],
                                 [0x123, 0x1F334455, 0x7FF, 0x001, 0x2, 0x456])

    def test_format_option_writes_standard_output(self):
        result = kelpo("send", "1", "123#01", "+", "dump", "-p", "2", "-n", "1", "--duration", "10", "-F", "asc",
                       "-o", "-", simulator_options=QUIET)
        self.assertSucceeds(result)
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].startswith("date "), lines)
        self.assertRegex(lines[-2], r"^ +\d+\.\d{6} 2  123 +Rx   d 1 01$")
        self.assertEqual(lines[-1], "End TriggerBlock")
        self.assertFailsWith(kelpo("dump", "-F", "csv"), 2, "bad format 'csv'")
        self.assertFailsWith(kelpo("dump", "--rotate", "1M", "-o", "-"), 2, "need a file")

    def test_replay_plays_what_python_can_writes(self):
        # python-can's writers, channel 0 (its first, written as 1): our port 1, arriving on port 2.
        write = r"""
import sys, can
m = [can.Message(timestamp=1798965555.0 + i * 0.001, arbitration_id=0x100 + i, is_extended_id=i % 2 == 1,
                 data=bytes(range(i % 9)), channel=0) for i in range(40)]
m.append(can.Message(timestamp=1798965556.0, arbitration_id=0x7E8, is_extended_id=False, is_remote_frame=True,
                     dlc=3, channel=0))
with can.Logger(sys.argv[1]) as logger:
    for message in m:
        logger.on_message_received(message)
"""
        for name in ["p.asc", "p.blf", "p.trc", "p.asc.gz", "p.trc.gz", "p.log.gz"]:
            with self.subTest(name=name):
                path = self.path(name)
                made = subprocess.run([SYSTEM_PYTHON, "-c", write, path], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(made.returncode, 0, made.stderr)
                count = 40 if ".trc" in name else 41  # its TRC writer leaves remote frames out
                # (the candump log's can0 takes the first free port)
                result = kelpo("replay", "-x", path, "+", "dump", "-p", "2", "-L", "-n", str(count),
                               "--duration", "10", simulator_options=QUIET)
                self.assertSucceeds(result)
                frames = [frame for _, frame in log_frames(result.stdout)]
                self.assertEqual(len(frames), count, result.stderr)
                self.assertEqual(frames[1], "00000101#00")
                self.assertEqual(frames[8], "108#0001020304050607")
                if count == 41:  # its candump log writer leaves a remote frame's length out
                    self.assertEqual(frames[40], "7E8#R" if ".log" in name else "7E8#R3")
                self.assertIn(f"replay: {count} frames from {path}", result.stderr)

    def test_malformed_files_are_refused_with_their_line_or_offset(self):
        blf = self.path("whole.blf")
        self.dumped("whole.blf")
        data = open(blf, "rb").read()
        cases = [
            ("cut.blf", data[:-9], "cut.blf: offset "),
            ("magic.blf", b"LOGX" + data[4:], "magic.blf: offset 0: not a BLF file"),
            ("nul.asc", b"date Sun Jan 03 09:41:00.123 am 2027\n\0\n", "nul.asc:2: a NUL byte"),
            ("bad.trc", b";$FILEVERSION=2.1\n      1         0.123 DT  1     0123 Rx -  9    11\n",
             "bad.trc:2: length 9 but 1 data bytes"),
            ("bad.asc.gz", gzip.compress(b"base hex\n 1.0 1 123 Rx d 99\n"), "bad.asc.gz:2: a length code"),
            ("cut.log.gz", gzip.compress(b"(1.000000) can1 123#01\n" * 100)[:-30], "the compressed stream ends"),
        ]
        for name, content, text in cases:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(content)
                result = kelpo("replay", "-x", self.path(name), simulator_options=QUIET)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(text, result.stderr)


NUMBERS_WITH_PYTHON_CAN = r"""
import gzip, json, sys, can
out = []
for name in sys.argv[1:]:
    plain = name[:-3] if name.endswith(".gz") else name
    kind = {".asc": can.ASCReader, ".blf": can.BLFReader, ".trc": can.TRCReader, ".log": can.CanutilsLogReader}[plain[-4:]]
    binary = kind is can.BLFReader
    source = gzip.open(name, "rb" if binary else "rt") if name.endswith(".gz") else name
    out.append([int.from_bytes(m.data, "little") for m in kind(source)])
print(json.dumps(out))
"""


class Rotation(ToolCase):
    """Rotated captures of numbered frames: every frame in exactly one file, each file whole."""

    COUNT = 100000  # within the logger's receive buffer, sent at the link's ceiling, then drained

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def numbers(self, files):
        import json
        result = subprocess.run([SYSTEM_PYTHON, "-c", NUMBERS_WITH_PYTHON_CAN, *files], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def rotated(self, name, *options):
        folder = tempfile.mkdtemp(dir=self.folder.name)
        result = kelpo("gen", "1", "--rate", "0", "--count", str(self.COUNT), "+", "dump", "-p", "2", "-n",
                       str(self.COUNT), "--duration", "60", "-o", os.path.join(folder, name), *options,
                       simulator_options=QUIET, timeout=120)
        self.assertSucceeds(result)
        self.assertIn(f"port 2: {self.COUNT} frames; lost: port 2: 0", result.stderr)
        files = sorted(os.listdir(folder))
        self.assertEqual([f for f in files if f.endswith(".part")], [])  # every file closed and renamed
        return [os.path.join(folder, f) for f in files]

    def test_every_frame_in_exactly_one_whole_file(self):
        for name, size, least in [("cap.asc", "512K", 8), ("cap.blf", "128K", 3), ("cap.trc", "1M", 5),
                                  ("cap.log", "1M", 3)]:
            with self.subTest(name=name):
                files = self.rotated(name, "--rotate", size)
                stem, suffix = name.split(".")
                for f in files:
                    self.assertRegex(os.path.basename(f), rf"^{stem}-\d{{8}}T\d{{6}}Z-\d{{6}}\.{suffix}$")
                self.assertGreaterEqual(len(files), least)
                parts = self.numbers(files)
                self.assertEqual([n for part in parts for n in part], list(range(self.COUNT)))
                self.assertTrue(all(parts), "an empty file")
                limit = int(size[:-1]) << (20 if size[-1] == "M" else 10)
                for f in files[:-1]:  # switched at the first frame past the size
                    self.assertTrue(limit <= os.path.getsize(f) < limit + 140000, (f, os.path.getsize(f)))
                if suffix == "blf":
                    tshark = subprocess.run(["tshark", "-r", files[1], "-T", "fields", "-e", "can.id"],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(len(tshark.stdout.split()), len(parts[1]), tshark.stderr)

    def test_keep_and_gzip(self):
        files = self.rotated("cap.asc", "--rotate", "256K", "--keep", "3", "--gzip")
        self.assertEqual(len(files), 3)
        for f in files:
            self.assertTrue(f.endswith(".asc.gz"), f)
            self.assertEqual(subprocess.run(["gzip", "-t", f]).returncode, 0)
        numbers = [n for part in self.numbers(files) for n in part]
        self.assertEqual(numbers, list(range(self.COUNT - len(numbers), self.COUNT)))  # the newest, whole
        # A second run counts the first run's files towards --keep.
        folder = os.path.dirname(files[0])
        result = kelpo("gen", "1", "--rate", "0", "--count", "1000", "+", "dump", "-p", "2", "-n", "1000",
                       "--duration", "30", "-o", os.path.join(folder, "cap.asc"), "--rotate", "256K", "--keep", "3",
                       "--gzip", simulator_options=QUIET)
        self.assertSucceeds(result)
        after = sorted(os.listdir(folder))
        self.assertEqual(len(after), 3)
        self.assertEqual(after[:2], [os.path.basename(f) for f in files[1:]])

    def test_gz_name_and_boundaries_of_the_clock(self):
        folder = self.folder.name
        result = kelpo("dump", "--duration", "3.3", "-o", os.path.join(folder, "t.log.gz"), "--rotate-every", "1s",
                       simulator_options=("--sim-empty", "--sim-plug", "0C41:00000001", "--sim-traffic"))
        self.assertSucceeds(result)
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
        self.assertTrue(3 <= len(files) <= 5, files)
        for f in files:
            self.assertTrue(f.endswith(".log.gz"), f)
            seconds = {int(line.split(b")")[0][1:].split(b".")[0]) for line in gzip.open(f).read().splitlines()}
            self.assertLessEqual(len(seconds), 1, f)  # each file one second of the clock
        self.assertFailsWith(kelpo("dump", "--rotate-every", "1x", "-o", "a.log"), 2, "bad --rotate-every")
        self.assertFailsWith(kelpo("dump", "--keep", "2", "-o", "a.log"), 2, "--keep needs --rotate")


class Triggers(ToolCase):
    """--start-on with --pre, --stop-on with --post, --repeat, on the logger's stamps (10 ms apart)."""

    FRAMES = ["100#01", "100#02", "100#03", "7E8#AA", "100#04", "100#05", "7FF#00", "100#06", "100#07", "7E8#BB",
              "100#08", "7FF#01", "100#09"]

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def triggered(self, *options, duration="5"):
        result = kelpo("send", "-i", "10", "1", *self.FRAMES, "+", "dump", "-p", "2", "--duration", duration,
                       "--stamps", "device", "-o", os.path.join(self.folder.name, "t.log"), *options,
                       simulator_options=QUIET)
        self.assertSucceeds(result)
        files = sorted(os.listdir(self.folder.name))
        captures = []
        for name in files:
            with open(os.path.join(self.folder.name, name)) as f:
                captures.append([line.split()[2] for line in f])
        return result, files, captures

    def test_pre_trigger_frames_start_stop_and_repeat(self):
        result, files, captures = self.triggered("--start-on", "7E8:7FF", "--pre", "0.025", "--stop-on", "7FF:7FF",
                                                 "--repeat")
        self.assertEqual(len(files), 2, files)
        self.assertRegex(files[0], r"^t-\d{8}T\d{6}Z-000001\.log$")
        self.assertEqual(captures, [["100#02", "100#03", "7E8#AA", "100#04", "100#05", "7FF#00"],
                                    ["100#06", "100#07", "7E8#BB", "100#08", "7FF#01"]])
        self.assertIn("dump: port 2: 11 frames", result.stderr)
        self.assertIn("dump: trigger armed after 2 captures", result.stderr)

    def test_post_keeps_the_frames_after_the_stop_then_the_dump_ends(self):
        result, files, captures = self.triggered("--stop-on", "7FF:7FF", "--post", "0.015", duration="30")
        self.assertEqual(captures, [["100#01", "100#02", "100#03", "7E8#AA", "100#04", "100#05", "7FF#00",
                                     "100#06"]])
        self.assertIn("dump: trigger stopped after 1 capture", result.stderr)

    def test_options_that_need_another(self):
        for options, text in [(("--pre", "1"), "--pre needs --start-on"), (("--post", "1"), "--post needs --stop-on"),
                              (("--start-on", "7E8:7FF", "--repeat"), "--repeat needs --start-on and --stop-on"),
                              (("--start-on", "7G8"), "--start-on:")]:
            with self.subTest(options=options):
                self.assertFailsWith(kelpo("dump", *options), 2, text)

    def test_the_status_line_says_armed(self):
        import pty
        master, slave = pty.openpty()
        process = subprocess.Popen([TOOL, "--lib", SIM_LIB, "dump", "--duration", "1.5", "--start-on", "7E8:7FF"],
                                   stdout=slave, stderr=slave, env=ENV)
        os.close(slave)
        output = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        os.close(master)
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertIn(b"\rarmed: port 1:", output)


def on_terminal(*args):
    """Runs kelpo on a pseudo-terminal of 80 columns; its exit status, what it printed and when."""
    import fcntl
    import pty
    import struct
    import termios
    import time
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    process = subprocess.Popen([TOOL, "--lib", SIM_LIB, *QUIET, *args], stdout=slave, stderr=slave, env=ENV)
    os.close(slave)
    start, output = time.monotonic(), b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    return process.wait(timeout=30), output.decode(), time.monotonic() - start


class Progress(ToolCase):
    """replay's progress line on a terminal."""

    def test_one_line_of_at_most_79_columns_ten_times_a_second_and_quiet(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "slow.asc.gz")
            lines = "".join(f"   {i * 0.01:.6f} 1  123             Rx   d 1 {i % 256:02X}\n" for i in range(200))
            with gzip.open(path, "wt") as f:
                f.write("date Sun Jan 03 09:41:00.123 am 2027\nbase hex  timestamps absolute\n" + lines)
            status, output, seconds = on_terminal("replay", path)
            self.assertEqual(status, 0, output)
            draws = [piece for piece in output.replace("\n", "\r").split("\r") if piece.startswith("replay ")]
            progress = [piece for piece in draws if " sent" in piece and not piece.startswith("replay: ")]
            self.assertGreaterEqual(len(progress), 5, output)
            self.assertLessEqual(len(progress), 10 * seconds + 1)
            self.assertTrue(all(len(piece.rstrip()) <= 79 for piece in progress), progress)
            self.assertRegex(progress[-1], r"^replay \d+ B/\d+ B, \d+ sent, \d+\.\d% of 2\.0 s, \d+ frames/s")
            self.assertIn("replay: 200 frames from", output)
            status, output, _ = on_terminal("replay", "-q", path)
            self.assertEqual(status, 0, output)
            self.assertNotIn(" sent,", output)


UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "systemd", "kelpo-capture@.service.in")


class Service(ToolCase):
    """The unattended capture's systemd unit: valid for systemd, and its command runs."""

    def unit(self):
        with open(UNIT) as f:
            return f.read().replace("@KELPO_BRIDGE_BINDIR@", os.path.dirname(os.path.abspath(TOOL)))

    def test_systemd_analyze_verify(self):
        import shutil
        if shutil.which("systemd-analyze") is None:
            self.skipTest("no systemd-analyze")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "kelpo-capture@0000000A.service")
            with open(path, "w") as f:
                f.write(self.unit())
            result = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_its_command_captures_into_rotated_files(self):
        import re
        import shlex
        text = self.unit()
        env = dict(re.findall(r'^Environment="?(\w+)=(.*?)"?$', text, re.M))
        command = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
        with tempfile.TemporaryDirectory() as folder:
            command = command.replace("/var/lib/kelpo/%i", folder).replace("%i", "00000001")
            words = []
            for word in shlex.split(command):
                if word.startswith("$") and not word.startswith("${"):
                    words += shlex.split(env[word[1:]])
                else:
                    words.append(re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], word))
            self.assertEqual(words[1], "dump")
            result = kelpo(*words[1:], "--duration", "1.5", simulator_options=QUIET)
            self.assertSucceeds(result)
            files = os.listdir(folder)
            self.assertEqual(len(files), 1, files)
            self.assertRegex(files[0], r"^capture-\d{8}T\d{6}Z-\d{6}\.blf$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
