"""The on-disk index of a capture file, so that a capture of ten million frames is read
once and then answered from files mapped into memory (numpy), never held as Python
objects: every frame as a fixed 24-byte record in time order, each port's stamps, and
each identifier's stamps and data words. Built in one pass in a background thread, which
reports its progress; read by any thread once built."""
import os
import threading

import numpy

from .capture_files import open_frames, port_of

RECORD = numpy.dtype([("t", "<f8"), ("id", "<u4"), ("port", "u1"), ("flags", "u1"), ("dlc", "u1"),
                      ("pad", "u1"), ("data", "u1", 8)])
EXTENDED, REMOTE, SENT = 1, 2, 4
CHUNK = 65536                 # frames converted and written at a time


def row_key(port, identifier, extended):
    """An identifier of one port as the pages name it (as the live view does)."""
    return f"{port}:{identifier:X}:{'x' if extended else 's'}"


class IndexError_(ValueError):
    """A capture that could not be read or indexed; the text says which and why."""


class CaptureIndex:
    """One capture file's index in folder (made by the caller; the index's files go there)."""

    def __init__(self, path, folder):
        self.path = path
        self.name = os.path.basename(path)
        self.folder = folder
        self.frames = 0
        self.progress = 0.0           # 0 to 1 while the pass runs
        self.error = None
        self.done = threading.Event()
        self.ports = []               # port names, in order of first appearance
        self.keys = {}                # row key: (port, id, extended)
        self._port_numbers = {}       # port name: its number in the records
        self.records = None
        self._port_times = {}
        self._key_times = {}
        self._key_data = {}

    # ---- the pass ---------------------------------------------------------------------------

    def build(self):
        """Reads the file and writes the index; sets done (error tells a failure)."""
        try:
            self._read()
            self._split()
        except Exception as error:  # a reader's failure on a bad file, whatever it raises
            self.error = f"{self.name}: {error}"
        finally:
            self.progress = 1.0
            self.done.set()

    def _read(self):
        size = max(1, os.path.getsize(self.path))
        records_path = os.path.join(self.folder, "records")
        rows = []
        frames, position, self._first_channel = open_frames(self.path)
        with open(records_path, "wb") as out:
            for message in frames:
                port = self._port_number(message.channel)
                flags = (EXTENDED if message.is_extended_id else 0) | (REMOTE if message.is_remote_frame else 0) | (
                    0 if message.is_rx else SENT)
                data = bytes(message.data)[:8]
                rows.append((message.timestamp, message.arbitration_id, port, flags, message.dlc, 0,
                             tuple(data.ljust(8, b"\0"))))
                if len(rows) >= CHUNK:
                    out.write(numpy.array(rows, dtype=RECORD).tobytes())
                    self.frames += len(rows)
                    rows = []
                    self.progress = min(0.9, position() / size * 0.9)
            if rows:
                out.write(numpy.array(rows, dtype=RECORD).tobytes())
                self.frames += len(rows)
        if self.frames == 0:
            raise IndexError_("no CAN frames in it")
        records = numpy.memmap(records_path, dtype=RECORD, mode="r+", shape=(self.frames,))
        times = records["t"]
        if numpy.any(times[1:] < times[:-1]):
            order = numpy.argsort(times, kind="stable")
            records[:] = records[order]
            records.flush()
        self.records = numpy.memmap(records_path, dtype=RECORD, mode="r", shape=(self.frames,))

    def _port_number(self, channel):
        if isinstance(channel, int):
            channel += self._first_channel
        else:
            channel = port_of(channel)
        name = "bus" if channel is None or channel == "" else str(channel)
        number = self._port_numbers.get(name)
        if number is None:
            if len(self._port_numbers) >= 255:
                raise IndexError_("more than 255 channels")
            number = self._port_numbers[name] = len(self._port_numbers)
            self.ports.append(name)
        return number

    def _split(self):
        """Each port's stamps and each identifier's stamps and data, in files of their own."""
        records = self.records
        ports, ids, flags = records["port"], records["id"], records["flags"]
        for number, name in enumerate(self.ports):
            self._port_times[name] = self._save(f"port{number}", records["t"][ports == number])
        self.progress = 0.95
        # each frame's (port, extended, identifier) as one word, on disk: worked out a chunk
        # at a time so that no array of the whole capture is held but in the mapped files
        keyed = numpy.memmap(os.path.join(self.folder, "keys"), dtype=numpy.uint64, mode="w+",
                             shape=(self.frames,))
        values = set()
        for first in range(0, self.frames, CHUNK * 16):
            part = slice(first, first + CHUNK * 16)
            keyed[part] = ids[part].astype(numpy.uint64) | (ports[part].astype(numpy.uint64) << 40) | (
                (flags[part] & EXTENDED).astype(numpy.uint64) << 32)
            values.update(numpy.unique(keyed[part]).tolist())
        for value in sorted(values):
            where = numpy.flatnonzero(keyed == value)
            port, extended, identifier = value >> 40, bool((value >> 32) & 1), value & 0xFFFFFFFF
            key = row_key(self.ports[port], identifier, extended)
            self.keys[key] = (self.ports[port], identifier, extended)
            number = len(self._key_times)
            self._key_times[key] = self._save(f"key{number}.t", records["t"][where])
            self._key_data[key] = self._save(f"key{number}.d", records["data"][where].copy().view("<u8").ravel())
        del keyed
        os.unlink(os.path.join(self.folder, "keys"))

    def _save(self, name, array):
        path = os.path.join(self.folder, name)
        array = numpy.ascontiguousarray(array)
        array.tofile(path)
        if not len(array):
            return array
        return numpy.memmap(path, dtype=array.dtype, mode="r", shape=array.shape)

    # ---- what is asked of it -------------------------------------------------------------------

    @property
    def span(self):
        return (float(self.records["t"][0]), float(self.records["t"][-1])) if self.frames else (0.0, 0.0)

    def counts(self, edges):
        """{port: frames in each interval between consecutive edges}."""
        return {port: numpy.diff(numpy.searchsorted(times, edges)) for port, times in self._port_times.items()}

    def key_slice(self, key, t0, t1):
        """The stamps and data words of one identifier's frames from t0 to t1."""
        times = self._key_times.get(key)
        if times is None:
            return None, None
        first, last = numpy.searchsorted(times, [t0, t1], side="left")
        return times[first:last], self._key_data[key][first:last]

    def at(self, cursor):
        """{key: (count up to the cursor, the latest data word, its time)} of every identifier
        seen by then."""
        found = {}
        for key, times in self._key_times.items():
            index = int(numpy.searchsorted(times, cursor, side="right"))
            if index:
                found[key] = (index, int(self._key_data[key][index - 1]), float(times[index - 1]))
        return found

    def around(self, cursor, before, after):
        """The records from before frames before the cursor to after frames after it."""
        index = int(numpy.searchsorted(self.records["t"], cursor, side="right"))
        return self.records[max(0, index - before):index + after]

    def port_name(self, number):
        return self.ports[number]
