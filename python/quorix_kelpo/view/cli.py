"""The command line of kelpo-view: the bus to open (any python-can interface, the kelpo
one by default) or several (--bus BUS, repeated), the databases, where to listen; it
serves until Ctrl-C, then shuts the buses down and closes a recording."""
import argparse
import asyncio
import os
import signal
import sys
import webbrowser

import can

from .decode import Databases, DatabaseError
from .server import View
from .sources import Opened, Source, option_value, parse_bus_words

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
  kelpo-view night.blf --db engine.dbc        a capture file, indexed, zoomed, exported
  kelpo-view --bus "kelpo device=0x12345678 channel=1,2" \
             --bus "socketcand host=10.0.0.5 port=29536 channel=87654321-1"
                                              two buses in one page; a bus that goes away
                                              is shown and reopened when it returns
"""
SOCKETCAND_PORT = 29536   # socketcand's own port, which python-can's client needs named


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="kelpo-view", description="A live picture of the CAN bus in the "
                                     "browser, with signals decoded from database files.",
                                     epilog=USAGE_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", action="store_true", help="use the simulator build of the KELPO library")
    parser.add_argument("--bus", action="append", default=[], metavar="BUS",
                        help='a bus as one argument: the python-can interface, then KEY=VALUE options '
                             '("kelpo device=0x12345678 channel=1,2"; name=LABEL names its section); may be '
                             'repeated, in place of -i, -c, --device and the bus options')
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
    parser.add_argument("--index-dir", metavar="DIR",
                        help="files: the folder for the captures' index (default: the system's temporary folder)")
    arguments, extra = parser.parse_known_args(argv)
    arguments.files, extra = split_files(extra)
    if arguments.files:
        if arguments.bus or extra or arguments.interface != "kelpo" or arguments.channel or arguments.device:
            parser.error("capture files are viewed alone: no bus options with them")
        missing = [path for path in arguments.files if not os.path.isfile(path)]
        if missing:
            parser.error(f"no such file: {', '.join(missing)}")
        if arguments.index_dir is not None and not os.path.isdir(arguments.index_dir):
            parser.error(f"--index-dir {arguments.index_dir}: no such folder")
        return arguments
    try:
        arguments.bus_options = bus_options(extra)
    except ValueError as error:
        parser.error(str(error))
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port {arguments.port}: 0 to 65535")
    if arguments.bus:
        if arguments.interface != "kelpo" or arguments.channel or arguments.device or arguments.bus_options:
            parser.error("with --bus, give each bus's options in its BUS words (not -i, -c, --device or --NAME=VALUE)")
        try:
            arguments.buses = [parse_bus_words(words) for words in arguments.bus]
        except ValueError as error:
            parser.error(str(error))
    else:
        options = dict(arguments.bus_options)
        for name, value in (("channel", arguments.channel), ("device", arguments.device)):
            if value is not None:
                options[name] = value
        arguments.buses = [(arguments.interface, options)]
    if arguments.sim and all(interface != "kelpo" for interface, _ in arguments.buses):
        parser.error("--sim is for the kelpo interface")
    if arguments.device is not None and arguments.interface != "kelpo":
        parser.error("--device is for the kelpo interface (other interfaces take their own options)")
    if not os.path.isdir(arguments.record_dir):
        parser.error(f"--record-dir {arguments.record_dir}: no such folder")
    return arguments


def split_files(extra):
    """(the capture files, the rest): a word that is neither an option nor the value of the
    option before it is a file."""
    files, rest = [], []
    for index, item in enumerate(extra):
        previous = extra[index - 1] if index else ""
        takes_value = previous.startswith("--") and "=" not in previous
        if item.startswith("-") or takes_value:
            rest.append(item)
        else:
            files.append(item)
    return files, rest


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
        options[name.replace("-", "_")] = option_value(value)
        index += 1
    return options


def kelpo_opener(options):
    """An opener of a kelpo bus: the logger chosen once (device, default the first listed)
    and reopened by its serial number."""
    import quorix_kelpo
    from quorix_kelpo.can_bus import _ports
    options = dict(options)
    ports = _ports(str(options.pop("channel", "1,2")))
    serial = f"{quorix_kelpo.find(options.pop('device', None)).serial_number:08X}"
    names = [str(p) for p in ports]

    def opener():
        bus = can.Bus(interface="kelpo", channel=list(ports), device=serial, **options)
        return Opened(bus, names, {name: int(name) for name in names}, True, serial=serial)
    # named as kelpo serve names its buses: 12345678-1, or 12345678 for both ports
    return opener, serial if len(names) > 1 else f"{serial}-{names[0]}"


def other_opener(interface, options):
    options = dict(options)
    if interface == "socketcand":
        options.setdefault("port", SOCKETCAND_PORT)

    def opener():
        return Opened(can.Bus(interface=interface, **options), [], {"bus": None}, False,
                      channel=options.get("channel"))
    label = " ".join(str(options[k]) for k in ("host", "channel") if options.get(k) is not None) or interface
    return opener, label


def open_sources(arguments):
    """A Source for each bus, each opened once now (a bus that cannot be opened at the start
    is an error); labelled when there are several (--bus)."""
    if arguments.sim:
        import quorix_kelpo
        quorix_kelpo.load(simulated=True)
    sources, labels = [], set()
    for interface, options in arguments.buses:
        options = dict(options)
        name = options.pop("name", None)
        if interface == "kelpo":
            opener, label = kelpo_opener(options)
        else:
            opener, label = other_opener(interface, options)
        label = str(name or label)
        while label in labels:
            label += "'"
        labels.add(label)
        try:
            opened = opener()
        except BaseException:
            for source in sources:
                source.stop()
            raise
        sources.append(Source(opener, opened=opened, label=label if arguments.bus else None))
    return sources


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
    if arguments.files:
        try:
            from .file_view import Files, FileView
        except ImportError as error:
            print(f"kelpo-view: capture files need numpy (Debian: python3-numpy): {error}", file=sys.stderr)
            return 1
        view = FileView(Files(arguments.files, arguments.index_dir), databases, arguments.listen, arguments.port)
        return asyncio.run(serve(view, not arguments.no_browser))
    try:
        sources = open_sources(arguments)
    except (can.CanError, ValueError, LookupError, ImportError, OSError) as error:
        print(f"kelpo-view: cannot open the bus: {error}", file=sys.stderr)
        return 1
    view = View(databases=databases, record_dir=arguments.record_dir, listen=arguments.listen, port=arguments.port,
                sources=sources)
    return asyncio.run(serve(view, not arguments.no_browser))
