"""The logger that the python-can buses of one process share: opened with the first bus on
it, closed with the last, its port readers (_fanout.py), and what happens when it goes
away: every bus gets the frames received before, then recv and send raise
can.CanOperationError naming it, unless a bus asked to reconnect: then the logger is
looked for once a second, reopened when it is back (with the bit-rate words the buses
set), and the gap is told to python-can's logger.
"""
import logging
import threading
import time
from datetime import datetime
from typing import Callable, Dict, List, Optional, Sequence, Set, Tuple

import can

from ._fanout import PortReader, Receiver
from .binding import Logger, scan
from .errors import RC_DEVICE_GONE, KelpoError

LOG = logging.getLogger("can.kelpo")

_LOOK_INTERVAL = 1.0  # seconds between scans for a gone logger that is to be reopened


def _clock_text(when: float) -> str:
    return datetime.fromtimestamp(when).strftime("%H:%M:%S.%f")[:-3]


class SharedLogger:
    """A logger opened once for every bus on it in this process, with its port readers."""

    def __init__(self, logger: Logger):
        self.logger = logger
        self.generation = 0                     # how often the logger was reopened
        self.lock = threading.Lock()
        self._back = threading.Condition(self.lock)  # senders waiting for a gone logger to return
        self.readers: Dict[int, PortReader] = {}
        self.receivers: List[Receiver] = []
        self.gone_since: Optional[float] = None  # wall-clock time the logger was seen gone
        self.bit_rate_words: Dict[int, Tuple[int, int]] = {}
        self._tx_seen = {1: 0, 2: 0}
        self._finished: Set[int] = set()        # ports whose reader has taken all of a gone logger's frames
        self._stop = threading.Event()
        self._reconnector: Optional[threading.Thread] = None
        self._closed = False

    @property
    def serial_number(self) -> int:
        return self.logger.serial_number

    def gone_error(self) -> can.CanOperationError:
        text = self.logger.library.result_text(RC_DEVICE_GONE)
        when = f" at {_clock_text(self.gone_since)}" if self.gone_since is not None else ""
        return can.CanOperationError(f"logger {self.serial_number:08X}: {text}{when} (0x{RC_DEVICE_GONE:X})",
                                     error_code=RC_DEVICE_GONE)

    # ---- buses on and off ------------------------------------------------------------------

    def subscribe(self, receiver: Receiver) -> None:
        with self.lock:
            receiver.library = self.logger.library
            self.receivers.append(receiver)
            if self.gone_since is not None:
                self._settle([receiver])
                return
            for port in receiver.ports:
                self._reader(port)
            self._attach(receiver)

    def _reader(self, port: int) -> PortReader:
        reader = self.readers.get(port)
        if reader is None:
            reader = self.readers[port] = PortReader(self, self.logger, port)
        return reader

    def _attach(self, receiver: Receiver) -> None:
        for port in receiver.ports:
            reader = self.readers[port]
            with reader.lock:
                reader.receivers = reader.receivers + (receiver,)

    def unsubscribe(self, receiver: Receiver) -> bool:
        """Takes a receiver off its ports; returns whether it was the last on the logger."""
        with self.lock:
            self.receivers.remove(receiver)
            for port in receiver.ports:
                reader = self.readers.get(port)
                if reader is not None:
                    with reader.lock:
                        reader.receivers = tuple(r for r in reader.receivers if r is not receiver)
            return not self.receivers

    def close(self) -> None:
        """Closes the logger (its readers joined), ending a wait for it to come back."""
        with self.lock:
            self._closed = True
            self._stop.set()
            self._back.notify_all()
            reconnector = self._reconnector
        if reconnector is not None:
            reconnector.join()
        self.logger.close()

    # ---- counts ----------------------------------------------------------------------------

    def check_lost(self, ports: Sequence[int]) -> None:
        with self.lock:
            if self.gone_since is not None:
                return  # counted when it went
            for port in ports:
                reader = self.readers[port]
                with reader.lock:
                    reader.check_lost()

    def check_tx_lost(self, ports: Sequence[int]) -> None:
        with self.lock:
            if self.gone_since is None:
                self._check_tx_lost(ports)

    def _check_tx_lost(self, ports: Sequence[int]) -> None:
        for port in ports:
            count = self.logger.tx_lost_frames(port)
            grown = (count - self._tx_seen[port]) & 0xFFFFFFFF
            if grown:
                self._tx_seen[port] = count
                for receiver in self.receivers:
                    if port in receiver.ports:
                        receiver.add_tx_lost(grown, port)

    def echo(self, port: int, message: can.Message, sender: Receiver) -> None:
        reader = self.readers.get(port)
        if reader is None:
            return
        try:
            reader.echo(message, sender)
        except KelpoError:
            if self.gone_since is None and reader.logger is self.logger:
                raise
            # The logger went after the frame was queued: it is counted as lost to send.

    # ---- gone and back ---------------------------------------------------------------------

    def port_gone(self, reader: PortReader) -> None:
        """A reader took every frame of a logger that has gone: once every port has, each bus
        is told, or the logger is looked for again."""
        with self.lock:
            if reader.logger is not self.logger or self._closed:
                return
            if self.gone_since is None:
                self.gone_since = time.time()
                LOG.warning("logger %08X gone at %s (unplugged, reset or powered off)", self.serial_number,
                            _clock_text(self.gone_since))
                try:
                    self._check_tx_lost(sorted(self.readers))  # what still waited to be sent
                except KelpoError as error:
                    LOG.debug("transmit losses of the gone logger unknown: %s", error)
            self._finished.add(reader.port)
            try:
                with reader.lock:
                    reader.check_lost()
            except KelpoError as error:
                LOG.debug("receive losses of the gone logger unknown: %s", error)
            self._settle(self.receivers)

    def _settle(self, receivers: List[Receiver]) -> None:
        """Tells each bus whose ports are all taken that the logger went, unless it waits for
        it; starts the wait for it once every port is taken and a bus wants it back."""
        for receiver in receivers:
            if not receiver.reconnect and all(p in self._finished or p not in self.readers for p in receiver.ports):
                receiver.gone = self.gone_error()
                receiver.fail(receiver.gone)
        everything = set(self.readers) <= self._finished
        if everything and self._reconnector is None and any(r.reconnect for r in self.receivers):
            self._reconnector = threading.Thread(target=self._reconnect, daemon=True,
                                                 name=f"kelpo {self.serial_number:08X} reconnect")
            self._reconnector.start()

    def _reconnect(self) -> None:
        old = self.logger
        old.close()  # joins the readers, which have ended
        LOG.warning("logger %08X: waiting for it to come back (reconnect=True)", self.serial_number)
        while not self._stop.is_set():
            logger = self._reopen(old)
            if logger is not None:
                break
            self._stop.wait(_LOOK_INTERVAL)
        else:
            return
        with self.lock:
            if self._closed:
                logger.close()
                return
            gone_since = self.gone_since
            self.logger, self.readers, self._finished = logger, {}, set()
            self._tx_seen = {1: 0, 2: 0}
            self.gone_since, self._reconnector = None, None
            self.generation += 1
            for receiver in self.receivers:
                if receiver.reconnect:  # the others were told the logger went, and stay so
                    for port in receiver.ports:
                        self._reader(port)
                    self._attach(receiver)
            self._back.notify_all()
        LOG.warning("logger %08X back at %s after %.1f s gone: frames of that gap were not received",
                    self.serial_number, _clock_text(time.time()), time.time() - gone_since)

    def _reopen(self, old: Logger) -> Optional[Logger]:
        """The gone logger opened again, with its bit-rate words, or None while it is not back."""
        try:
            listed = [d for d in scan(old.library) if d.serial_number == old.serial_number]
            if not listed:
                return None
            logger = Logger(listed[0].product_id, old.serial_number, old.library)
        except KelpoError as error:
            LOG.debug("logger %08X not reopened yet: %s", old.serial_number, error)
            return None
        try:
            for port, words in self.bit_rate_words.items():
                logger.set_bit_rate_words(port, *words)
        except KelpoError as error:
            LOG.debug("logger %08X not set up again: %s", old.serial_number, error)
            logger.close()
            return None
        return logger

    def wait_back(self, generation: int, deadline: Optional[float]) -> bool:
        """Waits until the logger has been reopened since `generation`, at most until deadline
        (on the monotonic clock; None: for ever). Returns whether it has."""
        with self._back:
            while self.generation == generation and not self._closed:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._back.wait(left)
            return self.generation != generation


_shared: Dict[tuple, SharedLogger] = {}
_shared_lock = threading.Lock()


def acquire(library, device, receiver: Receiver, find: Callable) -> Tuple[tuple, SharedLogger]:
    """The shared logger of this device (opened now if no bus has it), with the receiver on it."""
    with _shared_lock:
        chosen = find(device, library)
        key = (id(library), chosen.serial_number)
        entry = _shared.get(key)
        if entry is None:
            entry = _shared[key] = SharedLogger(Logger(chosen.product_id, chosen.serial_number, library))
        try:
            entry.subscribe(receiver)
        except KelpoError:
            if not entry.receivers:
                del _shared[key]
                entry.close()
            raise
        return key, entry


def release(key: tuple, receiver: Receiver) -> None:
    """Takes the receiver off its logger, which is closed with the last one (its readers joined)."""
    with _shared_lock:
        entry = _shared[key]
        if entry.unsubscribe(receiver):
            del _shared[key]
            entry.close()
