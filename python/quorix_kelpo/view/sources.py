"""The buses a view shows. A Source receives from one bus in a thread of its own: each
frame goes to the aggregator (its channel renamed to the port name the page shows) and,
while one runs, to the recording. A source made with an opener reopens its bus when it
fails (a logger unplugged, a server that restarts), once a second until it is back, and
says each change of state."""
import shlex
import threading
import time

import can

from .aggregate import port_name

LOST_INTERVAL = 0.1   # seconds between reads of the bus's lost-frame count while frames come
RETRY_INTERVAL = 1.0  # seconds between attempts to reopen a bus that failed
SPINNING_WAITS = 3    # empty recv()s in a row that spent their wait on the CPU: a bus that has failed
_FAILURES = (can.CanError, OSError, ValueError, LookupError)


def option_value(text):
    """A bus option's value from text: true/false, an integer (0x.. too), a number, or text."""
    lower = text.lower()
    if lower in ("true", "false"):
        return lower == "true"
    try:
        return int(text, 0)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def parse_bus_words(text):
    """(interface, {option: value}) from "INTERFACE KEY=VALUE ..." (one argument of --bus)."""
    words = shlex.split(text)
    if not words or "=" in words[0]:
        raise ValueError(f"--bus {text!r}: the python-can interface first, then KEY=VALUE options")
    options = {}
    for word in words[1:]:
        key, equals, value = word.partition("=")
        if not equals or not key:
            raise ValueError(f"--bus {text!r}: {word!r} is not KEY=VALUE")
        # channels and devices stay text: "1,2", "12345678-1" and "0x12345678" are names
        options[key.replace("-", "_")] = value if key in ("channel", "device", "name") else option_value(value)
    return words[0], options


class Opened:
    """What an opener gives: the bus, the port names it shows from the start, {port name:
    Message.channel} to send on, whether its shutdown wakes a waiting recv(), and the
    logger's serial number (kelpo) for the page's banner; channel, the channel of a bus of
    one channel (its frames' channel, which the page then names by the bus's label)."""

    def __init__(self, bus, ports, send_channels, wakes, serial=None, channel=None):
        self.bus, self.ports, self.send_channels, self.wakes, self.serial = bus, ports, send_channels, wakes, serial
        self.channel = channel


