"""One connected page: its WebSocket, what it chose (the trace filter, a paused trace), and
its own bounded queue of messages with a writer task of its own, so that a page that
reads slowly holds up nobody but itself.

Updates and state broadcasts may be dropped: when a page's queue is full, what it holds
of them is thrown away and the page is sent the latest whole picture instead (a "hello"
that says how many messages it skipped). Replies to the page's own requests are never
dropped; they are bounded by reading no further request while too many wait."""
import asyncio
import collections
import json

QUEUED_UPDATES = 20               # two seconds of updates
QUEUED_BYTES = 8 * 1024 * 1024    # what a page's queue may hold
QUEUED_REPLIES = 16               # replies waiting before the page's requests are read no further
SLOW_PAGE = 30.0                  # seconds one message may take to go out before the page is ended
CLOSE_TIMEOUT = 2.0


def compact(message):
    return json.dumps(message, separators=(",", ":"))


class Page:
    """snapshot(page, skipped) is the latest whole picture as a message, built when it is sent;
    on_end(page) is called once when the page has ended."""

    def __init__(self, socket, transport, snapshot, on_end):
        self.socket = socket
        self.trace_filter = None
        self.history_until = None     # a paused trace: the frame it paused at,
        self.history_held = None      # the frames held then,
        self.history_shown = None     # and those the filter lets through
        self.skipped_total = 0
        self._transport = transport
        self._snapshot = snapshot
        self._on_end = on_end
        self._queue = collections.deque()   # [droppable, text or None for the whole picture]
        self._updates = self._bytes = self._replies = 0
        self._skipped = 0
        self._ready = asyncio.Event()
        self._room = asyncio.Event()
        self._room.set()
        self._ended = False
        self._writer = asyncio.create_task(self._write())

    @property
    def queued(self):
        return len(self._queue)

    def push(self, text):
        """Queues an update or a state broadcast, which a page that falls behind may skip."""
        if self._ended:
            return
        if self._updates >= QUEUED_UPDATES or self._bytes + len(text) > QUEUED_BYTES:
            self._skip_to_latest()
            return
        self._put(True, text)

    def reply(self, message):
        """Queues a reply to this page's own request; it is never dropped."""
        if not self._ended:
            self._put(False, compact(message))

    async def room_for_replies(self):
        await self._room.wait()

    def _put(self, droppable, text):
        self._queue.append([droppable, text])
        if droppable:
            self._updates += 1
            self._bytes += len(text) if text else 0
        else:
            self._replies += 1
            if self._replies >= QUEUED_REPLIES:
                self._room.clear()
        self._ready.set()

    def _skip_to_latest(self):
        """Drops the queued updates; one whole picture, built when it goes out, stands for them."""
        dropped = sum(1 for droppable, text in self._queue if droppable and text is not None)
        self._queue = collections.deque(entry for entry in self._queue if not entry[0])
        self._skipped += dropped + 1
        self._updates = self._bytes = 0
        self._put(True, None)

    def _take(self):
        droppable, text = self._queue.popleft()
        if droppable:
            self._updates -= 1
            self._bytes -= len(text) if text else 0
        else:
            self._replies -= 1
            if self._replies < QUEUED_REPLIES:
                self._room.set()
        if text is None:
            # The picture covers every update made until now: those queued after the marker go.
            dropped = [entry for entry in self._queue if entry[0]]
            self._queue = collections.deque(entry for entry in self._queue if not entry[0])
            self._updates = self._bytes = 0
            skipped, self._skipped = self._skipped + len(dropped), 0
            self.skipped_total += skipped
            text = compact(self._snapshot(self, skipped))
        return text

    async def _write(self):
        try:
            while True:
                while not self._queue:
                    self._ready.clear()
                    await self._ready.wait()
                await asyncio.wait_for(self.socket.send_str(self._take()), SLOW_PAGE)
        except (ConnectionError, RuntimeError, asyncio.TimeoutError):
            # A page that has gone, or that took nothing for SLOW_PAGE seconds: it is ended
            # (it may connect again and is then sent the whole picture).
            self._transport_abort()
        finally:
            self._ended = True
            self._room.set()
            self._on_end(self)

    def _transport_abort(self):
        if self._transport is not None:
            self._transport.abort()

    async def close(self):
        """Ends the writer and the connection, within CLOSE_TIMEOUT even if the page reads nothing."""
        self._ended = True
        self._writer.cancel()
        try:
            await self._writer
        except asyncio.CancelledError:
            pass
        try:
            await asyncio.wait_for(self.socket.close(), CLOSE_TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, RuntimeError):
            self._transport_abort()
