"""The command line of kelpo-view: the bus to open (any python-can interface, the kelpo
one by default), the databases, where to listen; it serves until Ctrl-C, then shuts the
bus down and closes a recording."""
import argparse
import asyncio
import os
import signal
import sys
import webbrowser

import can

from .decode import Databases, DatabaseError
from .server import View

USAGE_EXAMPLES = """\
Options this program does not know are handed to the python-can bus, as --NAME=VALUE or
--NAME VALUE (--bus-NAME=VALUE for a name the view uses itself, such as port).

examples:
  kelpo-view                                  both ports of the first KELPO logger
  kelpo-view --sim --db engine.dbc            the simulator build's logger, decoded
  kelpo-view -c 2 --device 12345678           port 2 of logger 12345678
  kelpo-view -i virtual -c test               any python-can interface
  kelpo-view -i socketcand --host 127.0.0.1 --channel 12345678-1
                                              a bus of kelpo serve (on port 29536 unless
                                              --bus-port=N says otherwise)
  kelpo-view --listen 0.0.0.0 --port 8080     open to the network, with a token in the URL
"""
SOCKETCAND_PORT = 29536   # socketcand's own port, which python-can's client needs named


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="kelpo-view", description="A live picture of the CAN bus in the "
                                     "browser, with signals decoded from database files.",
                                     epilog=USAGE_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", action="store_true", help="use the simulator build of the KELPO library")
    parser.add_argument("-i", "--interface", default="kelpo", help="the python-can interface (default: kelpo)")
    parser.add_argument("-c", "--channel", help="the channel; for kelpo the port, 1, 2 or 1,2 (default: 1,2)")
    parser.add_argument("--device", help="kelpo: the logger, a list position or a serial number (default: the "
                                         "first listed)")
    parser.add_argument("--db", action="append", default=[], metavar="FILE",
                        help="a database file canmatrix reads (DBC, KCD, ARXML, SYM, ...); may be repeated")
    parser.add_argument("--port", type=int, default=0, metavar="N", help="the HTTP port (default: a free one)")
    parser.add_argument("--listen", default="127.0.0.1", metavar="ADDR",
                        help="the address to listen on (default 127.0.0.1; any other needs the URL's token)")
    parser.add_argument("--record-dir", default=".", metavar="DIR",
                        help="the folder recordings started from the page are written to (default: here)")
    parser.add_argument("--no-browser", action="store_true", help="print the URL, do not open a browser")
    arguments, extra = parser.parse_known_args(argv)
    try:
        arguments.bus_options = bus_options(extra)
    except ValueError as error:
        parser.error(str(error))
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port {arguments.port}: 0 to 65535")
    if arguments.sim and arguments.interface != "kelpo":
        parser.error("--sim is for the kelpo interface")
    if arguments.device is not None and arguments.interface != "kelpo":
        parser.error("--device is for the kelpo interface (other interfaces take their own options)")
    if not os.path.isdir(arguments.record_dir):
        parser.error(f"--record-dir {arguments.record_dir}: no such folder")
    return arguments


def _value(text):
    lower = text.lower()
    if lower in ("true", "false"):
        return lower == "true"
    try:
        return int(text, 0)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def bus_options(extra):
    """{name: value} of the options for the bus: --name=value, --name value, --bus-name=value."""
    options, index = {}, 0
    while index < len(extra):
        item = extra[index]
        if not item.startswith("--") or len(item) < 3:
            raise ValueError(f"unexpected argument {item!r}")
        name, equals, value = item[2:].partition("=")
        if not equals:
            if index + 1 >= len(extra) or extra[index + 1].startswith("--"):
                raise ValueError(f"{item}: give it a value ({item}=VALUE)")
            index += 1
            value = extra[index]
        name = name[4:] if name.startswith("bus-") else name
        options[name.replace("-", "_")] = _value(value)
        index += 1
    return options


def open_bus(arguments):
    """The bus, the port names to show, {port: channel} to send on, and whether its shutdown
    wakes a waiting recv()."""
    options = dict(arguments.bus_options)
    if arguments.interface == "kelpo":
        import quorix_kelpo
        from quorix_kelpo.can_bus import _ports
        if arguments.sim:
            quorix_kelpo.load(simulated=True)
        ports = _ports(arguments.channel or "1,2")
        if arguments.device is not None:
            options["device"] = arguments.device
        bus = can.Bus(interface="kelpo", channel=list(ports), **options)
        names = [str(p) for p in ports]
        return bus, names, {name: int(name) for name in names}, True
    if arguments.interface == "socketcand":
        options.setdefault("port", SOCKETCAND_PORT)
    bus = can.Bus(interface=arguments.interface, channel=arguments.channel, **options)
    return bus, [], {"bus": None}, False


async def serve(view, open_browser):
    stop, caught = asyncio.Event(), []
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, lambda number=number: (caught.append(number), stop.set()))
    try:
        await view.start()
    except OSError as error:
        await view.close()
        print(f"kelpo-view: cannot listen on {view.listen} port {view.requested_port}: {error.strerror}",
              file=sys.stderr)
        return 1
    print(f"kelpo-view: {view.url}", flush=True)
    if view.chart_js is None:
        print("kelpo-view: Chart.js is not installed (Debian: libjs-chart.js): the page shows no plots",
              file=sys.stderr)
    if open_browser:
        await loop.run_in_executor(None, webbrowser.open, view.url)
    await stop.wait()
    error = await view.close()
    if error:
        print(f"kelpo-view: {error}", file=sys.stderr)
        return 1
    return 128 + caught[0]  # as after any signal: 130 after Ctrl-C


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    databases = Databases()
    try:
        for path in arguments.db:
            databases.load(path)
    except DatabaseError as error:
        print(f"kelpo-view: {error}", file=sys.stderr)
        return 1
    try:
        bus, ports, send_channels, wakes = open_bus(arguments)
    except (can.CanError, ValueError, ImportError, OSError) as error:
        print(f"kelpo-view: cannot open the bus: {error}", file=sys.stderr)
        return 1
    view = View(bus, ports, send_channels, databases, arguments.record_dir, arguments.listen, arguments.port,
                wakes_on_shutdown=wakes)
    return asyncio.run(serve(view, not arguments.no_browser))
