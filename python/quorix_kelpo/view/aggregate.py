"""What the view knows of the bus, gathered from every received frame: the latest frame and
the count of each identifier per port, the newest frames in order, and the frames and bits
per second of each port. The receiving thread adds frames; the server reads it all out as
one update at most ten times a second, so the cost per frame stays a few dictionary steps.
"""
import collections
import itertools
import threading
import time

import can

TRACE_KEPT = 100_000    # the newest frames kept for the trace, which a paused page scrolls through
TRACE_SENT = 200        # the most trace frames one update carries to a page
TRACE_NEW = 8192        # the most new frames one update looks at (for the pages' filters)
HISTORY_POINTS = 600    # one rate point a second: the last ten minutes
WINDOW = 1.0            # seconds a rate point averages over


def frame_bits(extended, remote, dlc):
    """The bits a classic CAN frame takes on the bus with the worst case of bit stuffing
    (SOF to the end of the CRC stuffed), its delimiters, end of frame and interframe space."""
    stuffed = (54 if extended else 34) + (0 if remote else 8 * min(dlc, 8))
    return stuffed + 13 + (stuffed - 1) // 4


def port_name(channel):
    """The port a message came from as the page names it: "1", "2", a channel name, or "bus"."""
    return "bus" if channel is None or channel == "" else str(channel)


class SentFrame(can.Message):
    """A frame this view sent, as its trace shows it (the bus does not give it back)."""
    __slots__ = ()


def direction(message):
    """"rx" for a received frame, "view" for one this view sent, "tx" for one the bus says
    another of its users sent."""
    if isinstance(message, SentFrame):
        return "view"
    return "rx" if message.is_rx else "tx"


def trace_row(message, previous=None):
    """A frame as the page's trace shows it: [time, port, id, extended, remote, dlc, data hex,
    direction, seconds since the previous frame shown or None]."""
    delta = None if previous is None else message.timestamp - previous.timestamp
    return [message.timestamp, port_name(message.channel), message.arbitration_id, message.is_extended_id,
            message.is_remote_frame, message.dlc, bytes(message.data).hex().upper(), direction(message), delta]


class _Entry:
    """One identifier of one port: its latest frame and count, and what the last update told."""
    __slots__ = ("message", "count", "first_time", "sent_count", "sent_time", "sent_data")

    def __init__(self, message):
        self.message = message
        self.count = 1
        self.first_time = message.timestamp
        self.sent_count = 0
        self.sent_time = None
        self.sent_data = None


class _Window:
    """The frames and bits of one port since its current rate point began."""
    __slots__ = ("frames", "bits")

    def __init__(self):
        self.frames = 0
        self.bits = 0


