"""The view's web server (aiohttp): the page, Chart.js, and one WebSocket per page that
carries the bus's picture out, at most ten updates a second whatever the frame rate, and
the page's requests in (send a frame, record, load a database, filter the trace). Each
page has its own queue (pages.Page): one that reads slowly skips to the latest picture
and holds up no other."""
import asyncio
import base64
import binascii
import functools
import hmac
import json
import os
import secrets
import sys
import time
from urllib.parse import urlsplit

import can
from aiohttp import WSMsgType, web

from .aggregate import TRACE_SENT, Aggregator, SentFrame, trace_row
from .decode import MAX_UPLOAD, Databases, DatabaseError, readable_suffixes
from .pages import Page, compact
from .recording import Recording, RecordingError, writable_suffixes
from .sources import Source
from .requests import (RequestError, frame_to_send, identifier_filter, integer_field, json_kind, number_field,
                       text_field)

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
UPDATE_INTERVAL = 0.1        # seconds: at most ten updates a second
SEND_TIMEOUT = 1.0           # seconds a frame from the page may wait for room to be sent
MAX_CYCLIC = 16
HISTORY_ROWS = 500           # the most rows of a paused trace one request brings
TX_WATCH = 6.0               # seconds after a send from a page that transmit losses are looked for
TX_WATCH_INTERVAL = 0.5      # (a write to a logger fails within its USB timeout, about 5 s)
LOCAL_ADDRESSES = ("127.0.0.1", "::1", "localhost")
LOCAL_HOSTS = ("127.0.0.1", "localhost", "[::1]")
_STATIC_FILES = {"view.js": "application/javascript", "view.css": "text/css", "files.js": "application/javascript",
                 "trace.js": "application/javascript", "buses.js": "application/javascript"}


def find_chart_js():
    """Chart.js as Debian's libjs-chart.js installs it (the browser build), or None."""
    places = [os.path.join(prefix, "share", "javascript", "chart.js")
              for prefix in dict.fromkeys((sys.prefix, sys.base_prefix, "/usr/local", "/usr"))]
    for directory in places:
        for name in ("chart.umd.js", "chart.min.js", "chart.js"):
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                return path
    return None


def needs_token(listen):
    return listen not in LOCAL_ADDRESSES


