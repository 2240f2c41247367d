#!/usr/bin/python3
"""kelpo serve against the simulator build, with python-can's socketcand interface (a
client written elsewhere) and plain sockets as its clients.

The simulated logger 12345678 has its two ports wired to one bus: what a client sends
on bus 12345678-1 the logger receives on port 2, so it reaches the clients of
12345678-2 (and, from the server, the other clients of 12345678-1).

Environment: as test_tool.py (KELPO_TOOL, KELPO_SIM_LIB, optionally KELPO_RUNNER).
Arguments: the test classes to run (Protocol, Load, Namespaces).
"""
import logging
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import can

# python-can's client warns of every read that ends between two messages; the tests
# check what arrives instead.
logging.getLogger("can").setLevel(logging.ERROR)

TOOL = os.environ["KELPO_TOOL"]
SIM_LIB = os.environ["KELPO_SIM_LIB"]
RUNNER = [part for part in os.environ.get("KELPO_RUNNER", "").split(";") if part]
WINDOWS = bool(RUNNER)
BUS1, BUS2 = "12345678-1", "12345678-2"
START = re.compile(r"^serve: (.*) on (\d+\.\d+\.\d+\.\d+):(\d+)")


class Server:
    """kelpo serve running in the background; stderr goes to a file."""

    def __init__(self, *args, prefix=(), listen="127.0.0.1:0", before=()):
        self.log = tempfile.NamedTemporaryFile("w+", suffix=".log")
        listen_args = ["--listen", listen] if listen else []
        self.process = subprocess.Popen([*prefix, *RUNNER, TOOL, "--lib", SIM_LIB, *before, "serve", *listen_args, *args],
                                        stdout=subprocess.DEVNULL, stderr=self.log, text=True)
        deadline = time.monotonic() + 60
        while True:
            match = next((START.match(line) for line in self.text().splitlines() if START.match(line)), None)
            if match:
                self.buses, self.host, self.port = match.group(1).split(), match.group(2), int(match.group(3))
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f"the server did not start:\n{self.text()}")
            time.sleep(0.05)

    def text(self):
        with open(self.log.name) as log:
            return log.read()

    def bus(self, channel):
        return can.Bus(interface="socketcand", host=self.host, port=self.port, channel=channel)

    def raw(self, channel=None, mode="rawmode"):
        """A plain socket client, greeted, with the bus opened in the mode."""
        client = socket.create_connection((self.host, self.port), timeout=10)
        assert client.recv(6) == b"< hi >"
        if channel:
            client.sendall(f"< open {channel} >".encode())
            assert client.recv(6) == b"< ok >"
            if mode != "bcmmode":
                client.sendall(f"< {mode} >".encode())
                assert client.recv(6) == b"< ok >"
        return client

    def stop(self):
        """Ctrl-C; returns (exit status, stderr)."""
        if WINDOWS:  # Wine passes no Ctrl-C to the program: it is ended
            self.process.kill()
        else:
            self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=30)
        return status, self.text()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


class QuietServer(Server):
    """kelpo serve -q, which prints no start line, on a port found free beforehand."""

    def __init__(self, *args):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.host, self.port = probe.getsockname()
        probe.close()
        self.log = tempfile.NamedTemporaryFile("w+", suffix=".log")
        self.process = subprocess.Popen([*RUNNER, TOOL, "--lib", SIM_LIB, "serve", "-q", "--listen",
                                         f"{self.host}:{self.port}", *args], stdout=subprocess.DEVNULL,
                                        stderr=self.log, text=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=10).close()
                time.sleep(0.3)  # that refusal's line passes before the test's own
                return
            except ConnectionRefusedError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.process.kill()
                    raise AssertionError(f"the server did not start:\n{self.text()}")
                time.sleep(0.05)


def messages(client, until, timeout=10.0):
    """Reads from a socket until the text read contains until; returns the messages."""
    data = b""
    deadline = time.monotonic() + timeout
    while until.encode() not in data and time.monotonic() < deadline:
        client.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = client.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return re.findall(r"<[^<>]*>", data.decode())


