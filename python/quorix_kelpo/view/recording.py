"""Recording the received frames to a file, in any format python-can writes (chosen by the
file's suffix: .log for candump's log, .asc, .blf, .csv, .trc, ...), through the
package's LogWriter, which writes port 1 as channel 1 of ASC, BLF and TRC files.
The page names the file; it is made only in the folder the user gave the view, under a
plain name, and never over an existing file."""
import os
import re
import threading

import can

from ..logfiles import LogWriter

_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,119}")


class RecordingError(ValueError):
    """A recording that could not be started, or whose writing failed."""


def writable_suffixes():
    """The suffixes can.Logger writes, as the page offers them (each also compressed with .gz)."""
    return sorted(can.Logger.message_writers)


def checked_path(directory, name):
    """The path of a new recording: a plain file name (letters, digits, '.', '_', '-') with a
    suffix python-can writes, in the folder directory."""
    name = str(name)
    if not _NAME.fullmatch(name) or ".." in name:
        raise RecordingError(f"{name!r}: a recording's name is a plain file name of letters, digits, '.', '_' "
                             f"and '-' (at most 120), with no folder")
    lower = name.lower()
    inner = lower[:-3] if lower.endswith(".gz") else lower
    if os.path.splitext(inner)[1] not in can.Logger.message_writers:
        raise RecordingError(f"{name}: the suffix chooses the format; python-can writes "
                             f"{', '.join(writable_suffixes())} (each also as .gz)")
    return os.path.join(directory, name)


class Recording:
    """One recording file. write() is called by the receiving thread, stop() by any other;
    a failed write ends the recording and keeps its error."""

    def __init__(self, directory, name):
        self.path = checked_path(directory, name)
        self.name = os.path.basename(self.path)
        self.frames = 0
        self.error = None
        self._lock = threading.Lock()
        try:
            # Claims the name first, so that an existing file (or a link) is never written over.
            os.close(os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        except FileExistsError:
            raise RecordingError(f"{self.name} already exists in {directory}: choose another name") from None
        except OSError as error:
            raise RecordingError(f"cannot make {self.path}: {error.strerror}") from None
        try:
            self._writer = LogWriter(self.path)
        except Exception as error:  # a writer's own failure to open, whatever it raises
            os.unlink(self.path)
            raise RecordingError(f"cannot record to {self.path}: {error}") from None

    @property
    def active(self):
        return self._writer is not None

    def write(self, message):
        with self._lock:
            if self._writer is None:
                return
            try:
                self._writer(message)
                self.frames += 1
            except Exception as error:  # a full disk or a writer's refusal: ends the recording
                self.error = f"writing {self.name} failed after {self.frames} frames: {error}"
                self._close()

    def stop(self):
        """Closes the file; raises RecordingError when its last writes fail."""
        with self._lock:
            if self._writer is not None:
                self._close()
        if self.error:
            raise RecordingError(self.error)

    def _close(self):
        writer, self._writer = self._writer, None
        try:
            writer.stop()
        except Exception as error:  # the flush at close is a write like the others
            self.error = self.error or f"closing {self.name} failed: {error}"

    def state(self):
        return {"name": self.name, "path": self.path, "frames": self.frames, "active": self.active,
                "error": self.error}
