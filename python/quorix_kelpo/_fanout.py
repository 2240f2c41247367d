"""What lets several python-can buses of one process use one logger's ports: one reader
thread per port that waits in the library for received frames, takes them and hands every
bus on that port its own messages, and each bus's bounded queue. The logger they share is
in _shared_logger.py.

A frame a bus sends is also handed to the other buses of this process on that port (and
to the sender itself with receive_own_messages), marked is_rx=False, as SocketCAN's
loopback does, behind the received frames that were waiting when it was queued.
"""
import collections
import logging
import threading
import time
from typing import Any, Callable, Deque, List, Optional, Sequence, Tuple

import can

from . import clock
from .binding import Logger, decode_stamp
from .errors import LINK_NOT_OPEN, RC_DEVICE_GONE, RC_LINK_BASE, RC_OK, RC_RX_EMPTY, WAIT_FOREVER, KelpoError

LOG = logging.getLogger("can.kelpo")

QUEUE_LIMIT = 102399    # messages a bus keeps for recv per port, as many as a port's receive buffer holds
_BATCH = 256            # frames taken from the library before they are handed out
_LOST_INTERVAL = 0.25   # seconds between looks at the library's lost-frame counts while frames come

# The raw fields Logger._take gives, with the host's wall-clock and monotonic time of the fetch.
Taken = Tuple[tuple, float, int]


