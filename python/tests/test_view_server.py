"""kelpo-view's server side: the aggregation of frames into updates, decoding through
canmatrix, the checks on what a page asks for, recordings, and the WebSocket end to end
over python-can's virtual interface (the command line is test_view_cli.py's)."""
import asyncio
import time

import can
import pytest

pytest.importorskip("aiohttp", reason="kelpo-view needs aiohttp (Debian: python3-aiohttp)")
pytest.importorskip("canmatrix", reason="kelpo-view needs canmatrix (Debian: python3-canmatrix)")

import aiohttp  # noqa: E402

from quorix_kelpo.view.aggregate import Aggregator, frame_bits  # noqa: E402
from quorix_kelpo.view.decode import Databases, DatabaseError  # noqa: E402
from quorix_kelpo.view.recording import Recording, RecordingError, checked_path  # noqa: E402
from quorix_kelpo.view.requests import RequestError, frame_to_send, identifier_filter  # noqa: E402
from view_helpers import ENGINE_DATA, Page, RunningView, write_dbc  # noqa: E402
from conftest import eventually  # noqa: E402


def message(identifier, data, channel=1, timestamp=0.0, extended=False):
    return can.Message(timestamp=timestamp, arbitration_id=identifier, data=data, channel=channel,
                       is_extended_id=extended)


# ---- aggregation ------------------------------------------------------------------------------

def test_an_update_carries_each_changed_identifier_once_with_its_changed_bytes_and_period():
    woken = []
    aggregator = Aggregator(on_first_change=lambda: woken.append(1))
    for n in range(5):
        aggregator.add(message(0x100, b"\x01\x02\x03", timestamp=10.0 + n * 0.01))
    aggregator.add(message(0x100, b"\x01\x02\x03", channel=2, timestamp=10.0))
    assert len(woken) == 1, "one wake-up per update due, not one per frame"
    first = aggregator.update(now=100.0)
    rows = {(r[0], r[1]): r for r in first["rows"]}
    assert rows["1", 0x100][5:] == ["010203", 0, 5, pytest.approx(0.01)]
    assert rows["2", 0x100][7] == 1 and rows["2", 0x100][8] is None
    assert first["trace_new"] == 6 and len(first["trace"]) == 6 and first["received"] == 6

    aggregator.add(message(0x100, b"\x01\xFF\x03", timestamp=10.1))
    aggregator.add(message(0x100, b"\x01\xFF\x03\x04", timestamp=10.2))   # longer: the new byte changed too
    second = aggregator.update(now=100.1)
    assert [r[:2] + r[5:8] for r in second["rows"]] == [["1", 0x100, "01FF0304", 0b1010, 7]]
    assert second["rows"][0][8] == pytest.approx(0.08)   # two frames over the 0.16 s since the last update
    assert aggregator.update(now=100.2)["rows"] == [], "an unchanged identifier is not sent again"
    assert [r[7] for r in aggregator.rows() if r[0] == "1"] == [7]


def test_rate_points_close_each_second_and_stop_while_the_bus_is_idle():
    aggregator = Aggregator()
    aggregator.add(message(0x1, bytes(8)))
    assert [p[1] for p in aggregator.update(now=50.0)["points"]] == [{"1": [0.0, 0.0]}]  # frames begin
    for _ in range(99):
        aggregator.add(message(0x1, bytes(8)))
    aggregator.add(message(0x1ABCDEF, bytes(8), extended=True))
    assert aggregator.update(now=50.5)["points"] == []
    (point,) = aggregator.update(now=51.0)["points"]
    assert point[1]["1"] == [pytest.approx(101.0), pytest.approx(100 * frame_bits(False, False, 8) + 160)]
    assert aggregator.window_open()
    (quiet,) = aggregator.update(now=52.0)["points"]
    assert quiet[1]["1"] == [0.0, 0.0] and not aggregator.window_open()
    assert aggregator.update(now=60.0)["points"] == [], "no points while idle"


@pytest.mark.parametrize("extended, remote, dlc, bits", [(False, False, 8, 135), (True, False, 8, 160),
                                                         (False, False, 0, 55), (False, True, 4, 55)])
