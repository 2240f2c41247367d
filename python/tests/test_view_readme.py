"""The README's kelpo-view examples, each run as written (the installed kelpo-view, the
simulator build named by QUORIX_KELPO_LIBRARY standing in for a logger, `kelpo --sim
serve` for the socketcand example), served until Ctrl-C."""
import asyncio
import os
import re
import shlex
import select
import signal
import socket
import subprocess
import sys

import pytest

pytest.importorskip("aiohttp", reason="kelpo-view needs aiohttp (Debian: python3-aiohttp)")
pytest.importorskip("canmatrix", reason="kelpo-view needs canmatrix (Debian: python3-canmatrix)")

from conftest import REPO, SIM_LIBRARY  # noqa: E402
from view_helpers import Page, write_dbc  # noqa: E402

KELPO_VIEW = os.path.join(os.path.dirname(sys.executable), "kelpo-view")
KELPO_TOOL = os.path.join(os.path.dirname(os.path.dirname(SIM_LIBRARY)), "tools", "kelpo")


def readme_examples():
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("### The bus in the browser"):]
    section = section[:section.index("\n## ")]
    # the code lines, not the synopsis (whose options are in brackets)
    return [line.split("#")[0].strip() for line in section.splitlines()
            if re.match(r"    kelpo-view( |$)", line) and "[" not in line]


def first_line(process, timeout=20.0):
    """The process's first line of output, or what it said when it gave none in time."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    if not ready:
        process.kill()
        raise AssertionError(f"no line within {timeout} s")
    return process.stdout.readline()


def port_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def test_the_readme_has_the_examples():
    examples = readme_examples()
    assert len(examples) >= 5 and any("socketcand" in e for e in examples), examples


@pytest.mark.skipif(not os.path.exists(KELPO_VIEW), reason="kelpo-view is installed by scripts/python-tests")
@pytest.mark.parametrize("example", readme_examples())
def test_each_readme_example_serves_the_bus_until_ctrl_c(example, tmp_path):
    arguments = shlex.split(example)
    server = None
    if "socketcand" in arguments:
        if not os.path.exists(KELPO_TOOL):
            pytest.skip(f"{KELPO_TOOL} is not built")
        if not port_free(29536):
            pytest.skip("port 29536 is in use here")
        server = subprocess.Popen([KELPO_TOOL, "--sim", "serve"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        assert "127.0.0.1:29536" in first_line(server)
    busy_port = "--port" in arguments and not port_free(int(arguments[arguments.index("--port") + 1]))
    write_dbc(tmp_path)
    captures = [word for word in arguments[1:] if word.endswith((".blf", ".asc", ".log", ".pcapng", ".trc"))
                and arguments[arguments.index(word) - 1] != "--db"]
    for name in captures:
        from test_view_files import write_capture
        write_capture(tmp_path / name)
    # BROWSER=true: the browser the view opens is the command true
    environment = dict(os.environ, QUORIX_KELPO_LIBRARY=SIM_LIBRARY, BROWSER="true")
    view = subprocess.Popen([KELPO_VIEW] + arguments[1:], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environment)
    try:
        line = first_line(view)
        if busy_port:  # someone else's server: the view says so plainly
            assert view.wait(10) == 1 and "cannot listen" in view.stderr.read()
            return
        assert line.startswith("kelpo-view: http://"), line + view.stderr.read()
        url = line.split()[1].replace("0.0.0.0", "127.0.0.1")

        async def look():
            async with Page(url) as client:
                hello = await client.next("hello")
                if captures:
                    return hello, hello.get("capture") or await client.next("capture", timeout=20.0)
                if "virtual" in arguments:
                    return hello, None
                # the simulated logger's background traffic, or the served bus's
                return hello, await client.next("update", timeout=10.0, where=lambda m: m["rows"])
        hello, update = asyncio.run(look())
        assert hello["databases"] == (["engine.dbc"] if "--db" in arguments else [])
        if captures:
            assert [(f["name"], f["frames"], f["error"]) for f in update["files"]] == [(captures[0], 2000, None)]
            update = None
        if "-c" in arguments and update is not None:
            assert {row[0] for row in update["rows"]} == {"2"}, "port 2 only"
        if "--bus" in arguments:
            assert [bus["label"] for bus in hello["buses"]] == ["12345678-1", "12345678-2"]
        view.send_signal(signal.SIGINT)
        assert view.wait(10) == 130, view.stderr.read()
    finally:
        view.kill()
        view.wait()
        if server is not None:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(10)
            finally:
                server.kill()