def ours(bus, count, ids, timeout=20.0):
    """The first count messages with these identifiers from a python-can bus."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        message = bus.recv(0.5)
        if message is not None and message.arbitration_id in ids:
            got.append(message)
    return got


class Protocol(unittest.TestCase):
    def test_frames_both_ways_and_between_clients(self):
        with Server() as server:
            self.assertEqual(server.buses, [BUS1, BUS2])
            a, b, c = server.bus(BUS1), server.bus(BUS1), server.bus(BUS2)
            sent = [can.Message(arbitration_id=0x123, data=b"\xde\xad\xbe\xef", is_extended_id=False),
                    can.Message(arbitration_id=0x1F334455, data=b"\x11\x22", is_extended_id=True),
                    can.Message(arbitration_id=0x7FF, data=b"", is_extended_id=False),
                    can.Message(arbitration_id=0x1ABCDEF0, data=bytes(range(8)), is_extended_id=True)]
            ids = {m.arbitration_id for m in sent}
            for m in sent[:2]:
                a.send(m)
            for m in sent[2:]:
                b.send(m)
            # Each client sees every frame of its bus, each sender's in its order, the
            # others' sends included and never its own.
            want = [(m.arbitration_id, bytes(m.data)) for m in sent]
            seen = [(m.arbitration_id, bytes(m.data)) for m in ours(c, 4, ids)]
            self.assertEqual([f for f in seen if f in want[:2]], want[:2])
            self.assertEqual([f for f in seen if f in want[2:]], want[2:])
            self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in ours(b, 2, ids)], want[:2])
            self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in ours(a, 2, ids)], want[2:])
            # What the logger receives reaches the clients of the other port too: raw
            # messages show standard identifiers with 3 digits, extended ones with 8.
            raw = server.raw(BUS1)
            c.send(can.Message(arbitration_id=0x5A5, data=b"\x01", is_extended_id=False))
            # (python-can writes no leading zeros, so a low extended identifier takes a plain socket.)
            server.raw(BUS2).sendall(b"< send 00000042 0 >")
            got = [m for m in messages(raw, "00000042") if " 5A5 " in m or " 00000042 " in m]
            self.assertRegex(got[0], r"^< frame 5A5 \d+\.\d{6} 01 >$")
            self.assertRegex(got[1], r"^< frame 00000042 \d+\.\d{6}  >$")
            other = server.raw(BUS2)
            raw.sendall(b"< sendrtr 123 4 >")
            self.assertTrue(any(re.match(r"< rtr 123 \d+\.\d{6} 4 >", m) for m in messages(other, "rtr 123")))
            for bus in (a, b, c):
                bus.shutdown()
            status, log = server.stop()
            if not WINDOWS:
                self.assertEqual(status, 0, log)
                self.assertRegex(log, r"serve: 12345678-1: \d+ frames from the logger, 5 to it, 0 lost; 3 clients")

    def test_bad_messages_get_errors_and_the_others_are_served(self):
        cases = ["< bogus >", "< send 123 >", "< send 123 9 >", "< send 123 2 11 >", "< send 123 1 100 >",
                 "< send 20000000 0 >", "< send 12G 0 >", "< add 0 0 123 0 >", "< update 321 0 >",
                 "< delete 321 >", "< subscribe 0 x 123 >", "< statistics 100 >", "<>", "< open other >",
                 "stray text", "< filter 0 0 123 1 FF >", "< 12345678-1 B 500000 0 0 0 0 0 0 0 >"]
        with Server() as server:
            watcher = server.raw(BUS1)
            client = server.raw(BUS1, "bcmmode")
            for case in cases:
                with self.subTest(case=case):
                    client.sendall(case.encode() + b"< echo >")
                    got = messages(client, "< echo >")
                    self.assertTrue(got and got[0].startswith("< error "), got)
                    self.assertEqual(got[-1], "< echo >")
            # Settings never reach the logger, before a bus is opened either.
            fresh = server.raw()
            fresh.sendall(b"< 12345678-1 B 500000 0 0 0 0 0 0 0 >< echo >")
            self.assertIn("settings cannot be changed", messages(fresh, "< echo >")[0])
            # A message longer than the protocol allows ends that client only.
            client.sendall(b"< send " + b"1" * 9000)
            got = messages(client, "closing")
            self.assertIn("longer than 8290 bytes", got[-1])
            self.assertEqual(client.recv(100), b"")
            # A bus that is not served: an error, then the connection ends.
            stranger = server.raw()
            stranger.sendall(b"< open nosuchbus >")
            self.assertIn("could not open bus nosuchbus", messages(stranger, "nosuchbus")[0])
            self.assertEqual(stranger.recv(100), b"")
            # A client that leaves in the middle of a message: nothing is sent.
            leaver = server.raw(BUS1)
            leaver.sendall(b"< send 3AB 2 11")
            leaver.close()
            time.sleep(0.3)
            watcher.sendall(b"< echo >")
            got = messages(watcher, "< echo >")
            self.assertEqual(got[-1], "< echo >")
            self.assertNotIn(" 3AB ", " ".join(got))

    def test_cyclic_sends_keep_their_period_and_end_with_their_client(self):
        period = 0.02
        with Server() as server:
            listener = server.bus(BUS2)
            sender = server.raw(BUS1, "bcmmode")
            sender.sendall(b"< add 0 20000 345 2 AA BB >")
            stamps = [m.timestamp for m in ours(listener, 51, {0x345})]
            sender.sendall(b"< update 345 1 CC >")
            updated = ours(listener, 1, {0x345})[0]
            self.assertEqual(bytes(updated.data), b"\xcc")
            sender.close()
            time.sleep(0.2)
            while listener.recv(0) is not None:
                pass
            self.assertEqual(ours(listener, 1, {0x345}, timeout=0.5), [])
            gaps = [b - a for a, b in zip(stamps, stamps[1:])]
            self.assertEqual(len(gaps), 50)
            self.assertLess(abs(statistics.median(gaps) - period), 0.02 * period, gaps)

    def test_subscriptions_echo_and_statistics(self):
        with Server() as server:
            client = server.raw(BUS2, "bcmmode")
            client.sendall(b"< subscribe 0 0 1F334455 >")
            sender = server.raw(BUS1)
            sender.sendall(b"< send 321 1 01 >< send 1F334455 2 AB CD >")
            got = [m for m in messages(client, "1F334455") if m.startswith("< frame")]
            self.assertEqual(len(got), 1)
            self.assertRegex(got[0], r"^< frame 1F334455 \d+\.\d{6} ABCD >$")
            client.sendall(b"< unsubscribe 1F334455 >< controlmode >< statistics 50 >")
            stats = [m for m in messages(client, "< stat", timeout=2) if m.startswith("< stat")]
            self.assertRegex(stats[0], r"^< stat \d+ \d+ 0 0 >$")

    def test_synced_stamps_follow_the_host_clock(self):
        # The logger's clock years ahead: its own stamps are far from the host's time.
        with Server("--stamps", "synced", before=("set", "clock", "2040-01-01", "00:00:00", "+")) as server:
            client = server.raw(BUS2)
            got = []
            deadline = time.monotonic() + 5  # the fit comes up to 4 s in
            while time.monotonic() < deadline:
                for message in messages(client, "\n< frame", timeout=0.5):
                    match = re.match(r"< frame \S+ (\d+\.\d{6}) ", message)
                    if match:
                        got.append((float(match.group(1)), time.time()))
            # Once the fit has seen two seconds of the logger's stamps, they lie on the
            # host's clock: a frame's stamp is just before its arrival.
            late = [arrival - stamp for stamp, arrival in got if arrival > got[0][1] + 4]
            self.assertTrue(late)
            self.assertLess(max(abs(d) for d in late), 0.25, late)
            status, log = server.stop()
            if not WINDOWS:
                self.assertRegex(log, r"serve: 12345678 clock synced: ")

    def test_allow_refuses_other_clients(self):
        # The refused client is told why; the refusal is logged, -q or not, at most one
        # line a second with a count of the others.
        with QuietServer("--allow", "10.0.0.0/8") as server:
            client = socket.create_connection((server.host, server.port), timeout=10)
            self.assertRegex(b"".join(iter(lambda: client.recv(100), b"")).decode(),
                             r"^< error 127\.0\.0\.1:\d+ is not allowed to connect to this server >$")
            for _ in range(50):
                socket.create_connection((server.host, server.port), timeout=10).close()
            time.sleep(1.2)
            socket.create_connection((server.host, server.port), timeout=10).close()
            time.sleep(0.3)
            lines = [line for line in server.text().splitlines() if line.startswith("serve: refused")]
            self.assertRegex(lines[0], r"^serve: refused 127\.0\.0\.1:\d+: not in --allow$")
            self.assertLessEqual(len(lines), 4, lines)
            self.assertRegex(lines[-1], r"\(and \d+ more since the last such line\)$")
        with Server("--allow", "127.0.0.1") as server:
            self.assertEqual(server.raw().recv(0), b"")

    def test_listens_on_loopback_by_default(self):
        try:
            server = Server(listen=None)
        except AssertionError as e:
            if "in use" in str(e):
                self.skipTest("port 29536 is taken on this machine")
            raise
        with server:
            self.assertEqual((server.host, server.port), ("127.0.0.1", 29536))
            if not WINDOWS:
                with open("/proc/net/tcp") as table:
                    listening = [line.split()[1] for line in table if line.split()[3] == "0A"]
                self.assertIn("0100007F:7360", listening)
                self.assertNotIn("00000000:7360", listening)

    def test_bad_command_lines(self):
        for args, text in [(("--listen", "localhost:1"), "bad --listen"), (("--listen", "1.2.3.4:99999"), "bad port"),
                           (("--allow", "10.0.0.1/8"), "bits set below the mask"), (("--stamps", "x"), "bad --stamps"),
                           (("-d", "99"), "no logger at list position 99")]:
            with self.subTest(args=args):
                result = subprocess.run([*RUNNER, TOOL, "--lib", SIM_LIB, "serve", *args], capture_output=True,
                                        text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(text, result.stderr)


class Load(unittest.TestCase):
    def test_100000_frames_to_four_clients_and_one_that_stops_reading(self):
        total = 100000
        with Server() as server:
            receivers = [subprocess.Popen([sys.executable, __file__, "--receive", server.host, str(server.port),
                                           BUS2, str(total)], stdout=subprocess.PIPE, text=True) for _ in range(4)]
            for r in receivers:
                self.assertEqual(r.stdout.readline().strip(), "ready")
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect((server.host, server.port))
            stalled.recv(6)
            stalled.sendall(b"< open 12345678-2 >")
            stalled.recv(6)
            stalled.sendall(b"< rawmode >")
            stalled.recv(6)
            sender = server.bus(BUS1)
            for i in range(total):
                extended = i % 2 == 1
                sender.send(can.Message(arbitration_id=0x1ABC0000 + (i & 0xFF) if extended else 0x300 + (i & 0xFF),
                                        data=i.to_bytes(4, "little"), is_extended_id=extended))
            results = [r.communicate(timeout=120)[0].strip() for r in receivers]
            self.assertEqual(results, [f"{total} in order"] * 4)
            # The client that stopped reading lost frames, was told how many, and the
            # frames it got are in order.
            got = []
            data = b""
            stalled.settimeout(10)
            while b"dropped" not in data:
                chunk = stalled.recv(1 << 20)
                self.assertTrue(chunk)
                data += chunk
            text = data.decode()
            dropped = int(re.search(r"< error dropped (\d+) frames", text).group(1))
            self.assertGreater(dropped, 0)
            for message in re.findall(r"< frame ([0-9A-F]+) \S+ ([0-9A-F]*) >", text):
                if message[0].startswith("3") and len(message[0]) == 3 or message[0].startswith("1ABC00"):
                    got.append(int.from_bytes(bytes.fromhex(message[1]), "little"))
            self.assertEqual(got, sorted(got))
            self.assertGreater(len(got), 0)
            stalled.close()
            sender.shutdown()
            status, log = server.stop()
            if not WINDOWS:
                self.assertEqual(status, 0, log)
                self.assertRegex(log, rf"12345678-2: \d+ frames from the logger, 0 to it, 0 lost; 5 clients, "
                                      rf"{dropped} frames dropped")

    def test_connect_and_disconnect_1000_times(self):
        with Server() as server:
            def cycle(count):
                for _ in range(count):
                    client = server.raw(BUS1)
                    client.close()
                time.sleep(0.3)

            cycle(100)
            if WINDOWS:
                cycle(900)
                self.assertEqual(server.raw(BUS2).recv(0), b"")
                return
            pid = server.process.pid
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            rss = rss_kib(pid)
            cycle(1000)
            self.assertEqual(len(os.listdir(f"/proc/{pid}/fd")), fds)
            self.assertLess(rss_kib(pid) - rss, 2048)


class Namespaces(unittest.TestCase):
    """The server in one network namespace and the client in another, joined by a veth
    pair: across machines as far as the network stack can tell. Needs root."""

    def test_across_network_namespaces(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            self.skipTest("needs root and ip(8) to make network namespaces")
        tag = str(os.getpid())
        server_ns, client_ns = f"kelpo-s{tag}", f"kelpo-c{tag}"
        setup = [["ip", "netns", "add", server_ns], ["ip", "netns", "add", client_ns],
                 ["ip", "link", "add", f"ks{tag}", "type", "veth", "peer", "name", f"kc{tag}"],
                 ["ip", "link", "set", f"ks{tag}", "netns", server_ns],
                 ["ip", "link", "set", f"kc{tag}", "netns", client_ns],
                 ["ip", "-n", server_ns, "addr", "add", "10.231.7.1/24", "dev", f"ks{tag}"],
                 ["ip", "-n", client_ns, "addr", "add", "10.231.7.2/24", "dev", f"kc{tag}"],
                 ["ip", "-n", server_ns, "link", "set", f"ks{tag}", "up"],
                 ["ip", "-n", client_ns, "link", "set", f"kc{tag}", "up"],
                 ["ip", "-n", server_ns, "link", "set", "lo", "up"]]
        try:
            for command in setup:
                result = subprocess.run(command, capture_output=True, text=True)
                if result.returncode != 0:
                    self.skipTest(f"cannot make network namespaces here: {' '.join(command)}: {result.stderr}")
            with Server("--allow", "10.231.7.2", prefix=["ip", "netns", "exec", server_ns],
                        listen="10.231.7.1:0") as server:
                client = ("import can; bus = can.Bus(interface='socketcand', host='10.231.7.1', port=%d, "
                          "channel='%s'); bus.send(can.Message(arbitration_id=0x2A1, data=b'\\x07', "
                          "is_extended_id=False)); bus.shutdown(); print('sent')" % (server.port, BUS1))
                watcher = subprocess.Popen(["ip", "netns", "exec", client_ns, sys.executable, __file__, "--receive",
                                            "10.231.7.1", str(server.port), BUS2, "1", "2A1"],
                                           stdout=subprocess.PIPE, text=True)
                self.assertEqual(watcher.stdout.readline().strip(), "ready")
                sent = subprocess.run(["ip", "netns", "exec", client_ns, sys.executable, "-c", client],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(sent.stdout.strip(), "sent", sent.stderr)
                self.assertEqual(watcher.communicate(timeout=60)[0].strip(), "1 in order")
                # The server's own namespace is not in --allow.
                local = subprocess.run(["ip", "netns", "exec", server_ns, sys.executable, "-c",
                                        "import socket; s = socket.create_connection(('10.231.7.1', %d)); "
                                        "print(s.recv(200))" % server.port], capture_output=True, text=True)
                self.assertIn("not allowed", local.stdout)
        finally:
            for ns in (server_ns, client_ns):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def receive(host, port, channel, count, only=None):
    """A python-can client in a process of its own: reads count frames sent by the load
    test (or only those of the given identifier) and checks their sequence numbers."""
    bus = can.Bus(interface="socketcand", host=host, port=int(port), channel=channel)
    print("ready", flush=True)
    count = int(count)
    got = 0
    deadline = time.monotonic() + 120
    while got < count and time.monotonic() < deadline:
        message = bus.recv(1.0)
        if message is None:
            continue
        if only is not None:
            got += message.arbitration_id == int(only, 16)
            continue
        if message.arbitration_id >> 8 not in (0x3, 0x1ABC00):
            continue  # the simulator's own traffic
        sequence = int.from_bytes(message.data, "little")
        expected_id = 0x1ABC0000 + (got & 0xFF) if got % 2 else 0x300 + (got & 0xFF)
        if sequence != got or message.arbitration_id != expected_id:
            print(f"frame {got}: got sequence {sequence}, identifier {message.arbitration_id:X}")
            return
        got += 1
    print(f"{got} in order")
    bus.shutdown()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--receive":
        receive(*sys.argv[2:])
    else:
        unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