def test_frame_bits_match_canbusload_worst_case(extended, remote, dlc, bits):
    assert frame_bits(extended, remote, dlc) == bits


# ---- decoding ---------------------------------------------------------------------------------

def test_a_database_decodes_physical_values_units_and_value_names(tmp_path):
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    assert databases.decode(0x123, False, ENGINE_DATA) == {"frame": "Engine", "signals": [
        ["Speed", 1000.0, "rpm", None], ["Temp", 60.0, "degC", None], ["Gear", 2.0, "", "Second"]]}
    assert databases.decode(0x123, True, ENGINE_DATA) is None, "the extended identifier 123 is another frame"
    assert databases.decode(0x124, False, ENGINE_DATA) is None
    short = databases.decode(0x123, False, b"\x01")
    assert short["frame"] == "Engine" and "length 1" in short["error"]


@pytest.mark.parametrize("name, content, text", [
    ("empty.dbc", b"not a database", "holds no frames"),
    ("engine.xyz", b"BO_ 1 A: 8 X\n", "read no database"),
    ("broken.kcd", b"<NetworkDefinition><unclosed", "canmatrix could not read it"),
])
def test_a_bad_database_is_a_clear_error(name, content, text):
    with pytest.raises(DatabaseError, match=text):
        Databases().load_bytes(name, content)


def test_a_database_from_a_page_is_loaded_under_a_safe_name(tmp_path):
    databases = Databases()
    databases.load_bytes("../../etc/engine.dbc", write_dbc(tmp_path).read_bytes())
    assert databases.names == ["engine.dbc"]
    assert databases.decode(0x123, False, ENGINE_DATA)["signals"][0][1] == 1000.0


# ---- what a page may ask ------------------------------------------------------------------------

@pytest.mark.parametrize("request_, text", [
    ({"port": "3", "id": "1"}, "port '3'"),
    ({"port": "1", "id": "xyz"}, "hexadecimal"),
    ({"port": "1", "id": "800"}, "standard identifiers are 0 to 7FF"),
    ({"port": "1", "id": "20000000", "extended": True}, "extended identifiers"),
    ({"port": "1", "id": "1", "data": "00 11 22 33 44 55 66 77 88"}, "at most 8"),
    ({"port": "1", "id": "1", "data": "0G"}, "hexadecimal bytes"),
    ({"port": "1", "id": "1", "remote": True, "dlc": 9}, "0 to 8"),
    ({"port": "1", "id": "1", "remote": True, "data": "01"}, "no data"),
])
def test_bad_frames_to_send_are_refused(request_, text):
    with pytest.raises(RequestError, match=text):
        frame_to_send(request_, {"1": 1, "2": 2})


def test_frames_to_send_and_trace_filters():
    sent = frame_to_send({"port": "2", "id": "18FEF100", "extended": True, "data": "de ad"}, {"1": 1, "2": 2})
    assert (sent.arbitration_id, sent.is_extended_id, bytes(sent.data), sent.channel) == (0x18FEF100, True,
                                                                                          b"\xde\xad", 2)
    remote = frame_to_send({"id": "7FF", "remote": True, "dlc": 3}, {"bus": None})
    assert remote.is_remote_frame and remote.dlc == 3 and remote.channel is None
    chosen = identifier_filter("123, 200-2FF")
    assert [i for i in (0x122, 0x123, 0x1FF, 0x200, 0x2FF, 0x300) if chosen(i)] == [0x123, 0x200, 0x2FF]
    assert identifier_filter(" ") is None
    with pytest.raises(RequestError):
        identifier_filter("300-200")


# ---- recordings ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["../escape.log", "/tmp/abs.log", "sub/dir.log", "run.exe", ".hidden.log",
                                  "a..log", "", "x" * 130 + ".log", "name with space.asc"])
def test_a_recording_name_is_a_plain_file_name_with_a_known_suffix(tmp_path, name):
    with pytest.raises(RecordingError):
        checked_path(str(tmp_path), name)


