"""Capture files with the logger's ports as the formats number their channels, through
python-can's writers and readers.

The kelpo interface gives each message its port, 1 or 2, as Message.channel. python-can's
ASC, BLF and TRC writers take an integer channel as counted from 0 and add one, so they
would write port 1 as channel 2; its ASC and BLF readers subtract one again, its TRC
reader does not. LogWriter writes port 1 as channel 1 and port 2 as channel 2 in every
format (as `kelpo dump` and the tools of the field do); LogReader gives such files back
with Message.channel the port again. What python-can's writers cannot do stays so: no
BLF file compressed with .gz (BLF compresses inside), no remote frame in a TRC file.

    with quorix_kelpo.logfiles.LogWriter("bench.blf") as writer:   # any suffix can.Logger takes
        can.Notifier(bus, [writer])  ...
    for message in quorix_kelpo.logfiles.LogReader("bench.blf"):
        print(message.channel, message)
"""
import pathlib
import re
from typing import Any, Iterator, Optional, Union

import can

# The formats whose python-can writer adds one to an integer channel, and whose reader takes
# it off again (True) or not (False).
_CHANNEL_FROM_ZERO = {".asc": True, ".blf": True, ".trc": False}
_CANDUMP_CHANNEL = re.compile(r"can(\d+)")

PathLike = Union[str, "pathlib.PurePath"]


def file_format(path: PathLike) -> str:
    """The suffix that chooses a file's format (".asc" for "x.asc" and "x.asc.gz")."""
    suffixes = [s.lower() for s in pathlib.PurePath(path).suffixes]
    if suffixes and suffixes[-1] == ".gz":
        suffixes.pop()
    return suffixes[-1] if suffixes else ""


def _with_channel(message: can.Message, channel: Any) -> can.Message:
    return can.Message(timestamp=message.timestamp, arbitration_id=message.arbitration_id,
                       is_extended_id=message.is_extended_id, is_remote_frame=message.is_remote_frame,
                       is_error_frame=message.is_error_frame, channel=channel, dlc=message.dlc, data=message.data,
                       is_fd=message.is_fd, is_rx=message.is_rx, bitrate_switch=message.bitrate_switch,
                       error_state_indicator=message.error_state_indicator, check=False)


class LogWriter(can.Listener):
    """can.Logger for the kelpo interface's messages: the file chosen by its suffix (.asc,
    .blf, .trc, .log, .csv, ..., each also .gz), ports 1 and 2 written as channels 1 and 2.
    Messages with another channel (None, a name) are written as python-can writes them."""

    def __init__(self, path: PathLike, **options: Any) -> None:
        self.path = path
        self.format = file_format(path)
        self._shift = self.format in _CHANNEL_FROM_ZERO
        self._writer = can.Logger(path, **options)

    def on_message_received(self, msg: can.Message) -> None:
        channel = msg.channel
        if self._shift and isinstance(channel, int) and not isinstance(channel, bool) and channel >= 1:
            msg = _with_channel(msg, channel - 1)  # the writer adds the one back
        self._writer.on_message_received(msg)

    def stop(self) -> None:
        """Writes what is buffered and closes the file (a BLF file's header gets its counts)."""
        self._writer.stop()

    def __enter__(self) -> "LogWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def LogReader(path: PathLike, **options: Any) -> Iterator[can.Message]:  # noqa: N802 - named as can.LogReader
    """The messages of a capture file (any format can.LogReader reads, also .gz), with
    channels 1 and 2 of ASC, BLF and TRC, and can1 and can2 of a candump log, as
    Message.channel 1 and 2."""
    shift = _CHANNEL_FROM_ZERO.get(file_format(path))
    candump = file_format(path) == ".log"
    with can.LogReader(path, **options) as reader:
        for message in reader:
            channel: Optional[Any] = message.channel
            if shift and isinstance(channel, int):
                message.channel = channel + 1
            elif candump and isinstance(channel, str):
                match = _CANDUMP_CHANNEL.fullmatch(channel)
                if match:
                    message.channel = int(match.group(1))
            yield message