class Receiver:
    """One bus's side of the fan-out: the messages waiting for its recv, in order, at most
    QUEUE_LIMIT per port; what it does with a frame (its stamps, its filters); what it lost."""

    def __init__(self, ports: Sequence[int], timestamps: str, subsecond_hz: float, own: bool, reconnect: bool,
                 describe: Callable[[], str]):
        self.ports = tuple(ports)
        self.own = own
        self.reconnect = reconnect
        self.limit = QUEUE_LIMIT * len(self.ports)
        self.filters: Optional[list] = None
        self.library = None
        self._describe = describe
        self._timestamps = timestamps
        self._subsecond_hz = float(subsecond_hz)
        self._clock = clock.ClockModel(subsecond_hz) if timestamps == "synced" else None
        self._clock_lock = threading.Lock()  # both ports' readers feed one model
        self._ready = threading.Condition(threading.Lock())
        self._messages: Deque[can.Message] = collections.deque()
        self._synced: Deque[Optional[bool]] = collections.deque()  # per message, with timestamps="synced"
        self.last_stamp_synced = False
        self._error: Optional[Exception] = None
        self.lost = 0                 # frames this bus lost in all
        self._dropped_untold = 0      # queue drops not yet warned about
        self._next_tell = 0.0         # when they may be warned about again
        self.tx_lost = 0              # frames queued on its ports that the library lost
        self.gone: Optional[Exception] = None  # what the bus was told when its logger went for good

    # ---- filled by the readers -------------------------------------------------------------

    def matches(self, message: can.Message) -> bool:
        filters = self.filters
        if filters is None:
            return True
        for entry in filters:
            if "extended" in entry and entry["extended"] != message.is_extended_id:
                continue
            if (entry["can_id"] ^ message.arbitration_id) & entry["can_mask"] == 0:
                return True
        return False

    def message(self, fields: tuple, wall: float, arrival_ns: int) -> Tuple[can.Message, Optional[bool]]:
        """A new message of a frame taken from the library, stamped as this bus stamps."""
        port, _aux, extended, identifier, remote, dlc, data, stamp_minute, stamp_second = fields
        synced = None
        if self._clock is not None:
            with self._clock_lock:
                host_ns, flags = self._clock.stamp(port, arrival_ns, stamp_minute, stamp_second)
            synced = bool(flags & clock.SYNCED)
            wall = (host_ns + clock.host_clock_offset_ns()) / 1e9
        elif self._timestamps == "device":
            wall = self._device_stamp(stamp_minute, stamp_second, wall)
        return can.Message(timestamp=wall, arbitration_id=identifier, is_extended_id=extended,
                           is_remote_frame=remote, dlc=dlc, data=b"" if remote else data, channel=port,
                           check=False), synced

    def _device_stamp(self, stamp_minute, stamp_second, wall):
        year, month, day, hour, minute, second, sub = decode_stamp(stamp_minute, stamp_second, self.library)
        try:
            return time.mktime((year, month, day, hour, minute, second, 0, 0, -1)) + sub / self._subsecond_hz
        except (OverflowError, ValueError):
            return wall  # a stamp no clock can hold: the host's time rather than none

    def put(self, entries: List[Tuple[can.Message, Optional[bool]]]) -> None:
        """Queues messages that passed the filters; what does not fit is dropped and counted."""
        with self._ready:
            room = self.limit - len(self._messages)
            if len(entries) > room:
                dropped = len(entries) - max(room, 0)
                self.lost += dropped
                self._dropped_untold += dropped
                entries = entries[:max(room, 0)]
            if not entries:
                return
            was_empty = not self._messages
            self._messages.extend(message for message, _ in entries)
            if self._clock is not None:
                self._synced.extend(synced for _, synced in entries)
            if was_empty:
                self._ready.notify_all()

    def add_lost(self, count: int, port: int) -> None:
        with self._ready:
            self.lost += count
            total = self.lost
        LOG.warning("%s: %d received frames of port %d lost (%d in all on this bus): the receive buffer was full; "
                    "fetch frames faster", self._describe(), count, port, total)

    def add_tx_lost(self, count: int, port: int) -> None:
        with self._ready:
            self.tx_lost += count
            total = self.tx_lost
        LOG.warning("%s: %d frames queued to send on port %d lost (%d in all on this bus): a report write failed or "
                    "the logger went before they were sent", self._describe(), count, port, total)

    def tell_dropped(self, now: bool = False) -> None:
        """Warns about the messages dropped for a full queue since the last warning: at once,
        or from the readers at most every _LOST_INTERVAL."""
        with self._ready:
            if not self._dropped_untold:
                return
            moment = time.monotonic()
            if not now and moment < self._next_tell:
                return
            self._next_tell = moment + _LOST_INTERVAL
            dropped, self._dropped_untold = self._dropped_untold, 0
            total = self.lost
        if dropped:
            LOG.warning("%s: %d frames not kept (%d lost in all on this bus): %d waited for recv already; call "
                        "recv faster", self._describe(), dropped, total, self.limit)

    def fail(self, error: Exception) -> None:
        """recv raises error once the messages before it are taken."""
        with self._ready:
            if self._error is None:
                self._error = error
            self._ready.notify_all()

    # ---- emptied by recv -------------------------------------------------------------------

    def get(self, timeout: Optional[float]) -> Optional[can.Message]:
        """The oldest message, waiting up to timeout seconds (None: for ever); None after it."""
        ready = self._ready
        with ready:
            if not self._messages:
                if self._error is None and (timeout is None or timeout > 0):
                    deadline = None if timeout is None else time.monotonic() + timeout
                    while not self._messages and self._error is None:
                        if deadline is None:
                            ready.wait()
                        else:
                            left = deadline - time.monotonic()
                            if left <= 0:
                                break
                            ready.wait(left)
                if not self._messages:
                    if self._error is not None:
                        raise self._error
                    return None
            message = self._messages.popleft()
            synced = self._synced.popleft() if self._clock is not None else None
        if synced is not None and synced != self.last_stamp_synced:
            self.last_stamp_synced = synced
            LOG.info("%s: stamps %s", self._describe(), "on the host clock through the logger's clock from now on"
                     if synced else "are the host's arrival time until the model has seen the logger's clock again")
        return message

    def refilter(self) -> None:
        """Drops the waiting messages that the filters set now refuse."""
        with self._ready:
            if self._clock is not None:
                kept = [(m, s) for m, s in zip(self._messages, self._synced) if self.matches(m)]
                self._messages = collections.deque(m for m, _ in kept)
                self._synced = collections.deque(s for _, s in kept)
            else:
                self._messages = collections.deque(m for m in self._messages if self.matches(m))

    def clock_quality(self):
        if self._clock is None:
            return None
        with self._clock_lock:
            return self._clock.quality()