@pytest.mark.parametrize("suffix", [".log", ".asc", ".blf", ".csv", ".log.gz"])
def test_a_recording_reads_back_with_python_can(tmp_path, suffix):
    recording = Recording(str(tmp_path), "session" + suffix)
    frames = [message(0x100 + n, bytes([n, 2, 3]), timestamp=1000.0 + n) for n in range(20)]
    for frame in frames:
        recording.write(frame)
    recording.stop()
    back = list(can.LogReader(str(tmp_path / ("session" + suffix))))
    assert [(m.arbitration_id, bytes(m.data)) for m in back] == [(m.arbitration_id, bytes(m.data)) for m in frames]
    with pytest.raises(RecordingError, match="already exists"):
        Recording(str(tmp_path), "session" + suffix)


def test_a_failed_write_ends_the_recording_with_its_error(tmp_path):
    recording = Recording(str(tmp_path), "full.log")
    recording._writer._writer.file.close()   # as a disk that refuses the write
    recording.write(message(0x1, b"\x01"))
    assert not recording.active and "writing full.log failed" in recording.error
    with pytest.raises(RecordingError):
        recording.stop()


# ---- the WebSocket, over python-can's virtual interface -------------------------------------------

@pytest.fixture
def virtual_view(tmp_path):
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    channel = f"view-test-{time.monotonic_ns()}"
    with can.Bus(interface="virtual", channel=channel) as other:
        bus = can.Bus(interface="virtual", channel=channel)
        with RunningView(bus, databases=databases, record_dir=str(tmp_path)) as running:
            yield running, other, channel


def test_a_page_is_sent_the_picture_then_at_most_ten_updates_a_second(virtual_view):
    running, other, channel = virtual_view
    other.send(can.Message(arbitration_id=0x123, data=ENGINE_DATA, is_extended_id=False))

    async def page():
        async with Page(running.view.url) as client:
            hello = await client.next("hello")
            if not hello["rows"]:
                update = await client.next("update")
                rows, signals = update["rows"], update["signals"]
            else:
                rows, signals = hello["rows"], hello["signals"]
            assert [r[1] for r in rows] == [0x123]
            assert signals[f"{channel}:123:s"]["signals"][0] == ["Speed", 1000.0, "rpm", None]
            # a flood of frames for a second: few updates, every frame counted
            started, updates, sent = time.monotonic(), [], 0
            while time.monotonic() - started < 1.0:
                for _ in range(100):
                    other.send(can.Message(arbitration_id=0x200 + sent % 16, data=sent.to_bytes(4, "little")))
                    sent += 1
                await asyncio.sleep(0)
                while True:
                    try:
                        updates.append(await client.next("update", timeout=0.001))
                    except asyncio.TimeoutError:
                        break
            last = await client.next("update", where=lambda m: m["received"] == sent + 1)
            # at most ten a second; a loaded machine may deliver fewer, never none
            assert 1 <= len(updates) <= 11, len(updates)
            assert sum(len(u["trace"]) for u in updates + [last]) < sent, "the trace is sampled, not every frame"
            assert sum(u["trace_new"] for u in updates + [last]) == sent
    asyncio.run(page())


def test_a_page_sends_frames_once_and_cyclically_and_records(virtual_view, tmp_path):
    running, other, _ = virtual_view

    async def page():
        async with Page(running.view.url) as client:
            hello = await client.next("hello")
            await client.send({"type": "send", "port": "bus", "id": "321", "data": "01 02"})
            assert (await client.next("sent"))["id"] == 0x321
            await client.send({"type": "send", "port": "bus", "id": "900"})
            assert "standard identifiers" in (await client.next("error"))["text"]
            await client.send({"type": "send", "port": "bus", "id": "55", "data": "AA", "period_ms": 20})
            (number, text, owner), = (await client.next("cyclic"))["cyclic"]
            assert "every 20 ms" in text and owner == hello["page"]
            await asyncio.sleep(0.2)
            await client.send({"type": "stop_cyclic", "number": number})
            assert (await client.next("cyclic"))["cyclic"] == []

            await client.send({"type": "record_start", "name": "../outside.log"})
            assert "plain file name" in (await client.next("error"))["text"]
            await client.send({"type": "record_start", "name": "page.asc"})
            assert (await client.next("recording"))["recording"]["active"]
            for n in range(10):
                other.send(can.Message(arbitration_id=0x400 + n, data=bytes([n])))
            await client.next("update", where=lambda m: m["received"] >= 10)
            await client.send({"type": "record_stop"})
            state = (await client.next("recording"))["recording"]
            assert not state["active"] and state["error"] is None and state["frames"] == 10
            await client.send({"type": "nonsense"})
            assert "unknown request" in (await client.next("error"))["text"]
            await client.socket.send_str("{not json")
            assert "not a request" in (await client.next("error"))["text"]
    asyncio.run(page())
    got = [other.recv(1.0) for _ in range(3)]
    assert (got[0].arbitration_id, bytes(got[0].data)) == (0x321, b"\x01\x02")
    assert [m.arbitration_id for m in got[1:]] == [0x55, 0x55]
    back = list(can.LogReader(str(tmp_path / "page.asc")))
    assert [m.arbitration_id for m in back] == [0x400 + n for n in range(10)]


