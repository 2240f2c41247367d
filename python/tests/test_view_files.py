"""kelpo-view on capture files: the index over every format it reads (python-can's, pcapng,
what `kelpo dump` writes), several files as one time line, the minimum and maximum per
pixel column that keep a spike, the identifiers at the cursor, CSV export, and bad input."""
import asyncio
import csv
import io
import json
import os
import subprocess

import aiohttp
import can
import pytest

pytest.importorskip("numpy", reason="kelpo-view's files need numpy (Debian: python3-numpy)")
pytest.importorskip("canmatrix", reason="kelpo-view needs canmatrix (Debian: python3-canmatrix)")

from quorix_kelpo import logfiles  # noqa: E402
from quorix_kelpo.view.decode import Databases  # noqa: E402
from quorix_kelpo.view.file_view import Files, FileView  # noqa: E402
from conftest import SIM_LIBRARY  # noqa: E402
from view_helpers import Page, RunningView, write_dbc  # noqa: E402

FRAMES = 1000
SPIKE = 500            # the frame whose speed jumps for one frame
START = 1_700_000_000.0


def speed_at(n):
    return 16000.0 if n == SPIKE else float(n)   # rpm


def engine(n):
    raw = int(speed_at(n) * 4)
    return bytes([raw & 0xFF, raw >> 8, 100, 2, 0, 0, 0, 0])


def write_capture(path, start=START, channels=(1, 2)):
    """FRAMES frames of Engine (Speed rising by 1 rpm, one spike) on the first port and a
    counter on the second, 10 ms apart, in the format the suffix names (ports 1 and 2 as
    the file's channels 1 and 2, can1 and can2)."""
    with logfiles.LogWriter(str(path)) as writer:
        for n in range(FRAMES):
            writer(can.Message(timestamp=start + n * 0.01, arbitration_id=0x123, is_extended_id=False,
                               channel=channels[0], data=engine(n)))
            writer(can.Message(timestamp=start + n * 0.01 + 0.002, arbitration_id=0x200, is_extended_id=False,
                               channel=channels[1], data=bytes([n & 0xFF])))


def indexed(tmp_path, *paths):
    files = Files([str(p) for p in paths], str(tmp_path))
    files.start()
    assert files.done.wait(60)
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    return files, FileView(files, databases)


def speed_key(view):
    return next(k for index in view.files.ready for k in index.keys if ":123:" in k)


@pytest.mark.parametrize("suffix", [".log", ".asc", ".blf", ".trc", ".csv", ".log.gz"])
def test_every_format_is_indexed_and_a_spike_survives_the_columns(tmp_path, suffix):
    path = tmp_path / f"capture{suffix}"
    write_capture(path)
    files, view = indexed(tmp_path, path)
    try:
        (index,) = files.indexes
        assert index.error is None and index.frames == 2 * FRAMES
        first, last = index.span
        assert last - first == pytest.approx((FRAMES - 1) * 0.01 + 0.002, abs=1e-5)
        key = speed_key(view)
        columns = 10
        window = view.window(first, first + FRAMES * 0.01, first + 5.0, columns, [[key, "Speed"]])
        points = window["signals"][f"{key}|Speed"]["points"]
        per_column = FRAMES // columns
        expected = [[min(speed_at(n) for n in range(c * per_column, (c + 1) * per_column)),
                     max(speed_at(n) for n in range(c * per_column, (c + 1) * per_column))] for c in range(columns)]
        assert [[low, high] for _, low, high in points] == expected, "the spike of one frame is in its column"
        # CSV carries no channel: both identifiers on one "bus"
        assert sorted(window["rates"]) == (["bus"] if suffix == ".csv" else ["1", "2"])
        assert sum(sum(rate for _, rate in points) for points in window["rates"].values()) * (
            window["width"]) == pytest.approx(2 * FRAMES)
        at = {row["id"]: row for row in window["table"]}
        assert at[0x123]["count"] == 501 and at[0x123]["decoded"]["signals"][0][1] == 16000.0
        assert at[0x200]["data"].startswith("F3")   # frame 499's counter: frame 500's comes 2 ms after the cursor
        times = [row[0] for row in window["trace"]]
        assert times == sorted(times) and len(times) == 50
    finally:
        files.close()


def test_several_files_are_one_time_line(tmp_path):
    write_capture(tmp_path / "first.log")
    write_capture(tmp_path / "second.log", start=START + 20.0)
    files, view = indexed(tmp_path, tmp_path / "first.log", tmp_path / "second.log")
    try:
        capture = view._capture()
        assert capture["span"] == [pytest.approx(START), pytest.approx(START + 20.0 + 9.992)]
        window = view.window(START, START + 30.0, START + 25.0, 3, [["1:123:s", "Speed"]])
        assert [c for _, c in window["rates"]["1"]] == [pytest.approx(100.0), 0.0, pytest.approx(100.0)]
        at = {row["id"]: row for row in window["table"]}
        assert at[0x123]["count"] == FRAMES + 501, "counted over both files up to the cursor"
        assert [p[2] for p in window["signals"]["1:123:s|Speed"]["points"]] == [16000.0, 16000.0]
    finally:
        files.close()


@pytest.mark.skipif(not os.path.exists(os.path.join(os.path.dirname(os.path.dirname(SIM_LIBRARY)), "tools",
                                                    "kelpo")), reason="the kelpo tool is not built")
