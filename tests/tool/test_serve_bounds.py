#!/usr/bin/python3
"""kelpo serve and the tool's --remote client under hostile and unlucky peers, over
loopback: clients that never read, idle connections under a small descriptor limit,
slow readers at shutdown, senders that reset or half-close, and a fake server that
sends what it should not.

Environment: as test_serve.py (KELPO_TOOL, KELPO_SIM_LIB, optionally KELPO_RUNNER).
Arguments: the test classes to run (ServerBounds, RemoteClient).
"""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import BUS1, BUS2, RUNNER, SIM_LIB, TOOL, WINDOWS, Server, rss_kib  # noqa: E402


def tool(*args):
    return [*RUNNER, TOOL, "--lib", SIM_LIB, *args]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(server, count, identifier=0x300):
    """count frames sent on BUS1 by a plain socket client, numbered in their data."""
    sender = server.raw(BUS1)
    sender.sendall(b"".join(b"< send %03X 4 %s >" % (identifier, " ".join(f"{b:02X}" for b in i.to_bytes(4, "little"))
                                                     .encode()) for i in range(count)))
    return sender


def read_all(client, timeout=30.0):
    """Everything the server sends until it closes the connection."""
    client.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = client.recv(1 << 16)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


@unittest.skipIf(WINDOWS, "reads the server's /proc entries and signals it")
class ServerBounds(unittest.TestCase):
    def test_clients_that_never_read_cost_bounded_memory_and_are_ended(self):
        # Each hostile client makes the server answer without reading the answers:
        # "<x>" gets an error of about 70 bytes, "< echo >" an echo.
        with Server() as server:
            pid = server.process.pid
            before = rss_kib(pid)
            hostile = []
            for payload in (b"<x>" * 20000, b"< echo >" * 8000):
                client = socket.socket()
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect((server.host, server.port))
                client.recv(6)
                client.sendall(b"< open 12345678-1 >")
                client.recv(6)
                client.setblocking(False)
                hostile.append((client, payload))
            deadline = time.monotonic() + 4
            written = [0, 0]
            while time.monotonic() < deadline:
                for i, (client, payload) in enumerate(hostile):
                    try:
                        written[i] += client.send(payload)
                    except BlockingIOError:
                        pass
                time.sleep(0.001)
            grown = (rss_kib(pid) - before) / 1024
            # Two clients' output limits (3 MiB each) and their input, with room to spare;
            # AddressSanitizer keeps freed memory aside, which this would count.
            if not os.environ.get("KELPO_SANITIZE"):
                self.assertLess(grown, 16, f"the server grew {grown:.0f} MiB for {written} bytes sent")
            # The server stopped reading them: far less went in than was offered.
            self.assertLess(written[0], 64 << 20)
            # A well-behaved client is served meanwhile.
            other = server.raw(BUS2)
            other.sendall(b"< echo >")
            self.assertIn(b"< echo >", other.recv(100))
            # Once they have read nothing for 10 s they are ended, and the server says why;
            # what is left in their sockets then ends with the end of the connection.
            ended = [rf"client 127\.0\.0\.1:{client.getsockname()[1]} was disconnected: this client read none of "
                     rf"its output for 10 s" for client, _ in hostile]
            deadline = time.monotonic() + 30
            while not all(re.search(e, server.text()) for e in ended) and time.monotonic() < deadline:
                time.sleep(0.2)
            for pattern in ended:
                self.assertRegex(server.text(), pattern)
            for client, _ in hostile:
                client.setblocking(True)
                read_all(client, timeout=10)
                self.assertEqual(client.recv(1) if client.fileno() >= 0 else b"", b"")

    def test_out_of_descriptors_without_spinning_and_idle_clients_ended(self):
        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        server = LimitedServer(small_limit)
        with server:
            idle = []
            for _ in range(80):
                s = socket.socket()
                s.connect((server.host, server.port))  # the kernel's backlog takes them all
                idle.append(s)
            time.sleep(0.5)
            cpu = cpu_seconds(server.process.pid)
            time.sleep(3)
            used = cpu_seconds(server.process.pid) - cpu
            self.assertLess(used, 0.5, f"the server used {used:.2f} s of CPU in 3 s")
            self.assertEqual(server.text().count("Too many open files"), 1, server.text()[-2000:])
            # The idle clients that got in are ended after 10 s, which frees descriptors
            # for the rest; a client that opens a bus is served.
            told = read_all(idle[0], timeout=20).decode()
            self.assertIn("< error no bus opened within 10 s of connecting: closing the connection >", told)
            time.sleep(1.5)
            for s in idle:
                s.close()
            time.sleep(0.5)
            client = server.raw(BUS1)
            client.sendall(b"< echo >")
            self.assertIn(b"< echo >", client.recv(100))
            self.assertIn("accepting connections again", server.text())

    def test_shutdown_ends_every_stream_at_a_message_boundary_with_the_notice_last(self):
        with Server() as server:
            slow = socket.socket()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect((server.host, server.port))
            slow.recv(6)
            slow.sendall(b"< open 12345678-2 >")
            slow.recv(6)
            slow.sendall(b"< rawmode >")
            slow.recv(6)
            fast = server.raw(BUS2)
            fast_data = []
            reader = threading.Thread(target=lambda: fast_data.append(read_all(fast)))
            reader.start()
            slow_data = []

            def read_slowly():
                # Reads a little now and then, so that its output is always full.
                data = b""
                slow.settimeout(30)
                while True:
                    chunk = slow.recv(512)
                    if not chunk:
                        break
                    data += chunk
                    time.sleep(0.002)
                slow_data.append(data)

            slow_reader = threading.Thread(target=read_slowly)
            slow_reader.start()
            sender = flood(server, 30000)
            time.sleep(1.0)
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(server.process.wait(timeout=30), 0)
            reader.join(30)
            slow_reader.join(30)
            sender.close()
            log = server.text()
            for name, data, client in (("slow", slow_data[0], slow), ("fast", fast_data[0], fast)):
                with self.subTest(client=name):
                    text = data.decode()
                    self.assertTrue(text.endswith("< error the server is shutting down >"), text[-200:])
                    # No frame after the notice, and the stream holds whole messages only.
                    self.assertEqual(text.count("shutting down"), 1)
                    self.assertEqual(re.sub(r"<[^<>]*>|\n", "", text), "")
                    frames = len(re.findall(r"< frame ", text))
                    port = client.getsockname()[1]
                    counted = re.search(rf"client 127\.0\.0\.1:{port} disconnected at the server's end "
                                        rf"\({BUS2}: (\d+) frames to it", log)
                    self.assertIsNotNone(counted, log[-3000:])
                    self.assertEqual(int(counted.group(1)), frames)

    def test_every_message_that_reached_the_server_before_a_reset_is_handled(self):
        total = 20000
        with Server() as server:
            receiver = server.raw(BUS2)
            sender = flood(server, total, 0x2C0)
            # Until the server's kernel has acknowledged all of it, then a reset.
            TIOCOUTQ = 0x5411
            import fcntl
            while struct.unpack("i", fcntl.ioctl(sender, TIOCOUTQ, b"\0" * 4))[0] != 0:
                time.sleep(0.01)
            sender.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sender.close()
            got = 0
            data = b""
            receiver.settimeout(15)
            while got < total:
                chunk = receiver.recv(1 << 16)
                self.assertTrue(chunk)
                data += chunk
                got = data.count(b"< frame 2C0 ")
            self.assertEqual(got, total)


