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

Several buses of one process may use one port: one reader thread per port waits in the
library for received frames and hands every bus on the port its own messages, through
its own filters, into its own queue (at most 102,399 messages a port; what does not fit
is dropped and counted). A frame a bus sends is handed to the other buses of the process
on that port too, marked is_rx=False (SocketCAN's loopback), and to the sender itself
with receive_own_messages=True.

Frames the library had to drop because a receive buffer was full, and frames a full
queue of the bus dropped, are counted (bus.lost_frames) and reported as warnings of the
logger "can.kelpo"; so are frames queued to send that the library lost (a failed report
write, or waiting when the logger went: bus.tx_lost_frames).

A logger that goes away (unplugged, reset or powered off) is said at once: recv gives the
frames received before it went, then recv and send raise can.CanOperationError naming
it (error_code 0x1000C), which ends a can.Notifier. With reconnect=True (--reconnect=true
on python-can's command lines) the bus waits instead: the logger is looked for once a
second and reopened when it is back, recv and send go on, and the gap is told to the
logger "can.kelpo". A blocking recv() ends at Ctrl-C (KeyboardInterrupt) at once, and
at the bus's shutdown (can.CanOperationError).
"""
import logging
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import can

from . import _library, clock
from ._fanout import Receiver
from ._shared_logger import acquire, release
from .binding import Logger, find, scan
from .errors import LINK_NOT_OPEN, LINK_WRITE_FAILED, RC_DEVICE_GONE, RC_LINK_BASE, RC_OK, RC_TX_FULL, KelpoError

LOG = logging.getLogger("can.kelpo")

_DRAIN_TIME = 0.1        # what the writer needs to send frames queued just before a close
_TX_LOST_INTERVAL = 0.25  # seconds between looks at the transmit-loss counts while sending
# Bit-rate options of python-can's other interfaces: the logger keeps its own setting.
_BIT_RATE_OPTIONS = ("bitrate", "timing", "data_bitrate")
# python-can's own programs pass single_handle to every interface; every bus on one logger
# shares its one handle here anyway.
_QUIET_OPTIONS = ("single_handle",)
_FLAG_TEXTS = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}

Channel = Union[int, str, Sequence[Union[int, str]], None]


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


def _operation_error(error):
    return can.CanOperationError(str(error), error_code=error.code)



class KelpoBus(can.BusABC):
    """A QUORIX KELPO logger's CAN port, or both ports, as a python-can bus."""

    def __init__(self, channel: Channel = 1, can_filters: Optional[can.typechecking.CanFilters] = None,
                 device: Union[int, str, None] = None, timestamps: str = "host", subsecond_hz: float = 1_000_000,
                 bit_rate_words: Union[Tuple[int, int], str, None] = None,
                 receive_own_messages: Union[bool, int, str] = False, fd: Union[bool, int, str] = False,
                 library: Optional[str] = None, simulated: Union[bool, int, str] = False,
                 reconnect: Union[bool, int, str] = False, **kwargs: Any) -> None:
        fd, simulated = _flag("fd", fd), _flag("simulated", simulated)
        self._reconnect = _flag("reconnect", reconnect)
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
        self._ports = _ports(channel)
        words = None if bit_rate_words is None else _word_pair(bit_rate_words)
        try:
            lib = _library.load(library, simulated) if library is not None or simulated else _library.current()
        except OSError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        self.channel_info = "QUORIX KELPO"
        try:
            # The clock model is looked for beside the library just loaded.
            self._receiver = Receiver(self._ports, timestamps, subsecond_hz, own, self._reconnect,
                                      lambda: self.channel_info)
        except OSError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        try:
            self._key, self._shared = acquire(lib, device, self._receiver, find)
        except KelpoError as error:
            raise can.CanInitializationError(str(error), error_code=error.code) from error
        except (LookupError, ValueError) as error:
            raise can.CanInitializationError(str(error)) from error
        logger = self._shared.logger
        self._is_shut_down = False
        self._last_queued: Optional[float] = None
        self._next_tx_check = 0.0
        ports = " and ".join(str(p) for p in self._ports)
        self.channel_info = (f"QUORIX KELPO 0x{logger.product_id:04X} serial {logger.serial_number:08X}, "
                             f"port{'s' if len(self._ports) > 1 else ''} {ports}")
        if words is not None:
            try:
                for port in self._ports:
                    logger.set_bit_rate_words(port, *words)
                    self._shared.bit_rate_words[port] = words  # set again when the logger is reopened
            except KelpoError as error:
                release(self._key, self._receiver)
                raise can.CanInitializationError(str(error), error_code=error.code) from error
        super().__init__(channel=channel, can_filters=can_filters)

    @property
    def _logger(self) -> Logger:
        """The open logger (another one after a reconnect)."""
        return self._shared.logger

    # ---- receive --------------------------------------------------------------------------

    def recv(self, timeout: Optional[float] = None) -> Optional[can.Message]:
        """As BusABC.recv: a message that passed the filters, or None after timeout seconds
        (None: for ever; 0: no wait). Raises can.CanOperationError once the bus is shut down
        or its port can no longer be read."""
        return self._receiver.get(timeout)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        return self._receiver.get(timeout), True

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        receiver = getattr(self, "_receiver", None)
        if receiver is not None:
            receiver.filters = None if filters is None else list(filters)
            receiver.refilter()

    @property
    def last_stamp_synced(self) -> bool:
        """With timestamps="synced": whether the last message recv returned carries a mapped stamp."""
        return self._receiver.last_stamp_synced

    @property
    def clock_quality(self) -> Optional[clock.Quality]:
        """How good the model of timestamps="synced" is (a clock.Quality), None for the other modes."""
        return self._receiver.clock_quality()

    @property
    def lost_frames(self) -> int:
        """Frames this bus lost since it was made: dropped by the library for a full receive
        buffer of its ports, or by its own full queue."""
        try:
            self._shared.check_lost(self._ports)
        except KelpoError as error:
            raise _operation_error(error) from error
        self._receiver.tell_dropped(now=True)
        return self._receiver.lost

    # ---- send -----------------------------------------------------------------------------

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Queues a frame; while the port's transmit buffer is full waits up to timeout
        seconds (None: for ever), then raises can.CanOperationError. A logger that has gone
        raises can.CanOperationError at once, or with reconnect=True is waited for as long."""
        if msg.is_error_frame:
            raise can.CanInterfaceNotImplementedError("the KELPO loggers cannot send error frames")
        if msg.is_fd:
            raise can.CanInterfaceNotImplementedError("the KELPO loggers carry classic CAN frames only, not CAN FD")
        if self._is_shut_down:
            raise can.CanOperationError(f"{self.channel_info}: the bus is shut down")
        if self._receiver.gone is not None:
            raise self._receiver.gone  # even once another bus here has the logger reopened
        port = self._port_of(msg.channel)
        data = msg.data or b""
        deadline = None if timeout is None else time.monotonic() + timeout
        shared = self._shared
        while True:
            generation, logger = shared.generation, shared.logger
            try:
                if shared.gone_since is not None:
                    raise KelpoError(RC_DEVICE_GONE, "", "")
                code = self._queue(logger, port, msg, data, deadline)
                if code == RC_DEVICE_GONE:
                    raise KelpoError(code, "", "")
                break
            except KelpoError as error:
                gone = error.code == RC_DEVICE_GONE or (error.code == RC_LINK_BASE + LINK_NOT_OPEN and
                                                        (shared.gone_since is not None or
                                                         shared.generation != generation))
                if not gone:
                    raise _operation_error(error) from error
                if not self._reconnect:
                    raise shared.gone_error() from None
                if not shared.wait_back(generation, deadline):
                    if self._is_shut_down:
                        raise can.CanOperationError(f"{self.channel_info}: the bus is shut down") from None
                    raise can.CanOperationError(f"logger {shared.serial_number:08X} has gone and did not come back "
                                                "in time to send", error_code=RC_DEVICE_GONE) from None
        self._last_queued = now = time.monotonic()
        if code == RC_LINK_BASE + LINK_WRITE_FAILED or now >= self._next_tx_check:
            self._next_tx_check = now + _TX_LOST_INTERVAL
            try:
                shared.check_tx_lost(self._ports)
            except KelpoError as error:
                raise _operation_error(error) from error
        if code != RC_OK:
            text = logger.library.result_text(code)
            raise can.CanOperationError(f"sending on port {port}: {text}; this frame was queued (0x{code:X})",
                                        error_code=code)
        sent = can.Message(timestamp=time.time(), arbitration_id=msg.arbitration_id,
                           is_extended_id=msg.is_extended_id, is_remote_frame=msg.is_remote_frame, dlc=msg.dlc,
                           data=b"" if msg.is_remote_frame else bytes(data), channel=port, is_rx=False, check=False)
        try:
            shared.echo(port, sent, self._receiver)
        except KelpoError as error:
            raise _operation_error(error) from error

    def _queue(self, logger: Logger, port: int, msg: can.Message, data: bytes, deadline: Optional[float]) -> int:
        """Queues the frame on this logger, waiting in the library while the buffer is full;
        returns the library's result (RC_OK, LINK_WRITE_FAILED, the gone code)."""
        while True:
            code = logger._send(port, msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, data)
            if code != RC_TX_FULL:
                return code
            # Refused, nothing queued: wait in the library until the writer makes room.
            left = None if deadline is None else deadline - time.monotonic()
            if not ((left is None or left > 0) and logger.wait_tx_room(port, left)):
                raise can.CanOperationError(f"the transmit buffer of port {port} stayed full", error_code=code)

    @property
    def tx_lost_frames(self) -> int:
        """Frames queued on the bus's ports (by any bus of this process) since the bus was
        made that the library lost: those of a report whose write failed (they are not sent
        again) and those still waiting when the logger went."""
        try:
            self._shared.check_tx_lost(self._ports)
        except KelpoError as error:
            raise _operation_error(error) from error
        return self._receiver.tx_lost

    def _port_of(self, channel: Any) -> int:
        if len(self._ports) == 1 or channel is None:
            return self._ports[0]
        port = can.util.channel2int(channel)
        if port not in self._ports:
            raise ValueError(f"message channel {channel!r} names neither port of this bus {self._ports}")
        return port

    def flush_tx_buffer(self) -> None:
        try:
            for port in self._ports:
                self._logger.clear_tx(port)
        except KelpoError as error:
            raise _operation_error(error) from error

    # ---- state and the end ----------------------------------------------------------------

    @property
    def status_words(self) -> Dict[int, Tuple[int, int]]:
        """The two status words of each port of the bus, {port: (first, second)}; their
        meaning is the logger's."""
        try:
            return {port: self._logger.status(port) for port in self._ports}
        except KelpoError as error:
            raise _operation_error(error) from error

    @property
    def state(self) -> can.BusState:
        """ERROR when the logger does not answer the status read of its ports, else ACTIVE:
        the status words have no meaning the library knows."""
        try:
            self.status_words
        except can.CanOperationError:
            return can.BusState.ERROR
        return can.BusState.ACTIVE

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        """ACTIVE is taken and changes nothing: the bus's ports take part in the bus as they
        are. The logger cannot be made PASSIVE (listen-only) or ERROR from here."""
        if new_state != can.BusState.ACTIVE:
            name = getattr(new_state, "name", repr(new_state))
            raise can.CanOperationError(f"the kelpo interface cannot set the bus state {name}: the logger's ports "
                                        "stay active (their operating mode words are the logger's own)")

    def shutdown(self) -> None:
        """Closes the bus: a recv waiting on it raises can.CanOperationError; the logger's
        slot is closed with the last bus on it. Frames queued just before are given the
        time to be sent."""
        if self._is_shut_down:
            return
        self._is_shut_down = True
        super().shutdown()
        self._receiver.fail(can.CanOperationError(f"{self.channel_info}: the bus is shut down"))
        if self._last_queued is not None:
            left = self._last_queued + _DRAIN_TIME - time.monotonic()
            if left > 0:
                time.sleep(left)
        try:
            release(self._key, self._receiver)
        except KelpoError as error:
            raise _operation_error(error) from error

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        try:
            listed = scan(_library.current())
        except (OSError, KelpoError) as error:
            LOG.debug("no KELPO loggers to list: %s", error)
            return []
        return [{"interface": "kelpo", "channel": port, "device": f"{entry.serial_number:08X}"}
                for entry in listed for port in (1, 2)]