class Source:
    """One bus of the view. label None: the frames keep their channels as port names (a
    view of one bus); else a port is named "LABEL" (a bus of one channel) or "LABEL/PORT".
    on_state(source) is called from the source's thread at each change of state."""

    def __init__(self, opener=None, opened=None, label=None, reopens=True):
        self.label = label
        self.opener = opener
        self.reopens = reopens and opener is not None
        self.aggregator = None
        self.recording = None          # a Recording, set and cleared by the server
        self.state, self.since, self.text = "opening", time.time(), ""
        self.serial = None
        self.error = None              # why receiving ended for good, or None
        self.ports, self.send_channels = [], {}
        self._channels = {}            # Message.channel: port name
        self._itself = set()           # the port names that stand for a bus of one channel
        self._opened = opened
        self._bus = None
        self._wakes = False
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._on_state = None
        self._thread = threading.Thread(target=self._run, name=f"kelpo-view receive {label or ''}".strip(),
                                        daemon=True)

    @classmethod
    def fixed(cls, bus, ports, send_channels, wakes):
        """A source of a bus already open, not reopened when it fails."""
        return cls(opened=Opened(bus, ports, send_channels, wakes), reopens=False)

    @property
    def bus(self):
        return self._bus

    def port_name(self, channel):
        name = port_name(channel)
        if self.label is None:
            return name
        return self.label if name == "bus" or name in self._itself else f"{self.label}/{name}"

    def describe(self):
        return {"label": self.label, "ports": self.ports, "state": self.state, "since": self.since,
                "text": self.text, "logger": self.serial}

    def start(self, aggregator, on_state=None):
        self.aggregator, self._on_state = aggregator, on_state
        if self._opened is not None:
            self._take(self._opened)
        self._thread.start()

    def _take(self, opened):
        self.serial = opened.serial
        self._wakes = opened.wakes
        names = [str(p) for p in opened.ports]
        self._itself = set(names) if len(names) == 1 else set()
        if opened.channel is not None and not names:
            self._itself.add(str(opened.channel))
        self._channels = {}
        if self.label is None:
            self.ports, self.send_channels = names, dict(opened.send_channels)
        else:
            self.ports = [self.port_name(name) for name in names] or [self.label]
            self.send_channels = {self.port_name(name): channel for name, channel in opened.send_channels.items()}
        self._bus = opened.bus

    def _say(self, state, text=""):
        self.state, self.since, self.text = state, time.time(), text
        if self._on_state is not None:
            self._on_state(self)

    def _run(self):
        while not self._stopping.is_set():
            if self._bus is None:
                try:
                    opened = self.opener()
                except _FAILURES as error:
                    if self.state == "opening":
                        self._say("opening", f"cannot open: {error}; trying again every second")
                    self._stopping.wait(RETRY_INTERVAL)
                    continue
                with self._lock:
                    if self._stopping.is_set():
                        opened.bus.shutdown()
                        return
                    self._take(opened)
            self._say("receiving")
            failure = self._receive(self._bus)
            if failure is None:
                return
            with self._lock:
                if self._stopping.is_set():
                    return
                failed, self._bus = self._bus, None
            try:
                failed.shutdown()
            except _FAILURES:
                pass  # the bus had failed already; closing it may fail the same way
            if not self.reopens:
                self.error = f"receiving stopped: {failure}"
                self._say("stopped", self.error)
                return
            self._say("gone", f"{failure}; reopened when it returns")
            self._stopping.wait(RETRY_INTERVAL)

    def _receive(self, bus):
        """Receives until the bus fails (returns why) or the source stops (returns None)."""
        recv, add, stopping = bus.recv, self.aggregator.add, self._stopping
        timeout = None if self._wakes else 1.0   # else looked at every second, as python-can's Notifier does
        counts_lost = hasattr(type(bus), "lost_frames")
        counts_tx_lost = hasattr(type(bus), "tx_lost_frames")
        rename = self.label is not None
        next_lost = 0.0
        spinning = 0
        while not stopping.is_set():
            try:
                asked, cpu = time.monotonic(), time.thread_time()
                message = recv(timeout)
                if message is None:
                    # A bus that spends its wait on the CPU and gives no frame has failed
                    # without saying so (python-can's socketcand client on a connection the
                    # server closed reads nothing in a loop until the timeout): it is not
                    # left spinning.
                    waited = time.monotonic() - asked
                    if timeout is not None and waited > 0 and time.thread_time() - cpu > waited / 4:
                        spinning += 1
                        if spinning >= SPINNING_WAITS:
                            return "the bus gives nothing and does not wait (its connection has closed)"
                    else:
                        spinning = 0
                    continue
                spinning = 0
                if rename:
                    message.channel = self._channels.get(message.channel) or self._name(message.channel)
                add(message)
                recording = self.recording
                if recording is not None:
                    recording.write(message)
                if counts_lost:
                    now = time.monotonic()
                    if now >= next_lost:
                        next_lost = now + LOST_INTERVAL
                        self.aggregator.set_lost(self, bus.lost_frames)
                        if counts_tx_lost:
                            self.aggregator.set_lost(self, bus.tx_lost_frames, transmit=True)
            except _FAILURES as error:
                return None if stopping.is_set() else error
        return None

    def read_tx_lost(self, bus):
        """Reads the bus's count of transmit losses (after a send from a page: between frames
        received, the receiving thread reads it)."""
        if hasattr(type(bus), "tx_lost_frames"):
            try:
                self.aggregator.set_lost(self, bus.tx_lost_frames, transmit=True)
            except _FAILURES:
                pass  # a bus that fails is told by the receiving thread

    def _name(self, channel):
        name = self._channels[channel] = self.port_name(channel)
        return name

    def stop(self):
        """Ends the thread and shuts the bus down (first, when that wakes a waiting recv())."""
        with self._lock:
            self._stopping.set()
            bus = self._bus
        if bus is not None and self._wakes:
            bus.shutdown()
        if self._thread.is_alive():
            self._thread.join()
        if bus is not None and not self._wakes:
            bus.shutdown()
