"""kelpo-view's command line: the options handed to the bus, the bus words of --bus, a
served bus whose server restarts, and Ctrl-C ending the view with its recording closed."""
import asyncio
import os
import signal
import subprocess
import sys

import can
import pytest

pytest.importorskip("aiohttp", reason="kelpo-view needs aiohttp (Debian: python3-aiohttp)")
pytest.importorskip("canmatrix", reason="kelpo-view needs canmatrix (Debian: python3-canmatrix)")

from quorix_kelpo.view.cli import bus_options, parse_arguments  # noqa: E402
from quorix_kelpo.view.sources import parse_bus_words  # noqa: E402
from conftest import SIM_LIBRARY  # noqa: E402
from view_helpers import Page, RunningView  # noqa: E402


@pytest.mark.parametrize("words, parsed", [
    ("kelpo device=0x12345678 channel=1,2", ("kelpo", {"device": "0x12345678", "channel": "1,2"})),
    ("socketcand host=10.0.0.5 port=29536 channel=12345678-1",
     ("socketcand", {"host": "10.0.0.5", "port": 29536, "channel": "12345678-1"})),
    ("virtual channel=1 receive-own-messages=true name='bench 2'",
     ("virtual", {"channel": "1", "receive_own_messages": True, "name": "bench 2"})),
])
def test_a_bus_is_the_interface_then_key_value_words(words, parsed):
    assert parse_bus_words(words) == parsed


@pytest.mark.parametrize("words", ["", "channel=1", "kelpo channel", "kelpo =1", "kelpo 'unclosed"])
def test_bad_bus_words_are_refused(words):
    with pytest.raises(ValueError):
        parse_bus_words(words)


def test_bus_words_exclude_the_single_bus_options():
    with pytest.raises(SystemExit):
        parse_arguments(["--bus", "virtual channel=a", "-c", "2"])
    assert parse_arguments(["--bus", "kelpo", "--bus", "virtual channel=a"]).buses == [
        ("kelpo", {}), ("virtual", {"channel": "a"})]


def test_options_the_view_does_not_know_go_to_the_bus():
    assert bus_options(["--host", "10.0.0.5", "--bus-port=29536", "--receive-own-messages=true",
                        "--bitrate=0x10"]) == {"host": "10.0.0.5", "port": 29536, "receive_own_messages": True,
                                               "bitrate": 16}
    with pytest.raises(ValueError):
        bus_options(["stray"])
    with pytest.raises(ValueError):
        bus_options(["--host"])


KELPO_TOOL = os.path.join(os.path.dirname(os.path.dirname(SIM_LIBRARY)), "tools", "kelpo")


@pytest.mark.skipif(not os.path.exists(KELPO_TOOL), reason="the kelpo tool is not built")
def test_a_served_bus_whose_server_restarts_is_shown_gone_and_reopened():
    import socket
    from quorix_kelpo.view.cli import other_opener
    from quorix_kelpo.view.sources import Source
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]

    def serve():
        server = subprocess.Popen([KELPO_TOOL, "--sim", "serve", "--listen", f"127.0.0.1:{port}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        assert f"127.0.0.1:{port}" in server.stderr.readline()
        return server
    server = serve()
    try:
        opener, label = other_opener("socketcand", {"host": "127.0.0.1", "port": port, "channel": "12345678-1"})
        assert label == "127.0.0.1 12345678-1"
        source = Source(opener, opened=opener(), label=label)
        with RunningView(sources=[source]) as running:
            async def watch():
                async with Page(running.view.url) as client:
                    await client.next("hello")
                    await client.next("update", timeout=10.0, where=lambda m: m["rows"])  # the logger's traffic
                    server.send_signal(signal.SIGTERM)
                    assert server.wait(10) == 0
                    gone = await client.next("bus", timeout=10.0, where=lambda m: m["bus"]["state"] == "gone")
                    assert "connection has closed" in gone["bus"]["text"], gone
                    restarted = serve()
                    try:
                        await client.next("bus", timeout=15.0, where=lambda m: m["bus"]["state"] == "receiving")
                        before = running.view.aggregator.received
                        await client.next("update", timeout=10.0, where=lambda m: m["received"] > before)
                    finally:
                        restarted.send_signal(signal.SIGTERM)
                        restarted.wait(10)
            asyncio.run(watch())
    finally:
        server.kill()
        server.wait()


def test_ctrl_c_ends_kelpo_view_on_the_simulator_with_its_recording_closed(tmp_path):
    environment = dict(os.environ, QUORIX_KELPO_LIBRARY=SIM_LIBRARY)
    view = subprocess.Popen([sys.executable, "-m", "quorix_kelpo.view", "--sim", "--no-browser",
                             "--record-dir", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=environment)
    try:
        line = view.stdout.readline()
        assert line.startswith("kelpo-view: http://127.0.0.1:"), line + view.stderr.read()
        url = line.split()[1]

        async def record():
            async with Page(url) as client:
                await client.next("hello")
                await client.send({"type": "record_start", "name": "until-ctrl-c.blf"})
                await client.next("recording")
                # the simulated logger's own background traffic is recorded
                await client.next("update", timeout=10.0, where=lambda m: m["recording"] and
                                  m["recording"]["frames"] >= 5)
        asyncio.run(record())
        view.send_signal(signal.SIGINT)
        assert view.wait(10) == 130, view.stderr.read()
    finally:
        view.kill()
        view.wait()
    back = list(can.LogReader(str(tmp_path / "until-ctrl-c.blf")))
    assert len(back) >= 5, "the recording was closed with its frames"