class LimitedServer(Server):
    """kelpo serve started with a small descriptor limit."""

    def __init__(self, preexec):
        import tempfile
        self.log = tempfile.NamedTemporaryFile("w+", suffix=".log")
        self.process = subprocess.Popen(tool("serve", "--listen", "127.0.0.1:0"), stdout=subprocess.DEVNULL,
                                        stderr=self.log, text=True, preexec_fn=preexec)
        deadline = time.monotonic() + 60
        start = re.compile(r"^serve: (.*) on (\d+\.\d+\.\d+\.\d+):(\d+)")
        while True:
            match = next((start.match(line) for line in self.text().splitlines() if start.match(line)), None)
            if match:
                self.buses, self.host, self.port = match.group(1).split(), match.group(2), int(match.group(3))
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f"the server did not start:\n{self.text()}")
            time.sleep(0.05)


class FakeServer:
    """A socketcand server that greets, opens any bus in raw mode and then sends what
    it is given, or stops reading."""

    def __init__(self, then=b"", read=True):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.then, self.read = then, read
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        connection.sendall(b"< hi >")
        for _ in range(2):
            connection.recv(100)
            connection.sendall(b"< ok >")
        time.sleep(0.2)
        connection.sendall(self.then)
        while self.read and connection.recv(1 << 16):
            pass
        if not self.read:
            time.sleep(60)
        connection.close()