@pytest.mark.parametrize("request_, text", [
    ({"type": "stop_cyclic", "number": [1]}, "number: a whole number, not a list"),
    ({"type": "stop_cyclic", "number": 99}, "no cyclic frame 99"),
    ({"type": "send", "port": "bus", "id": "123", "extended": "false"}, "extended: true or false, not a string"),
    ({"type": "send", "port": "bus", "id": "123", "remote": 1}, "remote: true or false, not a number"),
    ({"type": "send", "port": "bus", "id": "1_23"}, "identifier '1_23': hexadecimal digits"),
    ({"type": "send", "port": "bus", "id": "0x123"}, "hexadecimal digits"),
    ({"type": "send", "port": "bus", "id": 291}, "id: a string, not a number"),
    ({"type": "send", "port": 1, "id": "123"}, "port: a string"),
    ({"type": "send", "port": "bus", "id": "123", "data": ["11"]}, "data: a string, not a list"),
    ({"type": "send", "port": "bus", "id": "123", "period_ms": "20"}, "period_ms: a number, not a string"),
    ({"type": "send", "port": "bus", "id": "123", "remote": True, "dlc": "3"}, "dlc: a whole number"),
    ({"type": "trace_filter", "ids": 5}, "ids: a string"),
    ({"type": "trace_filter", "ids": "1_0"}, "hexadecimal digits"),
    ({"type": "record_start", "name": None}, "name: a string, not null"),
    ({"type": "load_database", "name": "x.dbc", "content": {}}, "content: a string, not an object"),
    ({"type": 5}, "unknown request 5"),
    ([1, 2], "a request is a JSON object, not a list"),
])
def test_each_field_of_a_request_is_checked_by_type_and_the_page_stays_connected(virtual_view, request_, text):
    running, other, _ = virtual_view

    async def page():
        async with Page(running.view.url) as client:
            await client.next("hello")
            await client.send(request_)
            assert text in (await client.next("error"))["text"]
            # the page is still served, and the bad request sent nothing
            await client.send({"type": "send", "port": "bus", "id": "7", "data": "07"})
            assert (await client.next("sent"))["id"] == 7
    asyncio.run(page())
    got = other.recv(1.0)
    assert (got.arbitration_id, got.is_extended_id) == (7, False)
    assert other.recv(0.1) is None


