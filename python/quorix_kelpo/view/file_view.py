"""kelpo-view for capture files: the files indexed once in a background pass (with its
progress told to the pages), then each page's window (a span of time, a cursor, the
signals it plots) answered from the index: frames per second per port, each signal's
minimum and maximum per pixel column (so that no spike is lost), the identifiers as they
stood at the cursor with their decoded signals, the trace around the cursor; and CSV
export of signals over a span."""
import asyncio
import os
import shutil
import tempfile
import threading

import numpy
from aiohttp import web

from .capture_index import EXTENDED, REMOTE, SENT, CaptureIndex
from .requests import RequestError, integer_field, number_field
from .server import View

TRACE_AROUND = 25         # trace rows shown before and after the cursor
MAX_COLUMNS = 4000
MAX_SIGNALS = 32          # signals one window may plot
RATE_BINS = 200           # the most rate points of a window (narrower bins only alias the frames' period)
PER_FRAME_LIMIT = 200_000  # frames decoded one by one (signals numpy cannot split) per answer


def vectorised(frame, signal):
    """Whether numpy works the signal out (a plain little-endian integer), not canmatrix."""
    return (signal.is_little_endian and not signal.is_float and not frame.is_multiplexed
            and signal.start_bit + signal.size <= 64)


def signal_values(frame, signal, words, data_of):
    """The signal's physical values for data words (little-endian uint64) of its frame:
    worked out together for a plain little-endian integer signal, else decoded one frame at a
    time through canmatrix (at most PER_FRAME_LIMIT; the rest NaN). data_of(word) gives the
    frame's bytes."""
    if vectorised(frame, signal):
        raw = (words >> numpy.uint64(signal.start_bit)) & numpy.uint64((1 << signal.size) - 1)
        if signal.is_signed:
            raw = raw.astype(numpy.int64)
            raw[raw >= 1 << (signal.size - 1)] -= 1 << signal.size
        return raw.astype(numpy.float64) * float(signal.factor) + float(signal.offset)
    values = numpy.full(len(words), numpy.nan)
    for index in range(min(len(words), PER_FRAME_LIMIT)):
        try:
            values[index] = float(frame.decode(data_of(int(words[index])))[signal.name].phys_value)
        except Exception:  # a frame canmatrix cannot split: no value there
            pass
    return values


def min_max_columns(times, values, t0, t1, columns):
    """[[column's time, minimum, maximum]] of the values in each of columns pixel columns."""
    keep = ~numpy.isnan(values)
    times, values = times[keep], values[keep]
    if not len(times):
        return []
    column = ((times - t0) * (columns / (t1 - t0))).astype(numpy.int64).clip(0, columns - 1)
    starts = numpy.concatenate(([0], numpy.flatnonzero(numpy.diff(column)) + 1))
    lows = numpy.minimum.reduceat(values, starts)
    highs = numpy.maximum.reduceat(values, starts)
    width = (t1 - t0) / columns
    middle = t0 + (column[starts] + 0.5) * width
    return numpy.column_stack((middle, lows, highs)).tolist()


class Files:
    """The captures, indexed one after another in a thread of their own, into a temporary
    folder (index_dir, or the system's) that is removed at close."""

    def __init__(self, paths, index_dir=None):
        self.folder = tempfile.mkdtemp(prefix="kelpo-view-index-", dir=index_dir)
        self.indexes = []
        for number, path in enumerate(paths):
            folder = os.path.join(self.folder, str(number))
            os.mkdir(folder)
            self.indexes.append(CaptureIndex(path, folder))
        self.done = threading.Event()
        self._thread = threading.Thread(target=self._build, name="kelpo-view index", daemon=True)

    def start(self):
        self._thread.start()

    def _build(self):
        for index in self.indexes:
            index.build()
        self.done.set()

    @property
    def progress(self):
        return sum(index.progress for index in self.indexes) / len(self.indexes)

    @property
    def ready(self):
        return [index for index in self.indexes if index.done.is_set() and index.error is None]

    def close(self):
        self._thread.join()
        for index in self.indexes:
            index.records = None
        shutil.rmtree(self.folder, ignore_errors=True)


