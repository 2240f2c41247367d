// cmd_bridge.cpp - "kelpo bridge": ports of one logger as SocketCAN interfaces (Linux);
// its help and its options. The bridge itself is in bridge/.
#include "bridge/bridge.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

const char kHelp[] =
    "usage: kelpo bridge [-d DEVICE] [-q] [--reconnect] PORT=INTERFACE\n"
    "                    [PORT=INTERFACE]\n"
    "\n"
    "Attaches ports of one logger to SocketCAN interfaces (Linux only), so that\n"
    "candump, cansend, Wireshark, python-can and every other SocketCAN program see\n"
    "them: each frame the logger receives on the port is sent on the interface, and\n"
    "each frame another program sends on the interface is queued for the logger to\n"
    "send on the port. Make a virtual interface for each port first:\n"
    "  modprobe vcan\n"
    "  ip link add dev vcan0 type vcan && ip link set up vcan0\n"
    "On a terminal two status lines per port show frames per second each way and\n"
    "the frames not carried so far. Ctrl-C or SIGTERM ends the bridge (exit status\n"
    "0): it still queues the frames it holds, gives the transmit buffers 100 ms to\n"
    "empty and writes the frames the logger has received to the interfaces for up\n"
    "to 100 ms. Its summary gives for each way the frames carried (written on the\n"
    "interface, queued for the port) and those not carried, and why: the logger's\n"
    "receive buffer was full, the interface refused them, the port's transmit\n"
    "buffer stayed full for a second, CAN FD frames (which a logger cannot send;\n"
    "the first one is warned of), or frames left in the receive buffer or unread\n"
    "at the end, frames sent on the interface while the logger was gone, and\n"
    "frames queued but lost on the way to the logger. Frames still queued when the\n"
    "logger is closed are not counted. A logger that goes away (unplugged, reset,\n"
    "powered off) is said at once and ends the bridge with exit status 4, unless\n"
    "--reconnect is given; a gap while it waited, or frames lost on the way to the\n"
    "logger, make the status 3.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "  -q, --quiet           no start line and no status line\n"
    "  --reconnect           when the logger goes away, wait for it to come back\n"
    "                        (the same serial number; rescanning every second) and\n"
    "                        carry on\n"
    "\n"
    "examples:\n"
    "  kelpo bridge 1=vcan0 2=vcan1\n"
    "  kelpo bridge -d 12345678 --reconnect 2=vcan0\n"
    "  kelpo --sim bridge 1=vcan0 2=vcan1      (the simulated ports share one bus)\n";

int RunBridge(Session &session, ArgReader &args) {
    if (const char *why = BridgeUnavailable()) throw ToolFailure(why);
    BridgeOptions options;
    while (args.More()) {
        if (args.Value("-d", "--device", options.device)) continue;
        if (args.Flag("-q", "--quiet")) {
            options.quiet = true;
        } else if (args.Flag(nullptr, "--reconnect")) {
            options.reconnect = true;
        } else {
            options.words.push_back(args.Positional());
        }
    }
    return RunBridgeSession(session, args, options);
}

}  // namespace

extern const Command kBridgeCommand = {"bridge", "attach ports to SocketCAN interfaces (Linux)", kHelp, RunBridge};

}  // namespace kelpo
