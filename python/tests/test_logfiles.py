"""Capture files through python-can's writers and readers with the ports as channels 1 and 2:
what the file itself carries, what python-can's own readers give back, and LogReader."""
import gzip
import os
import re
import subprocess
import sys

import can
import pytest

from quorix_kelpo import logfiles
from quorix_kelpo.logfiles import LogReader, LogWriter
from conftest import REPO

MESSAGES = [
    can.Message(timestamp=1800000000.125, arbitration_id=0x123, data=b"\xde\xad\xbe\xef", is_extended_id=False,
                channel=1),
    can.Message(timestamp=1800000000.25, arbitration_id=0x1F334455, data=b"\x11\x22", is_extended_id=True,
                channel=2),
    can.Message(timestamp=1800000000.5, arbitration_id=0x7FF, is_remote_frame=True, dlc=3, is_extended_id=False,
                channel=2),
    can.Message(timestamp=1800000001.0, arbitration_id=0x000, data=bytes(range(8)), is_extended_id=False, channel=1),
]


def frame(message):
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame, message.dlc,
            b"" if message.is_remote_frame else bytes(message.data))


def file_channels(path):
    """The channel numbers as the file itself holds them."""
    if logfiles.file_format(path) == ".blf":
        # python-can's BLF reader gives the file's channel less one (checked against ASC below).
        return [m.channel + 1 for m in can.LogReader(str(path))]
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt") as text:
        lines = text.read().splitlines()
    if logfiles.file_format(path) == ".asc":
        return [int(line.split()[1]) for line in lines if re.match(r"\s*\d+\.\d+ \d+ ", line)]
    return [int(line.split()[3]) for line in lines if re.match(r"\s*\d+\s+\d+\.\d+ DT ", line)]  # TRC 2.1


# suffix, what python-can's own reader gives back for ports 1 and 2 (its ASC and BLF readers
# count from 0, its TRC reader from 1). python-can compresses no BLF file (BLF is compressed
# inside), and its TRC writer leaves remote frames out.
FORMATS = [(".asc", (0, 1)), (".blf", (0, 1)), (".trc", (1, 2)), (".asc.gz", (0, 1)), (".trc.gz", (1, 2))]


@pytest.mark.parametrize("suffix, python_cans", FORMATS)
def test_ports_are_channels_1_and_2_in_the_file_and_back(tmp_path, suffix, python_cans):
    path = tmp_path / f"capture{suffix}"
    with LogWriter(str(path)) as writer:
        for message in MESSAGES:
            writer(message)
    assert [m.channel for m in MESSAGES] == [1, 2, 2, 1]  # the messages given were left as they were
    kept = [m for m in MESSAGES if not (m.is_remote_frame and ".trc" in suffix)]
    ports = [m.channel for m in kept]
    assert file_channels(path) == ports
    plain = list(can.LogReader(str(path)))
    assert [m.channel for m in plain] == [python_cans[p - 1] for p in ports]
    back = list(LogReader(str(path)))
    assert [m.channel for m in back] == ports
    assert [frame(m) for m in back] == [frame(m) for m in kept]
    # python-can's ASC reader gives times from the first frame on
    assert [m.timestamp - back[0].timestamp for m in back] == pytest.approx(
        [m.timestamp - kept[0].timestamp for m in kept], abs=1e-3)


# python-can's can.Logger, as python -m can.logger uses it, writes the ports one off; its ASC
# and BLF readers make up for it, its TRC reader does not.
@pytest.mark.parametrize("suffix, read_back", [(".asc", [1, 2]), (".blf", [1, 2]), (".trc", [2, 3])])
def test_what_python_cans_own_writer_makes_of_the_ports(tmp_path, suffix, read_back):
    path = tmp_path / f"can_logger{suffix}"
    with can.Logger(str(path)) as writer:
        for message in MESSAGES[:2]:
            writer(message)
    assert file_channels(path) == [2, 3]
    assert [m.channel for m in can.LogReader(str(path))] == read_back


def test_candump_log_keeps_its_interface_names_and_other_channels_pass_as_they_are(tmp_path):
    path = tmp_path / "capture.log"
    named = can.Message(arbitration_id=0x42, data=b"\x01", is_extended_id=False, channel="vcan0")
    with LogWriter(str(path)) as writer:
        for message in MESSAGES[:2] + [named]:
            writer(message)
    assert [line.split()[1] for line in path.read_text().splitlines()] == ["can1", "can2", "vcan0"]
    assert [m.channel for m in LogReader(str(path))] == [1, 2, "vcan0"]
    asc = tmp_path / "named.asc"
    with LogWriter(str(asc)) as writer:
        writer(can.Message(arbitration_id=0x42, data=b"\x01", is_extended_id=False, channel=None))
    assert file_channels(asc) == [1]  # no channel: the writer's default, channel 1


@pytest.mark.parametrize("path, expected", [("a.asc", ".asc"), ("a.BLF.gz", ".blf"), ("dir.v2/x.trc", ".trc"),
                                            ("x.log.gz", ".log"), ("noformat", "")])
def test_file_format_is_the_suffix_inside_gz(path, expected):
    assert logfiles.file_format(path) == expected


# The README's recording example, run as written against the simulator build: the frame
# sent on port 1 comes back on port 2, and the file says so.
def test_the_readmes_recording_example_runs_as_written(tmp_path):
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as file:
        text = file.read()
    blocks = re.findall(r"```python\n(.*?)```", text[text.index("## From Python"):text.index("## From C#")], re.S)
    example = [b for b in blocks if "LogWriter(" in b]
    assert len(example) == 1
    done = subprocess.run([sys.executable, "-c", example[0]], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "(2, '0x123')" in done.stdout
    assert "2  123 " in (tmp_path / "bench.asc").read_text()  # port 2 as channel 2 in the file