class Aggregator:
    """Thread-safe: add() from the receiving thread, the rest from the server's."""

    def __init__(self, on_first_change=None):
        self._lock = threading.Lock()
        self._entries = {}                                   # (channel, id, extended): _Entry
        self._trace = collections.deque(maxlen=TRACE_KEPT)
        self._traced = 0                                     # frames ever put into the trace
        self._sent_traced = 0
        self._received = 0
        self._lost = 0
        self._lost_by = {}                                   # source: its bus's count
        self._tx_lost = 0
        self._tx_lost_by = {}
        self._gaps = []                                      # rate points that mark a bus gone
        self._changed = False
        self._on_first_change = on_first_change              # called, unlocked, when an update becomes due
        self._sent_received = 0
        self._windows = {}                                   # port name: _Window
        self._window_start = None                            # None: idle, the last point was zero
        self.history = collections.deque(maxlen=HISTORY_POINTS)  # [time, {port: [frames/s, bits/s]}]

    @property
    def tx_lost(self):
        return self._tx_lost

    @property
    def received(self):
        return self._received

    def add(self, message):
        key = (message.channel, message.arbitration_id, message.is_extended_id)
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                self._entries[key] = _Entry(message)
            else:
                entry.message = message
                entry.count += 1
            self._trace.append(message)
            self._traced += 1
            self._received += 1
            if self._changed:
                return
            self._changed = True
        if self._on_first_change is not None:
            self._on_first_change()

    def set_lost(self, source, total, transmit=False):
        """A bus's count of frames it dropped (received frames for want of room, or with
        transmit=True frames it took to send and lost on the way), as it reports it; the
        view shows the sums over its buses."""
        counts = self._tx_lost_by if transmit else self._lost_by
        with self._lock:
            if counts.get(source) == total:
                return
            counts[source] = total
            self._lost = sum(self._lost_by.values())
            self._tx_lost = sum(self._tx_lost_by.values())
            due, self._changed = not self._changed, True
        if due and self._on_first_change is not None:
            self._on_first_change()

    def add_sent(self, message):
        """A frame this view sent: into the trace only (the tables show what was received)."""
        with self._lock:
            self._trace.append(message)
            self._traced += 1
            due, self._changed = not self._changed, True
        if due and self._on_first_change is not None:
            self._on_first_change()

    @property
    def traced(self):
        """The number of the newest frame in the trace (frames are numbered from 1)."""
        return self._traced

    def latest(self, count, predicate=None):
        """The newest count frames kept for the trace (those whose identifier predicate takes)."""
        with self._lock:
            kept = list(itertools.islice(reversed(self._trace), TRACE_NEW))
        if predicate is not None:
            kept = [m for m in kept if predicate(m.arbitration_id)]
        return kept[:count][::-1]

    def kept_until(self, number):
        """The frames the trace still holds up to frame number, oldest first."""
        with self._lock:
            kept, newest = list(self._trace), self._traced
        return kept[:max(0, len(kept) - max(0, newest - number))]

    def gap(self, ports, when):
        """Marks the ports' rates as unknown from when (a bus that went): a gap in the plots."""
        point = [when, {port: [None, None] for port in ports}]
        with self._lock:
            self.history.append(point)
            self._gaps.append(point)
            due, self._changed = not self._changed, True
        if due and self._on_first_change is not None:
            self._on_first_change()

    def pending(self):
        """Whether something happened since the last update."""
        return self._changed

    def rows(self):
        """Every identifier's row as it stood at the last update (for a page that joins)."""
        with self._lock:
            entries = list(self._entries.items())
        return [self._row(key, entry, entry.message, entry.sent_count or entry.count, 0, None)
                for key, entry in entries]

    def update(self, now=None):
        """What changed since the last update: {"rows", "trace", "trace_new", "received", "lost",
        "points"}; the rows carry which bytes changed, and "points" the rate points that closed."""
        now = time.time() if now is None else now
        with self._lock:
            self._changed = False
            changed = [(key, entry, entry.message, entry.count) for key, entry in self._entries.items()
                       if entry.count != entry.sent_count]
            new = min(self._traced - self._sent_traced, len(self._trace), TRACE_NEW)
            trace = list(itertools.islice(reversed(self._trace), new))[::-1]
            traced, self._sent_traced = self._traced, self._traced
            received, lost, tx_lost = self._received, self._lost, self._tx_lost
        rows = []
        for key, entry, message, count in changed:
            delta = count - entry.sent_count
            window = self._windows.get(port_name(key[0]))
            if window is None:
                window = self._windows[port_name(key[0])] = _Window()
            window.frames += delta
            window.bits += delta * frame_bits(message.is_extended_id, message.is_remote_frame, message.dlc)
            rows.append(self._row(key, entry, message, count, delta, entry.sent_data))
            entry.sent_count, entry.sent_time, entry.sent_data = count, message.timestamp, bytes(message.data)
        since, self._sent_received = received - self._sent_received, received
        points, self._gaps = self._gaps + self._close_windows(now, bool(changed)), []
        return {"rows": rows, "trace": trace, "trace_new": since, "traced": traced,
                "received": received, "lost": lost, "tx_lost": tx_lost, "points": points}

    def _row(self, key, entry, message, count, delta, previous):
        """[port, id, extended, remote, dlc, data hex, changed-byte mask, count, period in s or None]"""
        data = bytes(message.data)
        mask = 0
        if previous is not None:
            for index, byte in enumerate(data):
                if index >= len(previous) or previous[index] != byte:
                    mask |= 1 << index
        period = None
        if delta and entry.sent_time is not None:
            period = (message.timestamp - entry.sent_time) / delta
        elif count > 1:
            period = (message.timestamp - entry.first_time) / (count - 1)
        return [port_name(key[0]), key[1], key[2], message.is_remote_frame, message.dlc, data.hex().upper(), mask,
                count, period]

    def _close_windows(self, now, active):
        """Closes the rate window when it has run a second; a window that closes with no frame
        leaves the rates at zero until frames come again (no point is made while idle)."""
        points = []
        if self._window_start is None:
            if not active:
                return points
            points.append(self._point(now, 0.0, zero=True))
            self._window_start = now
            return points
        elapsed = now - self._window_start
        if elapsed < WINDOW:
            return points
        quiet = not any(window.frames for window in self._windows.values())
        points.append(self._point(now, elapsed))
        self._window_start = None if quiet else now
        return points

    def _point(self, now, elapsed, zero=False):
        rates = {}
        for port, window in self._windows.items():
            if zero:
                rates[port] = [0.0, 0.0]
            else:
                rates[port] = [window.frames / elapsed, window.bits / elapsed]
                window.frames = window.bits = 0
        point = [now, rates]
        self.history.append(point)
        return point

    def window_open(self):
        """Whether a rate point is still to be closed (the server looks again within a second)."""
        return self._window_start is not None
