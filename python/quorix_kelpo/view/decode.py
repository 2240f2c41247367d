"""The network's database files, read by canmatrix (DBC, KCD, ARXML, SYM and the other
formats it reads), and the decoding of a frame's data into its signals' physical values."""
import logging
import os
import re
import tempfile

# canmatrix warns at import of each optional format whose module is missing (xls, ldf, ...):
# not this view's concern, and a reader that is missing shows in readable_suffixes().
logging.getLogger("canmatrix.formats").setLevel(logging.ERROR)
import canmatrix  # noqa: E402
import canmatrix.formats  # noqa: E402

MAX_UPLOAD = 32 * 1024 * 1024   # the largest database file a page may send
_SAFE_NAME = re.compile(r"[^A-Za-z0-9._-]")


class DatabaseError(ValueError):
    """A database file that could not be read; the text says which and why."""


def readable_suffixes():
    """The file suffixes canmatrix can load here (some need optional modules, such as lxml)."""
    return sorted("." + canmatrix.formats.extensionMapping.get(name, name)
                  for name, abilities in canmatrix.formats.supportedFormats.items() if "load" in abilities)


class Databases:
    """The databases loaded so far; a frame is decoded by the first that knows its identifier."""

    def __init__(self):
        self.names = []       # the file name of each loaded database, in load order
        self._matrices = []   # canmatrix.CanMatrix, in load order
        self._frames = {}     # (id, extended): canmatrix.Frame or None, looked up once

    def load(self, path, name=None):
        """Loads a database file; canmatrix picks the format by the file's suffix."""
        name = name or os.path.basename(path)
        try:
            loaded = canmatrix.formats.loadp(os.fspath(path))
        except Exception as error:  # canmatrix raises whatever its readers meet in a bad file
            raise DatabaseError(f"{name}: canmatrix could not read it: {error}") from error
        matrices = [m for m in (loaded or {}).values() if isinstance(m, canmatrix.CanMatrix)]
        if not matrices:
            raise DatabaseError(f"{name}: canmatrix read no database from it (the formats it reads here: "
                                f"{', '.join(readable_suffixes())})")
        if not any(m.frames for m in matrices):
            raise DatabaseError(f"{name}: the database holds no frames")
        self._matrices.extend(matrices)
        self.names.append(name)
        self._frames.clear()

    def load_bytes(self, name, content):
        """Loads a database a page sent: its file name (for the format) and its bytes."""
        if len(content) > MAX_UPLOAD:
            raise DatabaseError(f"{name}: larger than {MAX_UPLOAD // (1024 * 1024)} MiB")
        safe = _SAFE_NAME.sub("_", os.path.basename(str(name)))[-100:].lstrip(".") or "database"
        with tempfile.TemporaryDirectory(prefix="kelpo-view-") as directory:
            path = os.path.join(directory, safe)
            with open(path, "wb") as file:
                file.write(content)
            self.load(path, name=safe)

    def merge(self, other):
        """Takes on the databases another Databases loaded (read on another thread)."""
        self._matrices.extend(other._matrices)
        self.names.extend(other.names)
        self._frames.clear()

    def frame(self, identifier, extended):
        """The database frame of this identifier, or None."""
        key = (identifier, extended)
        if key not in self._frames:
            wanted = canmatrix.ArbitrationId(identifier, extended=extended)
            self._frames[key] = next((f for f in (m.frame_by_id(wanted) for m in self._matrices) if f), None)
        return self._frames[key]

    def decode(self, identifier, extended, data):
        """{"frame": name, "signals": [[signal, value, unit, text]]} or {"frame", "error"} for a
        known identifier, None for an unknown one. value is a number; text the value table's
        name for it, else None."""
        frame = self.frame(identifier, extended)
        if frame is None:
            return None
        try:
            decoded = frame.decode(bytes(data))
        except Exception as error:  # canmatrix raises its own errors and others for data it cannot split
            return {"frame": frame.name, "error": str(error) or type(error).__name__}
        signals = []
        for name, value in decoded.items():
            physical = value.phys_value
            named = value.named_value
            signals.append([name, float(physical), value.signal.unit or "",
                            named if isinstance(named, str) else None])
        return {"frame": frame.name, "signals": signals}