def test_what_kelpo_dump_writes_is_read(tmp_path):
    tool = os.path.join(os.path.dirname(os.path.dirname(SIM_LIBRARY)), "tools", "kelpo")
    subprocess.run([tool, "--sim", "dump", "-n", "200", "-w", str(tmp_path / "d.pcapng"), "-o",
                    str(tmp_path / "d.log")], check=True, capture_output=True, timeout=30)
    files, view = indexed(tmp_path, tmp_path / "d.pcapng", tmp_path / "d.log")
    try:
        pcapng, log = files.indexes
        assert pcapng.error is None and log.error is None
        assert pcapng.frames == log.frames == 200
        assert pcapng.keys == log.keys and pcapng.ports == ["1", "2"]
        assert pcapng.span == pytest.approx(log.span, abs=1e-6)
    finally:
        files.close()


def test_a_bad_file_is_said_and_the_others_are_shown(tmp_path):
    (tmp_path / "broken.blf").write_bytes(b"LOGG" + bytes(200))
    (tmp_path / "empty.log").write_text("")
    write_capture(tmp_path / "good.log")
    files, view = indexed(tmp_path, tmp_path / "broken.blf", tmp_path / "empty.log", tmp_path / "good.log")
    try:
        errors = {f["name"]: f["error"] for f in view._capture()["files"]}
        assert errors["broken.blf"] and errors["empty.log"] == "empty.log: no CAN frames in it"
        assert errors["good.log"] is None and view._capture()["span"] is not None
    finally:
        files.close()


def test_the_window_request_is_checked_and_export_gives_every_value(tmp_path):
    write_capture(tmp_path / "c.log")
    files = Files([str(tmp_path / "c.log")], str(tmp_path))
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    with RunningView(files, databases, view_class=FileView) as running:
        assert files.done.wait(30)

        async def go():
            async with Page(running.view.url) as client:
                await client.next("hello")
                for request, text in [({"t0": 5, "t1": 1}, "after t0"), ({"t0": 0, "t1": 1, "columns": 0}, "columns"),
                                      ({"t0": "0", "t1": 1}, "t0: a number"),
                                      ({"t0": 0, "t1": 1, "signals": [["1:123:s", "Nope"]]}, "no signal"),
                                      ({"t0": 0, "t1": 1, "signals": "Speed"}, "signals: a list"),
                                      ({"t0": 0, "t1": 1, "signals": [["1:123:s", "Speed"]] * 33}, "at most 32")]:
                    await client.send(dict(request, type="window"))
                    assert text in (await client.next("error"))["text"]
                url = running.view.url.rstrip("/") + "/export.csv"
                async with aiohttp.ClientSession() as session:
                    query = {"t0": str(START + 4.995), "t1": str(START + 5.055), "signal": "1:123:s|Speed"}
                    async with session.get(url, params=query) as response:
                        assert response.status == 200
                        rows = list(csv.reader(io.StringIO(await response.text())))
                    async with session.get(url, params={"t0": "1"}) as response:
                        assert response.status == 400
                    return rows
        rows = asyncio.run(go())
    assert rows[0] == ["time", "identifier", "signal", "value"]
    assert [float(r[3]) for r in rows[1:]] == [speed_at(n) for n in range(500, 506)]


def test_the_pass_tells_its_progress_then_the_capture(tmp_path):
    path = tmp_path / "long.log"
    with open(path, "w") as file:   # 300,000 frames of candump log, written directly
        for first in range(0, 300_000, 10_000):
            file.write("".join(f"({START + n * 0.001:.6f}) can{1 + n % 2} {0x100 + n % 7:03X}#{n & 0xFFFF:04X}\n"
                               for n in range(first, first + 10_000)))
    with RunningView(Files([str(path)], str(tmp_path)), view_class=FileView) as running:
        async def watch():
            async with Page(running.view.url) as client:
                hello = await client.next("hello")
                seen = [hello["progress"]]
                while True:
                    message = json.loads((await client.socket.receive(30)).data)
                    if message["type"] == "progress":
                        seen.append(message["progress"])
                    elif message["type"] == "capture":
                        return seen, message
        seen, capture = asyncio.run(watch())
    assert any(0 < p < 1 for p in seen) and seen == sorted(seen), seen
    assert capture["files"] == [{"name": "long.log", "frames": 300_000, "error": None}]
    assert sorted(capture["ports"]) == ["1", "2"] and len(capture["keys"]) == 14


def test_a_signal_numpy_cannot_split_is_decoded_frame_by_frame(tmp_path):
    write_capture(tmp_path / "c.log")
    (tmp_path / "counter.dbc").write_text('''VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 512 Counter: 1 ECU
 SG_ Count : 7|8@0+ (2,1) [0|511] "" ECU
''')
    files, view = indexed(tmp_path, tmp_path / "c.log")
    try:
        view.databases.load(str(tmp_path / "counter.dbc"))   # big-endian (Motorola): canmatrix decodes it
        window = view.window(START, START + 10.0, START, 10, [["2:200:s", "Count"]])
        signal = window["signals"]["2:200:s|Count"]
        values = [(n & 0xFF) * 2 + 1 for n in range(FRAMES)]
        assert [[low, high] for _, low, high in signal["points"]] == [
            [min(values[c * 100:(c + 1) * 100]), max(values[c * 100:(c + 1) * 100])] for c in range(10)]
        assert signal["partial"] is False
    finally:
        files.close()