@unittest.skipIf(WINDOWS, "signals the tool")
class RemoteClient(unittest.TestCase):
    def test_gen_reports_what_the_server_took(self):
        with Server() as server:
            remote = f"{server.host}:{server.port}"
            gen = subprocess.Popen(tool("gen", "--remote", remote, "--rate", "0", BUS1), stderr=subprocess.PIPE,
                                   text=True)
            time.sleep(2)
            gen.send_signal(signal.SIGINT)
            err = gen.communicate(timeout=10)[1]
            self.assertEqual(gen.returncode, 128 + signal.SIGINT, err)
            took = int(re.search(r"the server took (\d+) in", err).group(1))
            # What the server says it took from that client.
            time.sleep(0.3)
            taken = re.findall(rf"\({BUS1}: \d+ frames to it, (\d+) from it", server.text())
            self.assertEqual([int(n) for n in taken], [took], err + server.text()[-2000:])

    def test_a_server_that_sends_what_cannot_be_read(self):
        bad = (b"\n< frame 123 1700000000.000000 112233445566778899 >\n< frame 123 1700000000.000000 123 >"
               b"\n< frame 40000000 1700000000.000000 11 >\n< frame 123 17x0.5 11 >"
               b"\n< error \x1b[2J\x1b]0;owned\x07 >\n< frame 124 1700000000.000001 AA >")
        fake = FakeServer(bad)
        dump = subprocess.run(tool("dump", "--remote", f"127.0.0.1:{fake.port}", "-d", "any", "-L", "-n", "1"),
                              capture_output=True, timeout=30)
        err = dump.stderr.decode()
        self.assertEqual(dump.returncode, 3, err)
        self.assertEqual(dump.stdout.decode().split()[1:], ["can1", "124#AA"])
        self.assertNotIn("\x1b", err)
        self.assertIn("\\x1B[2J\\x1B]0;owned\\x07", err)
        self.assertEqual(err.count("cannot be read"), 1, err)
        self.assertIn("dump: 4 frames from the server could not be read", err)

    def test_a_server_that_stops_reading_holds_no_sender(self):
        for args in (("gen", "--remote", "{}", "--rate", "0", "any"), ("replay", "--remote", "{}", "-d", "any", "-x",
                                                                      "-l", "i", "{log}")):
            with self.subTest(command=args[0]):
                fake = FakeServer(read=False)
                import tempfile
                with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
                    log.write("".join(f"(0.{i:06d}) can0 2B0#0011223344556677\n" for i in range(1000)))
                    log.flush()
                    command = [a.format(f"127.0.0.1:{fake.port}", log=log.name) for a in args]
                    sender = subprocess.Popen(tool(*command), stderr=subprocess.PIPE, text=True)
                    time.sleep(2)
                    started = time.monotonic()
                    sender.send_signal(signal.SIGINT)
                    err = sender.communicate(timeout=10)[1]
                self.assertLess(time.monotonic() - started, 4, err)
                self.assertEqual(sender.returncode, 128 + signal.SIGINT, err)
                self.assertIn("the server did not confirm how many it took", err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