def test_a_page_that_reads_nothing_holds_up_no_other_and_then_skips_to_the_latest_picture(virtual_view):
    running, other, channel = virtual_view
    view = running.view

    async def pages():
        async with Page(view.url) as stuck, Page(view.url) as quick:
            await stuck.next("hello")
            await quick.next("hello")
            # the stuck page's server side stops taking messages, as a page that reads nothing
            (stalled,) = [p for p, number in view._pages.items() if number == min(view._pages.values())]
            original, release = stalled.socket.send_str, asyncio.Event()

            async def blocked(text, *a, **k):
                await release.wait()
                await original(text, *a, **k)
            stalled.socket.send_str = blocked
            gaps, last, sent = [], time.monotonic(), 0
            while time.monotonic() - last < 3.0 and len(gaps) < 40:
                for _ in range(20):
                    other.send(can.Message(arbitration_id=0x100 + sent % 32, data=sent.to_bytes(4, "little")))
                    sent += 1
                await quick.next("update")
                now = time.monotonic()
                gaps.append(now - last)
                last = now
            assert len(gaps) == 40 and max(gaps) < 1.0, gaps
            from quorix_kelpo.view.pages import QUEUED_UPDATES
            assert stalled.queued <= QUEUED_UPDATES + 1, "the stuck page's queue is bounded"
            release.set()
            # it is told what it missed and given the whole picture, then updates as before
            hello = await stuck.next("hello", timeout=10.0, where=lambda m: m["skipped"] > 0)
            assert {r[1] for r in hello["rows"]} == {0x100 + n for n in range(32)}
            assert hello["received"] >= sent - 20
            other.send(can.Message(arbitration_id=0x7FF, data=b"\xff"))
            await stuck.next("update", timeout=5.0, where=lambda m: any(r[1] == 0x7FF for r in m["rows"]))
    asyncio.run(pages())


def test_cyclic_frames_stop_when_the_page_that_started_them_closes(virtual_view):
    running, other, _ = virtual_view

    async def pages():
        async with Page(running.view.url) as watcher:
            await watcher.next("hello")
            async with Page(running.view.url) as starter:
                await starter.next("hello")
                await starter.send({"type": "send", "port": "bus", "id": "66", "period_ms": 10})
                await watcher.next("cyclic", where=lambda m: len(m["cyclic"]) == 1)
            await watcher.next("cyclic", where=lambda m: m["cyclic"] == [])
    asyncio.run(pages())
    while other.recv(0.05) is not None:  # what was sent before the close
        pass
    assert other.recv(0.2) is None, "the cyclic frame stopped with its page"


def test_a_database_sent_by_a_page_decodes_what_was_received(tmp_path):
    channel = f"view-test-{time.monotonic_ns()}"
    with can.Bus(interface="virtual", channel=channel) as other, \
            RunningView(can.Bus(interface="virtual", channel=channel)) as running:
        other.send(can.Message(arbitration_id=0x123, data=ENGINE_DATA, is_extended_id=False))
        eventually(lambda: running.view.aggregator.received == 1)

        async def page():
            import base64
            async with Page(running.view.url) as client:
                assert (await client.next("hello"))["databases"] == []
                await client.send({"type": "load_database", "name": "engine.dbc",
                                   "content": base64.b64encode(write_dbc(tmp_path).read_bytes()).decode()})
                loaded = await client.next("databases")
                assert loaded["databases"] == ["engine.dbc"]
                assert loaded["signals"][f"{channel}:123:s"]["signals"][1] == ["Temp", 60.0, "degC", None]
                await client.send({"type": "load_database", "name": "x.dbc", "content": "!!"})
                assert "not base64" in (await client.next("error"))["text"]
        asyncio.run(page())


def test_another_address_needs_the_token_and_loopback_needs_a_loopback_name():
    async def status(url, **headers):
        async with aiohttp.ClientSession() as session:
            async with session.get(url, headers=headers) as response:
                return response.status

    async def socket_refused(url, **headers):
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.WSServerHandshakeError):
                await session.ws_connect(url, headers=headers)

    with RunningView(can.Bus(interface="virtual", channel="view-token"), listen="127.0.0.2") as running:
        url = running.view.url
        base = url.split("?")[0]
        assert "?token=" in url and len(running.view.token) >= 20
        assert asyncio.run(status(url)) == 200
        assert asyncio.run(status(url + "x")) == 403
        for path in ("", "chart.js", "static/view.js", "ws"):
            assert asyncio.run(status(base + path)) == 403, path
        asyncio.run(socket_refused(base + "ws"))
    with RunningView(can.Bus(interface="virtual", channel="view-local")) as running:
        url = running.view.url
        assert running.view.token is None and asyncio.run(status(url)) == 200
        assert asyncio.run(status(url, Host="attacker.example:80")) == 403
        asyncio.run(socket_refused(url + "ws", Origin="http://attacker.example"))
