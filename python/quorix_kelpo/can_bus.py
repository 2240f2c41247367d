"""The python-can interface "kelpo": a KELPO logger's CAN ports as a can.BusABC.

    bus = can.Bus(interface="kelpo", channel=1)          # port 1 of the first listed logger
    bus = can.Bus(interface="kelpo", channel="1,2", device="12345678")

channel: the logger's port, 1 or 2, or both ("1,2" or [1, 2]); Message.channel is the
port a frame came from, and chooses the port a frame goes to on a bus of both ports.
device: a list position or a serial number, as `kelpo -d` takes it (default: the first
listed logger). Buses on the two ports of one logger share its slot.

timestamps: "host" (the default) stamps each message with the host's time, in seconds
since the epoch, when the bus fetched it; "device" converts the logger's own time stamp:
its clock, read as the host's local time (as `kelpo set clock now` sets it), plus the
sub-second count divided by subsecond_hz (default 1,000,000: microseconds); "synced"
maps the logger's stamp onto the host's clock through the clock model the kelpo tool
uses (--stamps synced): the logger's steady stamps, lined up with the host's time.
Until the model has seen two seconds of frames a message carries the host's time and
bus.last_stamp_synced is False; bus.clock_quality tells how good the model is.

The logger's bit-rate words are the logger's own: the bus leaves its settings as they are
unless bit_rate_words=(first, second) is given, which it sets on its ports. bitrate=,
timing= and data_bitrate= are taken with a warning and change nothing, as python-can's
socketcan interface leaves the rate to the system. receive_own_messages=True gives back
each frame the bus queued, marked is_rx=False. Options of other interfaces (a shared
configuration file carries them) are named in a warning and otherwise ignored; the
flags take python-can's text forms ("true", "1", "yes", "false", "0", "no").

Frames the library had to drop because a receive buffer was full are counted
(bus.lost_frames) and reported as warnings of the logger "can.kelpo". A blocking recv()
ends at Ctrl-C (KeyboardInterrupt) at once.
"""
import collections
import logging
import threading
import time

import can

from . import _library, clock
from .binding import SIGNAL_SLICE_MS, Logger, decode_stamp, find, scan
from .errors import RC_OK, RC_TX_FULL, KelpoError

LOG = logging.getLogger("can.kelpo")

_LOST_CHECK_INTERVAL = 0.25  # seconds between looks at the lost-frame counts while receiving
_DRAIN_TIME = 0.1            # what the writer needs to send frames queued just before a close
_OWN_LIMIT = 102399          # own messages kept for recv, as many as a port's receive buffer holds
# Bit-rate options of python-can's other interfaces: the logger keeps its own setting.
_BIT_RATE_OPTIONS = ("bitrate", "timing", "data_bitrate")
# python-can's own programs pass single_handle to every interface; every bus on one logger
# shares its one handle here anyway.
_QUIET_OPTIONS = ("single_handle",)
_FLAG_TEXTS = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}


