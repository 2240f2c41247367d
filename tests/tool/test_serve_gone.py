#!/usr/bin/python3
"""kelpo serve while its logger goes away and comes back (the simulator unplugs it at
2 s and plugs it back at 5 s), with python-can's socketcand client and plain sockets as
its clients, and the tool's --remote senders.

Environment: as test_serve.py (KELPO_TOOL, KELPO_SIM_LIB, optionally KELPO_RUNNER).
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import can

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import BUS1, BUS2, RUNNER, SIM_LIB, TOOL, WINDOWS, Server  # noqa: E402

UNPLUG = ("--sim-unplug-at", "12345678:2", "--sim-replug-at", "12345678:5")


def collect(client, into, until):
    """Everything a socket receives until the time, appended to into."""
    while time.monotonic() < until:
        client.settimeout(max(0.01, until - time.monotonic()))
        try:
            chunk = client.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            return
        into.append(chunk)


@unittest.skipIf(WINDOWS, "stops the server with a signal and reads its summary")
class LoggerGone(unittest.TestCase):
    def test_clients_told_once_sends_dropped_and_the_buses_resume(self):
        with Server(before=UNPLUG) as server:
            end = time.monotonic() + 7.5
            receiver = server.bus(BUS2)  # python-can: gets what the logger receives
            watcher, sender = server.raw(BUS2), server.raw(BUS1)
            sees_sender = server.raw(BUS1)  # the sender's bus: sees what it sends, as it is taken
            texts = {name: [] for name in ("watcher", "sender", "sees_sender")}
            readers = [threading.Thread(target=collect, args=(client, texts[name], end + 0.5))
                       for name, client in (("watcher", watcher), ("sender", sender), ("sees_sender", sees_sender))]
            for reader in readers:
                reader.start()
            got = []
            sent = 0
            while time.monotonic() < end:
                sender.sendall(b"< send 2A1 4 %s >" % " ".join(f"{b:02X}" for b in sent.to_bytes(4, "little"))
                               .encode())
                sent += 1
                message = receiver.recv(0.01)
                while message is not None:
                    if message.arbitration_id == 0x2A1:
                        got.append((time.monotonic(), int.from_bytes(message.data, "little")))
                    message = receiver.recv(0)
            sender.sendall(b"< echo >")
            for reader in readers:
                reader.join()
            receiver.shutdown()
            status, log = server.stop()
            watcher_text = b"".join(texts["watcher"]).decode()
            sender_text = b"".join(texts["sender"]).decode()
            # Each client of each bus is told once that the logger went (the sender perhaps by
            # its first frame after the loss, before the server had told the bus), once that
            # it is back.
            for text in (watcher_text, sender_text):
                self.assertEqual(len(re.findall(r"< error bus 12345678-[12]: logger 12345678 gone >", text)), 1, text)
                self.assertEqual(len(re.findall(r"< error bus 12345678-[12]: logger 12345678 back >", text)), 1, text)
            # What the sender sent meanwhile was dropped and counted, in one notice.
            notices = re.findall(r"< error dropped (\d+) frames sent while the logger was gone >", sender_text)
            self.assertEqual(len(notices), 1, sender_text)
            dropped = int(notices[0])
            self.assertGreater(dropped, 10)
            # Not fanned out either: the sender's bus saw exactly the frames the logger took.
            shown = [int.from_bytes(bytes.fromhex(d), "little") for d in
                     re.findall(r"< frame 2A1 \S+ (\S+) >", b"".join(texts["sees_sender"]).decode())]
            self.assertEqual(len(shown), sent - dropped)
            self.assertEqual(shown, sorted(shown))
            # python-can's client saw frames before the loss and after the return, in order.
            sequences = [s for _, s in got]
            self.assertEqual(sequences, sorted(sequences))
            gap = max((b[1] - a[1], a[1]) for a, b in zip(got, got[1:]))
            self.assertGreaterEqual(gap[0], dropped, "the frames sent while the logger was gone")
            self.assertLess(sequences[0], gap[1])
            self.assertGreater(len([s for s in sequences if s > gap[1]]), 10, "nothing came after the return")
            self.assertEqual(status, 0, log)
            self.assertRegex(log, r"serve: logger 12345678 gone at \d\d:\d\d:\d\d\.\d{3}; serving its buses again")
            self.assertRegex(log, r"serve: logger 12345678 back at ")
            self.assertRegex(log, rf"{BUS1}: .*logger gone 1 time, {dropped} frames sent meanwhile dropped")

    def test_remote_dump_across_the_gap_goes_on_and_ends_incomplete(self):
        with Server(before=UNPLUG) as server:
            dump = subprocess.run([*RUNNER, TOOL, "--lib", SIM_LIB, "dump", "--remote", f"{server.host}:{server.port}",
                                   "-d", BUS2, "-L", "--duration", "6"], capture_output=True, text=True, timeout=60)
            self.assertEqual(dump.returncode, 3, dump.stderr)
            self.assertIn("logger 12345678 gone", dump.stderr)
            self.assertIn("logger 12345678 back", dump.stderr)
            stamps = [float(line[1:line.index(")")]) for line in dump.stdout.splitlines()]
            # Frames on both sides of the gap.
            self.assertGreater(max(b - a for a, b in zip(stamps, stamps[1:])), 2.5)
            self.assertGreater(stamps[-1] - stamps[0], 4)

    def test_remote_send_to_a_gone_logger_ends_with_status_4(self):
        with Server(before=UNPLUG) as server:
            time.sleep(3)  # the logger is gone from 2 s to 5 s
            remote = f"{server.host}:{server.port}"
            sent = subprocess.run([*RUNNER, TOOL, "--lib", SIM_LIB, "send", "--remote", remote, BUS1, "123#11",
                                   "124#22"], capture_output=True, text=True, timeout=30)
            self.assertEqual(sent.returncode, 4, sent.stderr)
            self.assertEqual(sent.stderr.count("bus 12345678-1: logger 12345678 gone"), 1, sent.stderr)
            # Both frames may have gone before the notice came back; none was taken.
            counts = re.search(r"sent (\d+) frames?, the server took 0 in .*; (\d+) refused", sent.stderr)
            self.assertIsNotNone(counts, sent.stderr)
            self.assertEqual(counts.group(1), counts.group(2))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
