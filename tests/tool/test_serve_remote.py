#!/usr/bin/python3
"""The kelpo tool as a socketcand client (--remote) against kelpo serve and the
simulator build: dump and stat in one process, send, gen and replay in another.

Environment: as test_serve.py (KELPO_TOOL, KELPO_SIM_LIB, optionally KELPO_RUNNER).
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import BUS1, BUS2, RUNNER, SIM_LIB, TOOL, Server  # noqa: E402


class Remote(unittest.TestCase):
    """The tool as a client: dump in one process, send in another, against a server."""

    def tool(self, *args):
        return [*RUNNER, TOOL, "--lib", SIM_LIB, *args]

    def test_dump_and_send_in_two_processes(self):
        with Server() as server:
            remote = f"{server.host}:{server.port}"
            connected = server.text().count("connected")
            dump = subprocess.Popen(self.tool("dump", "--remote", remote, "-d", BUS2, "-L", "-n", "3",
                                              "-f", "123:7FF", "-f", "1F334455:1FFFFFFF", "-f", "321:7FF"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 30
            while server.text().count("connected") == connected and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)  # the server's pause after "< ok >" to rawmode
            sent = subprocess.run(self.tool("send", "--remote", remote, BUS1, "123#DEADBEEF", "1F334455#1122",
                                            "321#R2"), capture_output=True, text=True, timeout=60)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertIn(f"bus {BUS1} at {remote}: sent 3 frames", sent.stderr)
            out, err = dump.communicate(timeout=60)
            self.assertEqual(dump.returncode, 0, err)
            lines = out.splitlines()
            self.assertEqual([line.split(" ", 1)[1] for line in lines],
                             ["can2 123#DEADBEEF", "can2 1F334455#1122", "can2 321#R2"])
            self.assertRegex(lines[0], r"^\(\d+\.\d{6}\) ")
            # gen's and replay's frames reach stat the same way.
            watch = subprocess.Popen(self.tool("stat", "--remote", remote, "-d", BUS2, "-t", "3", "--bitrate", "500000"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            gen = subprocess.run(self.tool("gen", "--remote", remote, "-n", "50", "-g", "1", "-I", "2A0", BUS1),
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(gen.returncode, 0, gen.stderr)
            with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
                log.write("".join(f"({i}.000000) can1 2B0#{i:02X}\n" for i in range(5)))
                log.flush()
                replay = subprocess.run(self.tool("replay", "--remote", remote, "-d", BUS1, "-x", log.name),
                                        capture_output=True, text=True, timeout=60)
            self.assertEqual(replay.returncode, 0, replay.stderr)
            self.assertIn(f"replay: 5 frames from {log.name} to bus {BUS1} at {remote}", replay.stderr)
            out, err = watch.communicate(timeout=60)
            self.assertEqual(watch.returncode, 0, err)
            rows = {parts[1]: parts[2] for parts in map(str.split, out.splitlines()) if parts[:1] == ["2"]}
            self.assertEqual((rows.get("2A0"), rows.get("2B0")), ("50", "5"), out)

    def test_errors(self):
        with Server() as server:
            remote = f"{server.host}:{server.port}"
            for args, text in [(("dump", "--remote", remote, "-d", "nosuchbus"), "could not open bus nosuchbus"),
                               (("dump", "--remote", remote), "--remote needs one bus"),
                               (("send", "--remote", remote, "bad bus", "123#"), "bad bus name"),
                               (("send", "--remote", "127.0.0.1:1", BUS1, "123#"), "connecting to 127.0.0.1:1"),
                               (("send", "--remote", "host:x", BUS1, "123#"), "bad --remote")]:
                with self.subTest(args=args):
                    result = subprocess.run(self.tool(*args), capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(text, result.stderr)



if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