class PortReader:
    """The one thread that takes a port's received frames from the library and hands them out."""

    def __init__(self, shared: Any, logger: Logger, port: int):
        self.shared = shared          # told when the logger has gone (port_gone)
        self.logger = logger
        self.port = port
        self.lock = threading.Lock()  # taking and handing out: one thread at a time, so order is kept
        self.receivers: Tuple[Receiver, ...] = ()
        self._lost_seen = logger.lost_frames(port)
        self._next_lost_check = 0.0
        self.thread = threading.Thread(target=self._run, daemon=True,
                                       name=f"kelpo {logger.serial_number:08X} port {port}")
        logger._slot.waiters.append(self.thread)  # joined by the close, before the slot can be reused
        self.thread.start()

    def _run(self):
        logger = self.logger
        wait, slot, port = logger.library.WaitCANRxMsg, logger._slot, self.port
        try:
            while slot.open:
                # Sleeps in the library until a frame comes or the close wakes it; a gone
                # logger's wait returns once every frame received before the loss is taken.
                code = wait(logger.slot, port, WAIT_FOREVER)
                if code == RC_OK:
                    self.drain()
                elif code != RC_RX_EMPTY:
                    if slot.open:
                        raise KelpoError(code, logger.library.result_text(code), "KELPO_WaitCANRxMsg")
                    return
        except KelpoError as error:
            if not slot.open or error.code == RC_LINK_BASE + LINK_NOT_OPEN:
                return
            if error.code == RC_DEVICE_GONE:
                self.shared.port_gone(self)
                return
            failure = can.CanOperationError(f"receiving from port {port} of logger {logger.serial_number:08X}: "
                                            f"{error.text} (0x{error.code:X})", error_code=error.code)
            for receiver in self.receivers:
                receiver.fail(failure)

    def drain(self) -> None:
        """Takes every frame waiting on the port and hands each receiver its messages."""
        with self.lock:
            self._drain_locked()

    def _drain_locked(self) -> None:
        take, port = self.logger._take, self.port
        while True:
            batch = []
            while len(batch) < _BATCH:
                fields = take(port)
                if fields is None:
                    break
                batch.append((fields, time.time(), time.monotonic_ns()))
            if batch:
                self._hand_out(batch)
            if len(batch) < _BATCH:
                break
        now = time.monotonic()
        if now >= self._next_lost_check:
            self._next_lost_check = now + _LOST_INTERVAL
            self.check_lost()

    def _hand_out(self, batch: List[Taken]) -> None:
        for receiver in self.receivers:
            entries = []
            for fields, wall, arrival_ns in batch:
                message, synced = receiver.message(fields, wall, arrival_ns)
                if receiver.matches(message):
                    entries.append((message, synced))
            receiver.put(entries)
            receiver.tell_dropped()

    def check_lost(self) -> None:
        """Gives every receiver of the port the frames the library dropped since the last look."""
        count = self.logger.lost_frames(self.port)
        grown = (count - self._lost_seen) & 0xFFFFFFFF
        if grown:
            self._lost_seen = count
            for receiver in self.receivers:
                receiver.add_lost(grown, self.port)

    def echo(self, message: can.Message, sender: Receiver) -> None:
        """Hands a frame just queued to send to the port's receivers (the sender only with
        receive_own_messages), behind the received frames waiting now."""
        targets = [r for r in self.receivers if r is not sender or r.own]
        if not targets:
            return
        with self.lock:
            self._drain_locked()
            for receiver in targets:
                copy = can.Message(timestamp=message.timestamp, arbitration_id=message.arbitration_id,
                                   is_extended_id=message.is_extended_id, is_remote_frame=message.is_remote_frame,
                                   dlc=message.dlc, data=bytes(message.data), channel=self.port, is_rx=False,
                                   check=False)
                if receiver.matches(copy):
                    receiver.put([(copy, None)])
                    receiver.tell_dropped()