def _flag(name, value):
    """A flag option as a bool: True, False, 0, 1 or a text as configuration files give it."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.strip().lower() in _FLAG_TEXTS:
        return _FLAG_TEXTS[value.strip().lower()]
    raise ValueError(f"{name}={value!r}: true or false (also \"1\", \"yes\", \"0\", \"no\")")


def _ports(channel):
    """The ports a channel value names: 1, 2, "1", "2", "1,2", [1, 2] (None: port 1)."""
    if channel is None:
        return (1,)
    items = channel.split(",") if isinstance(channel, str) else channel if isinstance(channel, (list, tuple)) else [
        channel]
    ports = []
    for item in items:
        text = str(item).strip()
        if text not in ("1", "2") or isinstance(item, bool):
            raise ValueError(f"channel {channel!r}: the logger's ports are 1 and 2 (or both: \"1,2\")")
        if int(text) not in ports:
            ports.append(int(text))
    return tuple(ports)


def _word_pair(words):
    """bit_rate_words as (first, second): a pair of integers, or text such as "0x001C0003,0"."""
    if isinstance(words, str):
        words = words.split(",")
    try:
        first, second = (int(w, 0) if isinstance(w, str) else int(w) for w in words)
    except (TypeError, ValueError):
        raise ValueError(f"bit_rate_words={words!r}: give the logger's two bit-rate words, (first, second)") from None
    return first, second


class _SharedLogger:
    """A logger opened once for every bus on its ports in this process."""

    def __init__(self, logger):
        self.logger = logger
        self.ports = set()


_shared = {}
_shared_lock = threading.Lock()


def _acquire(library, device, ports):
    with _shared_lock:
        chosen = find(device, library)
        key = (id(library), chosen.product_id, chosen.serial_number)
        entry = _shared.get(key)
        if entry is None:
            entry = _shared[key] = _SharedLogger(Logger(chosen.product_id, chosen.serial_number, library))
        taken = entry.ports.intersection(ports)
        if taken:
            raise can.CanInitializationError(
                f"port {min(taken)} of logger {chosen.serial_number:08X} is already used by another bus here")
        entry.ports.update(ports)
        return key, entry.logger


def _release(key, ports):
    with _shared_lock:
        entry = _shared[key]
        entry.ports.difference_update(ports)
        if not entry.ports:
            del _shared[key]
            entry.logger.close()


def _operation_error(error):
    return can.CanOperationError(str(error), error_code=error.code)


class KelpoBus(can.BusABC):
    """A QUORIX KELPO logger's CAN port, or both ports, as a python-can bus."""

    def __init__(self, channel=1, can_filters=None, device=None, timestamps="host", subsecond_hz=1_000_000,
                 bit_rate_words=None, receive_own_messages=False, fd=False, library=None, simulated=False,
                 **kwargs):
        fd, simulated = _flag("fd", fd), _flag("simulated", simulated)
        own = _flag("receive_own_messages", receive_own_messages)
        for name in _BIT_RATE_OPTIONS:
            if kwargs.pop(name, None) is not None:
                LOG.warning("%s= is not set: the logger keeps its own bit-rate setting (set it with "
                            "bit_rate_words=(first, second), --bit-rate-words=FIRST,SECOND on python-can's command "
                            "lines, or `kelpo set bitrate`)", name)
        for name in _QUIET_OPTIONS:
            kwargs.pop(name, None)
        if kwargs:
            LOG.warning("options the kelpo interface does not know are ignored: %s", ", ".join(sorted(kwargs)))
        if fd:
            raise can.CanInterfaceNotImplementedError("the KELPO loggers carry classic CAN frames only, not CAN FD")
        if timestamps not in ("host", "device", "synced"):
            raise ValueError(f"timestamps={timestamps!r}: \"host\", \"device\" or \"synced\"")
        try:
            self._clock = clock.ClockModel(subsecond_hz) if timestamps == "synced" else None
        except OSError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        self.last_stamp_synced = False
        self._ports = _ports(channel)
        words = None if bit_rate_words is None else _word_pair(bit_rate_words)
        try:
            lib = _library.load(library, simulated) if library is not None or simulated else _library.current()
        except OSError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        try:
            self._key, self._logger = _acquire(lib, device, self._ports)
        except KelpoError as error:
            raise can.CanInitializationError(str(error), error_code=error.code) from error
        except (LookupError, ValueError) as error:
            raise can.CanInitializationError(str(error)) from error
        self._is_shut_down = False
        self._wait_port = self._ports[0] if len(self._ports) == 1 else 0
        self._device_time = timestamps == "device"
        self._subsecond_hz = float(subsecond_hz)
        self._last_queued = None
        # Own messages for recv, each with the count of frames taken from the library
        # that must come first: those that were waiting when it was queued.
        self._own = collections.deque() if own else None
        self._own_dropped = 0
        self._taken = 0
        self._lost_seen = {}
        self._lost_total = 0
        self._next_lost_check = 0.0
        logger = self._logger
        try:
            for port in self._ports:
                if words is not None:
                    logger.set_bit_rate_words(port, *words)
                self._lost_seen[port] = logger.lost_frames(port)
        except KelpoError as error:
            _release(self._key, self._ports)
            raise can.CanInitializationError(str(error), error_code=error.code) from error
        ports = " and ".join(str(p) for p in self._ports)
        self.channel_info = (f"QUORIX KELPO 0x{logger.product_id:04X} serial {logger.serial_number:08X}, "
                             f"port{'s' if len(self._ports) > 1 else ''} {ports}")
        super().__init__(channel=channel, can_filters=can_filters)

    # ---- receive --------------------------------------------------------------------------

    def recv(self, timeout=None):
        """As BusABC.recv: a message, or None after timeout seconds (None: for ever; 0: no
        wait). Without filters each call is one fetch from the library."""
        if self._filters is None:
            return self._recv_internal(timeout)[0]
        return super().recv(timeout)

    def _recv_internal(self, timeout):
        logger = self._logger
        try:
            message = self._next()
            if message is None and (timeout is None or timeout > 0):
                deadline = None if timeout is None else time.monotonic() + timeout
                while message is None:
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        break
                    if self._own is not None:
                        # A frame queued by another thread wakes no wait in the library.
                        left = SIGNAL_SLICE_MS / 1000 if left is None else min(left, SIGNAL_SLICE_MS / 1000)
                    logger.wait(self._wait_port, left)
                    message = self._next()
            now = time.monotonic()
            if now >= self._next_lost_check:
                self._next_lost_check = now + _LOST_CHECK_INTERVAL
                self._check_lost()
        except KelpoError as error:
            raise _operation_error(error) from error
        return message, False

    def _next(self):
        """The next message: an own message once the frames that waited when it was queued
        are taken, else the next received frame; or None."""
        own = self._own
        if own and own[0][0] <= self._taken:
            return own.popleft()[1]
        fields = self._logger._take(self._wait_port)
        if fields is None:
            return own.popleft()[1] if own else None  # the frames before it were cleared
        self._taken += 1
        port, _aux, extended, identifier, remote, dlc, data, stamp_minute, stamp_second = fields
        if self._clock is not None:
            stamp = self._synced_stamp(port, stamp_minute, stamp_second)
        else:
            stamp = self._device_stamp(stamp_minute, stamp_second) if self._device_time else time.time()
        return can.Message(timestamp=stamp, arbitration_id=identifier, is_extended_id=extended,
                           is_remote_frame=remote, dlc=dlc, data=b"" if remote else data, channel=port,
                           check=False)

    def _device_stamp(self, stamp_minute, stamp_second):
        year, month, day, hour, minute, second, sub = decode_stamp(stamp_minute, stamp_second, self._logger.library)
        try:
            return time.mktime((year, month, day, hour, minute, second, 0, 0, -1)) + sub / self._subsecond_hz
        except (OverflowError, ValueError):
            return time.time()  # a stamp no clock can hold: the host's time rather than none

    def _synced_stamp(self, port, stamp_minute, stamp_second):
        host_ns, flags = self._clock.stamp(port, time.monotonic_ns(), stamp_minute, stamp_second)
        synced = bool(flags & clock.SYNCED)
        if synced != self.last_stamp_synced:
            self.last_stamp_synced = synced
            LOG.info("%s: stamps %s", self.channel_info, "on the host clock through the logger's clock from now on"
                     if synced else "are the host's arrival time until the model has seen the logger's clock again")
        return (host_ns + clock.host_clock_offset_ns()) / 1e9

    @property
    def clock_quality(self):
        """How good the model of timestamps="synced" is (a clock.Quality), None for the other modes."""
        return None if self._clock is None else self._clock.quality()

    def _check_lost(self):
        if self._own_dropped:
            self._lost_total += self._own_dropped
            LOG.warning("%s: %d own messages not kept (%d frames lost in all on this bus): %d waited for recv "
                        "already", self.channel_info, self._own_dropped, self._lost_total, _OWN_LIMIT)
            self._own_dropped = 0
        for port in self._ports:
            count = self._logger.lost_frames(port)
            grown = (count - self._lost_seen[port]) & 0xFFFFFFFF
            if grown:
                self._lost_seen[port] = count
                self._lost_total += grown
                LOG.warning("%s: %d received frames of port %d lost (%d in all on this bus): the receive buffer "
                            "was full; fetch frames faster", self.channel_info, grown, port, self._lost_total)

    @property
    def lost_frames(self):
        """Received frames of the bus's ports dropped since the bus was made, for want of
        room in a full receive buffer."""
        try:
            self._check_lost()
        except KelpoError as error:
            raise _operation_error(error) from error
        return self._lost_total

    # ---- send -----------------------------------------------------------------------------

    def send(self, msg, timeout=None):
        """Queues a frame; while the port's transmit buffer is full waits up to timeout
        seconds (None: for ever), then raises can.CanOperationError."""
        if msg.is_error_frame:
            raise can.CanInterfaceNotImplementedError("the KELPO loggers cannot send error frames")
        if msg.is_fd:
            raise can.CanInterfaceNotImplementedError("the KELPO loggers carry classic CAN frames only, not CAN FD")
        port = self._port_of(msg.channel)
        data = msg.data or b""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                code = self._logger._send(port, msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame,
                                          msg.dlc, data)
            except KelpoError as error:
                raise _operation_error(error) from error
            if code != RC_TX_FULL:
                break
            # Refused, nothing queued: wait in the library until the writer makes room.
            left = None if deadline is None else deadline - time.monotonic()
            try:
                room = (left is None or left > 0) and self._logger.wait_tx_room(port, left)
            except KelpoError as error:
                raise _operation_error(error) from error
            if not room:
                raise can.CanOperationError(f"the transmit buffer of port {port} stayed full", error_code=code)
        self._last_queued = time.monotonic()
        if code != RC_OK:
            text = self._logger.library.result_text(code)
            raise can.CanOperationError(f"sending on port {port}: {text} (0x{code:X})", error_code=code)
        if self._own is not None:
            self._keep_own(msg, port, data)

    def _keep_own(self, msg, port, data):
        """Keeps a queued frame for recv, behind the received frames waiting now."""
        try:
            waiting = sum(self._logger.pending(p) for p in self._ports)
        except KelpoError:
            waiting = 0  # the frame is queued all the same; only its place among received ones is unknown
        if len(self._own) >= _OWN_LIMIT:
            self._own_dropped += 1
            return
        message = can.Message(timestamp=time.time(), arbitration_id=msg.arbitration_id,
                              is_extended_id=msg.is_extended_id, is_remote_frame=msg.is_remote_frame, dlc=msg.dlc,
                              data=b"" if msg.is_remote_frame else bytes(data), channel=port, is_rx=False,
                              check=False)
        self._own.append((self._taken + waiting, message))

    def _port_of(self, channel):
        if len(self._ports) == 1 or channel is None:
            return self._ports[0]
        port = can.util.channel2int(channel)
        if port not in self._ports:
            raise ValueError(f"message channel {channel!r} names neither port of this bus {self._ports}")
        return port

    def flush_tx_buffer(self):
        try:
            for port in self._ports:
                self._logger.clear_tx(port)
        except KelpoError as error:
            raise _operation_error(error) from error

    # ---- state and the end ----------------------------------------------------------------

    @property
    def status_words(self):
        """The two status words of each port of the bus, {port: (first, second)}; their
        meaning is the logger's."""
        try:
            return {port: self._logger.status(port) for port in self._ports}
        except KelpoError as error:
            raise _operation_error(error) from error

    @property
    def state(self):
        """ERROR when the logger does not answer the status read of its ports, else ACTIVE:
        the status words have no meaning the library knows."""
        try:
            self.status_words
        except can.CanOperationError:
            return can.BusState.ERROR
        return can.BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        """ACTIVE is taken and changes nothing: the bus's ports take part in the bus as they
        are. The logger cannot be made PASSIVE (listen-only) or ERROR from here."""
        if new_state != can.BusState.ACTIVE:
            name = getattr(new_state, "name", repr(new_state))
            raise can.CanOperationError(f"the kelpo interface cannot set the bus state {name}: the logger's ports "
                                        "stay active (their operating mode words are the logger's own)")

    def shutdown(self):
        """Closes the bus; the logger's slot is closed with the last bus on it. Frames queued
        just before are given the time to be sent."""
        if self._is_shut_down:
            return
        self._is_shut_down = True
        super().shutdown()
        if self._last_queued is not None:
            left = self._last_queued + _DRAIN_TIME - time.monotonic()
            if left > 0:
                time.sleep(left)
        try:
            _release(self._key, self._ports)
        except KelpoError as error:
            raise _operation_error(error) from error

    @staticmethod
    def _detect_available_configs():
        try:
            listed = scan(_library.current())
        except (OSError, KelpoError) as error:
            LOG.debug("no KELPO loggers to list: %s", error)
            return []
        return [{"interface": "kelpo", "channel": port, "device": f"{entry.serial_number:08X}"}
                for entry in listed for port in (1, 2)]
