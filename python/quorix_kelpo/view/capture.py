"""The thread that receives from the bus: each frame goes to the aggregator and, while one
runs, to the recording; the bus's count of dropped frames is read while frames come."""
import threading
import time

import can

_LOST_INTERVAL = 0.1  # seconds between reads of the bus's lost-frame count while frames come


class Capture:
    """Receives until stop(). A bus whose shutdown wakes a waiting recv() (the kelpo
    interface) is waited on without a timeout; any other is looked at every second, as
    python-can's own Notifier does, so that stop() is noticed."""

    def __init__(self, bus, aggregator, wakes_on_shutdown):
        self.bus = bus
        self.aggregator = aggregator
        self.error = None             # why receiving ended early, or None
        self.recording = None         # a Recording, set and cleared by the server
        self._timeout = None if wakes_on_shutdown else 1.0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, name="kelpo-view receive", daemon=True)
        self._on_error = None

    def start(self, on_error=None):
        self._on_error = on_error
        self._thread.start()

    def _run(self):
        recv, add, bus = self.bus.recv, self.aggregator.add, self.bus
        timeout, stopping = self._timeout, self._stopping
        counts_lost = hasattr(type(bus), "lost_frames")
        next_lost = 0.0
        while not stopping.is_set():
            try:
                message = recv(timeout)
                if message is None:
                    continue
                add(message)
                recording = self.recording
                if recording is not None:
                    recording.write(message)
                if counts_lost:
                    now = time.monotonic()
                    if now >= next_lost:
                        next_lost = now + _LOST_INTERVAL
                        self.aggregator.set_lost(bus.lost_frames)
            except (can.CanError, OSError, ValueError) as error:
                if stopping.is_set():
                    break
                # A bus that fails (an unplugged logger, a closed connection) fails again at
                # once: receiving ends here, and the page is told why.
                self.error = f"receiving stopped: {error}"
                if self._on_error is not None:
                    self._on_error(self.error)
                break

    def stop(self, shut_down):
        """Ends the thread; shut_down() is called to wake it (and close the bus) first when
        the bus wakes a waiting recv(), else after it ended."""
        self._stopping.set()
        if self._timeout is None:
            shut_down()
            if self._thread.is_alive():
                self._thread.join()
        else:
            if self._thread.is_alive():
                self._thread.join()
            shut_down()