class View:
    """The buses' picture served to pages: one bus (ports: the port names given a table from
    the start; send_channels: {port name: Message.channel} of the ports frames can be sent
    on), or sources, a list of sources.Source, each a bus of its own on one time line."""

    PAGE = "index.html"

    def __init__(self, bus=None, ports=(), send_channels=None, databases=None, record_dir=".", listen="127.0.0.1",
                 port=0, wakes_on_shutdown=False, sources=None):
        self.sources = sources or [Source.fixed(bus, [str(p) for p in ports], dict(send_channels or {"bus": None}),
                                                wakes_on_shutdown)]
        self.databases = databases or Databases()
        self.record_dir = os.path.abspath(record_dir)
        self.listen = listen
        self.requested_port = port
        self.token = secrets.token_urlsafe(18) if needs_token(listen) else None
        self.chart_js = find_chart_js()
        self.port = None
        self.recording = None
        self.aggregator = Aggregator(on_first_change=self._wake)
        self._pages = {}               # Page: its number
        self._page_numbers = 0
        self._cyclic = {}              # number: (task, description, the number of the page that started it)
        self._cyclic_numbers = 0
        self._decoded = set()          # row keys whose signals the pages have
        self._loop = self._due = self._pusher = self._runner = None
        self._tx_watcher, self._tx_watch_until = None, 0.0
        self._closed = False

    @property
    def bus(self):
        """The first source's bus (None while it is gone)."""
        return self.sources[0].bus

    @property
    def ports(self):
        return [port for source in self.sources for port in source.ports]

    @property
    def send_channels(self):
        return {name: channel for source in self.sources for name, channel in source.send_channels.items()}

    def _source_of(self, port):
        return next(source for source in self.sources if port in source.send_channels)

    @property
    def url(self):
        host = f"[{self.listen}]" if ":" in self.listen else self.listen
        return f"http://{host}:{self.port}/" + (f"?token={self.token}" if self.token else "")

    # ---- start and end ------------------------------------------------------------------

    async def start(self):
        self._loop = asyncio.get_running_loop()
        self._due = asyncio.Event()
        app = web.Application(middlewares=[self._guard], client_max_size=1024 * 1024)
        app.router.add_get("/", self._index)
        app.router.add_get("/chart.js", self._chart)
        app.router.add_get("/static/{name}", self._static)
        app.router.add_get("/ws", self._socket)
        self._add_routes(app)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.listen, self.requested_port)
        await site.start()
        self.port = self._runner.addresses[0][1]
        for source in self.sources:
            source.start(self.aggregator, on_state=self._state_from_thread)
        self._pusher = asyncio.create_task(self._push())

    def _add_routes(self, app):
        """Further routes of a view of another kind."""

    async def close(self):
        """Ends it all: the pushes and the pages, the cyclic sends, receiving (the bus shut
        down), and the recording closed. Returns the recording's error, or None."""
        if self._closed:
            return None
        self._closed = True
        if self._tx_watcher is not None:
            self._tx_watcher.cancel()
        if self._pusher is not None:
            self._pusher.cancel()
            try:
                await self._pusher
            except asyncio.CancelledError:
                pass
        for task, _, _ in self._cyclic.values():
            task.stop()
        self._cyclic.clear()
        for page in list(self._pages):
            await page.close()
        await asyncio.gather(*(self._loop.run_in_executor(None, source.stop) for source in self.sources))
        error = None
        if self.recording is not None:
            error = await self._stop_recording()
        if self._runner is not None:
            await self._runner.cleanup()
        return error

    def _state_from_thread(self, source):
        try:
            self._loop.call_soon_threadsafe(self._state_changed, source, source.describe())
        except RuntimeError:  # the loop has closed: the view is ending
            pass

    def _wake(self):
        """Called by the receiving thread when an update becomes due."""
        try:
            self._loop.call_soon_threadsafe(self._due.set)
        except RuntimeError:  # the loop has closed: the view is ending
            pass

    # ---- HTTP -----------------------------------------------------------------------------

    @web.middleware
    async def _guard(self, request, handler):
        """With a token: every request carries it. Without (on 127.0.0.1): the request must be
        addressed to this host by a loopback name, so that a web page whose name was made to
        resolve to 127.0.0.1 cannot reach the view."""
        if self.token is not None:
            if not hmac.compare_digest(request.query.get("token", ""), self.token):
                return web.Response(status=403, text="kelpo-view: this address needs the token of the URL "
                                                     "the view printed at start\n")
        else:
            host = request.host
            name = host[:host.index("]") + 1] if host.startswith("[") and "]" in host else host.rsplit(":", 1)[0]
            if name not in LOCAL_HOSTS:
                return web.Response(status=403, text="kelpo-view: without --listen the view answers requests "
                                                     "for 127.0.0.1 or localhost only\n")
        return await handler(request)

    async def _index(self, request):
        with open(os.path.join(STATIC, self.PAGE), encoding="utf-8") as file:
            page = file.read()
        query = f"?token={self.token}" if self.token else ""
        return web.Response(text=page.replace("{{query}}", query), content_type="text/html",
                            headers={"Cache-Control": "no-store"})

    async def _chart(self, request):
        if self.chart_js is None:
            return web.Response(status=404, text="/* Chart.js is not installed (Debian: libjs-chart.js) */",
                                content_type="application/javascript")
        return web.FileResponse(self.chart_js, headers={"Content-Type": "application/javascript"})

    async def _static(self, request):
        name = request.match_info["name"]
        if name not in _STATIC_FILES:
            raise web.HTTPNotFound()
        return web.FileResponse(os.path.join(STATIC, name), headers={"Content-Type": _STATIC_FILES[name]})

    # ---- the WebSocket --------------------------------------------------------------------

    async def _socket(self, request):
        origin = request.headers.get("Origin")
        if origin is not None and urlsplit(origin).netloc != request.host:
            return web.Response(status=403, text="kelpo-view: a WebSocket from another site's page is refused\n")
        socket = web.WebSocketResponse(max_msg_size=MAX_UPLOAD * 4 // 3 + 65536)
        await socket.prepare(request)
        self._page_numbers += 1
        page = Page(socket, request.transport, self._hello, self._page_ended)
        self._pages[page] = self._page_numbers
        try:
            page.reply(self._hello(page))
            async for message in socket:
                await page.room_for_replies()  # a page that reads nothing is read no further
                if message.type == WSMsgType.TEXT:
                    await self._answer(page, message.data)
                elif message.type == WSMsgType.BINARY:
                    self._tell(page, {"type": "error", "text": "requests are JSON text"})
        finally:
            await page.close()
        return socket

    def _page_ended(self, page):
        """A page that closed or was ended: the cyclic frames it started stop with it."""
        number = self._pages.pop(page, None)
        if number is None:
            return
        mine = [key for key, (_, _, owner) in self._cyclic.items() if owner == number]
        for key in mine:
            self._cyclic.pop(key)[0].stop()
        if mine:
            self._broadcast(self._cyclic_state())

    async def _answer(self, page, text):
        kind = None
        try:
            request = json.loads(text)
            if not isinstance(request, dict):
                raise RequestError(f"a request is a JSON object, not {json_kind(request)}")
            kind = request.get("type")
            handler = self._handlers.get(kind) if isinstance(kind, str) else None
            if handler is None:
                raise RequestError(f"unknown request {kind!r}")
            reply = await handler(self, page, request)
        except (RequestError, DatabaseError, RecordingError) as error:
            reply = {"type": "error", "text": str(error), "request": kind if isinstance(kind, str) else None}
        except ValueError as error:  # text that is not JSON
            reply = {"type": "error", "text": f"not a request: {error}"}
        if reply is not None:
            self._tell(page, reply)

    async def _send_frame(self, page, request):
        message = frame_to_send(request, self.send_channels)
        source = self._source_of(request.get("port", next(iter(self.send_channels))))
        bus = source.bus
        if bus is None:
            raise RequestError(f"not sent: {source.label or 'the bus'} is {source.state} ({source.text})")
        period = number_field(request, "period_ms")
        if not 0 <= period <= 3_600_000:
            raise RequestError("period_ms: 0 (once) or a period of 1 to 3,600,000 ms")
        if period:
            if period < 1:
                raise RequestError("period_ms: a cyclic frame is sent at most every millisecond")
            if len(self._cyclic) >= MAX_CYCLIC:
                raise RequestError(f"at most {MAX_CYCLIC} cyclic frames at once: stop one first")
            try:
                task = bus.send_periodic(message, period / 1000.0)
            except (can.CanError, ValueError, NotImplementedError) as error:
                raise RequestError(f"cannot send cyclically: {error}") from error
            self._cyclic_numbers += 1
            self._cyclic[self._cyclic_numbers] = (task, f"{request.get('port')} {message.arbitration_id:X} "
                                                        f"every {period:g} ms", self._pages.get(page))
            self._broadcast(self._cyclic_state())
            self._watch_tx_lost()
            return None
        try:
            await self._loop.run_in_executor(None, functools.partial(bus.send, message, SEND_TIMEOUT))
        except (can.CanError, ValueError) as error:
            source.read_tx_lost(bus)
            raise RequestError(f"not sent: {error}") from error
        finally:
            self._watch_tx_lost()
        source.read_tx_lost(bus)
        self.aggregator.add_sent(SentFrame(timestamp=time.time(), arbitration_id=message.arbitration_id,
                                           is_extended_id=message.is_extended_id,
                                           is_remote_frame=message.is_remote_frame, dlc=message.dlc,
                                           data=message.data, channel=message.channel, is_rx=False))
        return {"type": "sent", "port": request.get("port"), "id": message.arbitration_id}

    def _watch_tx_lost(self):
        """Looks for transmit losses for TX_WATCH seconds after a send, and while cyclic
        frames run: a write that fails is told even when no frame comes in."""
        self._tx_watch_until = time.monotonic() + TX_WATCH
        if self._tx_watcher is None or self._tx_watcher.done():
            self._tx_watcher = asyncio.create_task(self._look_for_tx_lost())

    async def _look_for_tx_lost(self):
        while self._cyclic or time.monotonic() < self._tx_watch_until:
            await asyncio.sleep(TX_WATCH_INTERVAL)
            for source in self.sources:
                bus = source.bus
                if bus is not None:
                    source.read_tx_lost(bus)

    async def _stop_cyclic(self, page, request):
        number = integer_field(request, "number", None)
        if number is not None and number not in self._cyclic:
            raise RequestError(f"no cyclic frame {number}")
        for key in list(self._cyclic) if number is None else [number]:
            self._cyclic.pop(key)[0].stop()
        self._broadcast(self._cyclic_state())

    async def _start_recording(self, page, request):
        if self.recording is not None and self.recording.active:
            raise RecordingError(f"already recording to {self.recording.name}")
        self.recording = Recording(self.record_dir, text_field(request, "name"))
        self._record_to(self.recording)
        self._broadcast({"type": "recording", "recording": self.recording.state()})

    async def _end_recording(self, page, request):
        if self.recording is None or not self.recording.active:
            raise RecordingError("not recording")
        error = await self._stop_recording()
        if error:
            raise RecordingError(error)

    async def _stop_recording(self):
        """Closes the recording; tells every page; returns its error, or None."""
        recording = self.recording
        self._record_to(None)
        try:
            await self._loop.run_in_executor(None, recording.stop)
        except RecordingError:
            pass
        self._broadcast({"type": "recording", "recording": recording.state()})
        return recording.error

    async def _load_database(self, page, request):
        name = text_field(request, "name", "database")
        try:
            content = base64.b64decode(text_field(request, "content"), validate=True)
        except binascii.Error as error:
            raise RequestError(f"{name}: the content is not base64: {error}") from error
        loaded = Databases()
        await self._loop.run_in_executor(None, loaded.load_bytes, name, content)
        self.databases.merge(loaded)
        self._decoded.clear()
        self._broadcast({"type": "databases", "databases": self.databases.names,
                               "signals": self._signals(self.aggregator.rows())})

    async def _filter_trace(self, page, request):
        ids = text_field(request, "ids")
        page.trace_filter = identifier_filter(ids)
        page.history_shown = None
        return {"type": "trace_filter", "ids": ids}

    async def _trace_history(self, page, request):
        """Rows of the trace as it stood when the page paused (frame number until), through
        the page's filter: count rows from offset (0 the oldest), and how many there are.
        The frames held at the pause stay held for the page until it asks for another."""
        until = integer_field(request, "until")
        offset = integer_field(request, "offset", None)  # None: the newest rows
        count = integer_field(request, "count", 100)
        if not 1 <= count <= HISTORY_ROWS:
            raise RequestError(f"count: 1 to {HISTORY_ROWS}")
        if page.history_until != until:
            page.history_until, page.history_held = until, self.aggregator.kept_until(until)
            page.history_shown = None
        if page.history_shown is None:
            chosen = page.trace_filter
            page.history_shown = page.history_held if chosen is None else [
                m for m in page.history_held if chosen(m.arbitration_id)]
        shown = page.history_shown
        offset = max(0, len(shown) - count) if offset is None else min(max(0, offset), len(shown))
        rows = [trace_row(m, shown[i - 1] if i else None)
                for i, m in zip(range(offset, offset + count), shown[offset:offset + count])]
        return {"type": "trace_history", "until": until, "offset": offset, "total": len(shown), "rows": rows}

    async def _resume_trace(self, page, request):
        page.history_until = page.history_held = page.history_shown = None

    _handlers = {"send": _send_frame, "stop_cyclic": _stop_cyclic, "record_start": _start_recording,
                 "record_stop": _end_recording, "load_database": _load_database, "trace_filter": _filter_trace,
                 "trace_history": _trace_history, "trace_resume": _resume_trace}

    # ---- what the pages are told ------------------------------------------------------------

    def _hello(self, page, skipped=0):
        """The whole picture, for a page that joins or one that fell behind and skipped
        updates (skipped: how many)."""
        rows = self.aggregator.rows()
        trace = self.aggregator.latest(TRACE_SENT, page.trace_filter)
        return {"type": "hello", "page": self._pages.get(page), "skipped": skipped, "traced": self.aggregator.traced,
                "trace": [trace_row(m) for m in trace], "ports": self.ports, "send_ports": list(self.send_channels),
                "channel_info": "; ".join(str(getattr(s.bus, "channel_info", "") or s.label or "") for s in self.sources),
                "buses": [s.describe() for s in self.sources], "rows": rows,
                "signals": self._signals(rows, every=True), "history": list(self.aggregator.history),
                "received": self.aggregator.received, "tx_lost": self.aggregator.tx_lost, "databases": self.databases.names,
                "readable": readable_suffixes(), "writable": writable_suffixes(), "record_dir": self.record_dir,
                "recording": self.recording.state() if self.recording else None,
                "cyclic": self._cyclic_state()["cyclic"], "error": self.sources[0].error,
                "chart": self.chart_js is not None, "interval": UPDATE_INTERVAL}

    def _cyclic_state(self):
        return {"type": "cyclic", "cyclic": [[number, text, owner] for number, (_, text, owner) in self._cyclic.items()]}

    def _signals(self, rows, every=False):
        """{row key: decoded} for rows of identifiers the databases know whose data the pages
        have not seen decoded (every=True: all of them)."""
        signals = {}
        for port, identifier, extended, remote, _dlc, data, mask, _count, _period in rows:
            if remote:
                continue
            key = f"{port}:{identifier:X}:{'x' if extended else 's'}"
            if not every and not mask and key in self._decoded:
                continue
            decoded = self.databases.decode(identifier, extended, bytes.fromhex(data))
            if decoded is not None:
                signals[key] = decoded
                self._decoded.add(key)
        return signals

    async def _push(self):
        while True:
            if not self.aggregator.pending():
                try:
                    await asyncio.wait_for(self._due.wait(), 1.0 if self.aggregator.window_open() else None)
                except asyncio.TimeoutError:
                    pass
            self._due.clear()
            started = time.monotonic()
            await self._push_update()
            await asyncio.sleep(max(0.0, started + UPDATE_INTERVAL - time.monotonic()))

    async def _push_update(self):
        update = self.aggregator.update()
        recording = self.recording
        if recording is not None and recording.error and self.sources[0].recording is recording:
            await self._stop_recording()  # a write failed: the pages hear of it once
        if not self._pages:
            return
        common = {"type": "update", "time": time.time(), "rows": update["rows"], "signals": self._signals(update["rows"]),
                  "trace_new": update["trace_new"], "traced": update["traced"], "received": update["received"],
                  "lost": update["lost"], "tx_lost": update["tx_lost"],
                  "points": update["points"],
                  "recording": recording.state() if recording is not None and recording.active else None}
        head = compact(common)[:-1]
        trace, unfiltered = update["trace"], None
        for page in list(self._pages):
            if page.trace_filter is None:
                if unfiltered is None:
                    unfiltered = compact([trace_row(m) for m in trace[-TRACE_SENT:]])
                rows = unfiltered
            else:
                chosen = [m for m in trace if page.trace_filter(m.arbitration_id)][-TRACE_SENT:]
                rows = compact([trace_row(m) for m in chosen])
            page.push(f'{head},"trace":{rows}}}')

    def _tell(self, page, message):
        page.reply(message)

    def _broadcast(self, message):
        text = compact(message)
        for page in list(self._pages):
            page.push(text)

    def _record_to(self, recording):
        for source in self.sources:
            source.recording = recording

    def _state_changed(self, source, state):
        """A bus that failed, went, or came back: the pages are told (a gap in the plots
        from the time it went)."""
        if state["state"] == "gone":
            self.aggregator.gap(state["ports"], state["since"])
        self._broadcast({"type": "bus", "index": self.sources.index(source), "bus": state})
        if state["state"] == "stopped":
            self._broadcast({"type": "error", "text": state["text"], "receiving": False})