class FileView(View):
    """The view of capture files (files: Files), served as View serves a bus."""

    PAGE = "files.html"

    def __init__(self, files, databases=None, listen="127.0.0.1", port=0):
        super().__init__(databases=databases, listen=listen, port=port)
        self.sources = []
        self.files = files
        self._progress = None

    async def start(self):
        await super().start()
        self.files.start()
        self._progress = asyncio.create_task(self._tell_progress())

    async def close(self):
        if self._progress is not None:
            self._progress.cancel()
        error = await super().close()
        await self._loop.run_in_executor(None, self.files.close)
        return error

    def _add_routes(self, app):
        app.router.add_get("/export.csv", self._export)

    async def _tell_progress(self):
        """Four times a second while the pass runs, then the capture once it is done."""
        while not self.files.done.is_set():
            self._broadcast({"type": "progress", "progress": self.files.progress})
            await asyncio.sleep(0.25)
        self._broadcast(self._capture())

    def _capture(self):
        ready = self.files.ready
        spans = [index.span for index in ready]
        keys = {}
        for index in ready:
            for key, (port, identifier, extended) in index.keys.items():
                frame = self.databases.frame(identifier, extended)
                keys[key] = {"port": port, "id": identifier, "extended": extended,
                             "frame": frame.name if frame else None,
                             "signals": [[s.name, s.unit or ""] for s in frame.signals] if frame else []}
        return {"type": "capture", "files": [{"name": index.name, "frames": index.frames, "error": index.error}
                                             for index in self.files.indexes],
                "span": [min(s[0] for s in spans), max(s[1] for s in spans)] if spans else None,
                "ports": sorted({port for index in ready for port in index.ports}), "keys": keys}

    def _hello(self, page, skipped=0):
        hello = {"type": "hello", "page": self._pages.get(page), "skipped": skipped,
                 "databases": self.databases.names, "chart": self.chart_js is not None,
                 "progress": self.files.progress}
        if self.files.done.is_set():
            hello["capture"] = self._capture()
        return hello

    # ---- a page's window --------------------------------------------------------------------------

    def _signal(self, key, name):
        found = next((index.keys[key] for index in self.files.ready if key in index.keys), None)
        if found is None:
            raise RequestError(f"no identifier {key!r} in the capture")
        frame = self.databases.frame(found[1], found[2])
        signal = frame.signal_by_name(name) if frame is not None else None
        if signal is None:
            raise RequestError(f"{key}: no signal {name!r} in the databases")
        return frame, signal

    def _series(self, key, name, t0, t1):
        """The signal's stamps and values from t0 to t1 over every file, in time order."""
        frame, signal = self._signal(key, name)
        times, values = [], []
        for index in self.files.ready:
            stamps, words = index.key_slice(key, t0, t1)
            if stamps is None or not len(stamps):
                continue
            dlc = frame.size or 8
            times.append(numpy.asarray(stamps))
            values.append(signal_values(frame, signal, numpy.asarray(words),
                                        lambda word: word.to_bytes(8, "little")[:dlc]))
        if not times:
            return numpy.empty(0), numpy.empty(0), signal
        times, values = numpy.concatenate(times), numpy.concatenate(values)
        order = numpy.argsort(times, kind="stable")
        return times[order], values[order], signal

    def window(self, t0, t1, cursor, columns, signals):
        """What a page shows of the span from t0 to t1 at columns pixel columns."""
        bins = min(columns, RATE_BINS)
        edges = numpy.linspace(t0, t1, bins + 1)
        width = (t1 - t0) / bins
        rates = {}
        for index in self.files.ready:
            for port, counts in index.counts(edges).items():
                rates[port] = rates.get(port, 0) + counts
        plotted = {}
        for key, name in signals:
            times, values, signal = self._series(key, name, t0, t1)
            frame = self._signal(key, name)[0]
            plotted[f"{key}|{name}"] = {"unit": signal.unit or "",
                                        "points": min_max_columns(times, values, t0, t1, columns),
                                        # decoded frame by frame: only the first frames of a long span
                                        "partial": not vectorised(frame, signal) and len(times) > PER_FRAME_LIMIT}
        return {"type": "window", "t0": t0, "t1": t1, "cursor": cursor, "width": width,
                "rates": {port: [[float(edges[i] + width / 2), float(c) / width] for i, c in enumerate(counts)]
                          for port, counts in rates.items()},
                "signals": plotted, "table": self._table(cursor), "trace": self._trace(cursor)}

    def _table(self, cursor):
        latest = {}
        for index in self.files.ready:
            for key, (count, word, stamp) in index.at(cursor).items():
                seen = latest.get(key)
                port, identifier, extended = index.keys[key]
                if seen is None or stamp > seen[2]:
                    latest[key] = [count + (seen[0] if seen else 0), word, stamp, port, identifier, extended]
                else:
                    seen[0] += count
        rows = []
        for key, (count, word, stamp, port, identifier, extended) in sorted(latest.items()):
            data = word.to_bytes(8, "little")
            frame = self.databases.frame(identifier, extended)
            dlc = frame.size if frame and frame.size else 8
            rows.append({"key": key, "port": port, "id": identifier, "extended": extended, "count": count,
                         "time": stamp, "data": data.hex().upper(),
                         "decoded": self.databases.decode(identifier, extended, data[:dlc])})
        return rows

    def _trace(self, cursor):
        rows = []
        for index in self.files.ready:
            for record in index.around(cursor, TRACE_AROUND, TRACE_AROUND):
                flags = int(record["flags"])
                dlc = int(record["dlc"])
                rows.append([float(record["t"]), index.port_name(int(record["port"])), int(record["id"]),
                             bool(flags & EXTENDED), bool(flags & REMOTE), dlc,
                             "" if flags & REMOTE else bytes(record["data"][:min(dlc, 8)]).hex().upper(),
                             "tx" if flags & SENT else "rx", None])
        rows.sort(key=lambda row: row[0])
        before = [row for row in rows if row[0] <= cursor][-TRACE_AROUND:]
        after = [row for row in rows if row[0] > cursor][:TRACE_AROUND]
        shown = before + after
        for previous, row in zip(shown, shown[1:]):
            row[8] = row[0] - previous[0]
        return shown

    async def _window(self, page, request):
        if not self.files.done.is_set():
            raise RequestError("the capture is still being indexed")
        t0, t1 = number_field(request, "t0"), number_field(request, "t1")
        cursor = number_field(request, "cursor", t0)
        columns = integer_field(request, "columns", 600)
        if not t1 > t0:
            raise RequestError("t1: after t0")
        if not 1 <= columns <= MAX_COLUMNS:
            raise RequestError(f"columns: 1 to {MAX_COLUMNS}")
        signals = request.get("signals", [])
        if not isinstance(signals, list) or not all(
                isinstance(s, list) and len(s) == 2 and all(isinstance(p, str) for p in s) for s in signals):
            raise RequestError('signals: a list of ["row key", "signal name"] pairs')
        if len(signals) > MAX_SIGNALS:
            raise RequestError(f"signals: at most {MAX_SIGNALS} at once")
        answer = await self._loop.run_in_executor(None, self.window, t0, t1, cursor, columns, signals)
        answer["id"] = request.get("id")
        return answer

    _handlers = {"window": _window}

    # ---- CSV export ---------------------------------------------------------------------------------

    async def _export(self, request):
        """GET /export.csv?t0=..&t1=..&signal=KEY|NAME (repeated): one line per value."""
        try:
            t0, t1 = float(request.query["t0"]), float(request.query["t1"])
            chosen = [text.split("|", 1) for text in request.query.getall("signal", [])]
            if not chosen or any(len(pair) != 2 for pair in chosen) or not t1 > t0:
                raise ValueError("give t0 < t1 and at least one signal=KEY|NAME")
            series = [(key, name) + self._series(key, name, t0, t1)[:2] for key, name in chosen]
        except (KeyError, ValueError, RequestError) as error:
            return web.Response(status=400, text=f"kelpo-view: {error}\n")
        response = web.StreamResponse(headers={"Content-Type": "text/csv",
                                               "Content-Disposition": 'attachment; filename="signals.csv"'})
        await response.prepare(request)
        await response.write(b"time,identifier,signal,value\n")
        for key, name, times, values in series:
            for first in range(0, len(times), 65536):
                lines = "".join(f"{t:.6f},{key},{name},{v:.10g}\n" for t, v in
                                zip(times[first:first + 65536].tolist(), values[first:first + 65536].tolist())
                                if v == v)
                await response.write(lines.encode())
        await response.write_eof()
        return response
