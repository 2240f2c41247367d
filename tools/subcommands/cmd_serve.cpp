// cmd_serve.cpp - "kelpo serve": the ports of one or more loggers as socketcand buses,
// so that any number of programs, on this machine or across the network, share them.
#include <atomic>
#include <cstdio>
#include <memory>

#include "base/logger_return.h"
#include "formats/network_address.h"
#include "host/tool_platform.h"
#include "serve/bus_port.h"
#include "serve/server.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

const char kHelp[] =
    "usage: kelpo serve [-d DEVICE]... [--listen ADDR:PORT] [--allow CIDR]...\n"
    "                   [--beacon] [-q] [--stamps host|device|synced]\n"
    "                   [--subsecond-hz N]\n"
    "\n"
    "Serves each port of the loggers as a bus of the socketcand protocol, named by\n"
    "the logger's serial number and the port (12345678-1, 12345678-2), to any number\n"
    "of clients: python-can's socketcand interface, kelpo dump/send/... --remote,\n"
    "and other socketcand tools. Every client of a bus gets every frame the port\n"
    "receives and the frames the bus's other clients send; frames a client sends\n"
    "are queued for the logger, taking turns with the other senders while the\n"
    "logger's transmit buffer is full. A client that reads too slowly loses frames\n"
    "(it is told how many), never holding back the others. Clients can open, send\n"
    "and receive only: the logger's settings are out of their reach. The protocol\n"
    "has no authentication and no encryption: listen beyond this machine only on a\n"
    "network you trust, or reach the server through an SSH tunnel.\n"
    "On a terminal a status line per bus shows its clients, frames a second each way,\n"
    "frames lost by the logger (received/to send) and those dropped per client. A\n"
    "logger that goes away is told to its clients and taken back when it returns.\n"
    "Ctrl-C or SIGTERM ends the server with a summary (exit status 0).\n"
    "\n"
    "  -d, --device DEVICE   a logger to serve (list position or serial number;\n"
    "                        may be given again); default: every listed logger\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:29536, this machine\n"
    "                        only; 0.0.0.0:29536 for every network; port 0: any free)\n"
    "  --allow CIDR          let in only clients of this network (10.0.0.0/8, or one\n"
    "                        address; may be given again); others are refused\n"
    "  --beacon              send the discovery beacon (UDP port 42000) every 2 s\n"
    "  -q, --quiet           no start line, status line or connection lines\n"
    "  --stamps MODE         the frames' time: host, the host's clock when fetched\n"
    "                        (default); device, the logger's own stamp (read as\n"
    "                        local time); synced, the logger's stamp mapped onto\n"
    "                        the host's clock (see kelpo dump --help; the host's\n"
    "                        time until the fit has seen enough)\n"
    "  --subsecond-hz N      counts a second of the logger's sub-second field\n"
    "                        (default 1000000)\n"
    "\n"
    "examples:\n"
    "  kelpo --sim serve\n"
    "  kelpo serve -d 12345678 --listen 0.0.0.0:29536 --allow 192.168.1.0/24\n"
    "  python3 -c 'import can; can.Bus(interface=\"socketcand\", host=\"127.0.0.1\",\n"
    "              port=29536, channel=\"12345678-1\")'\n";

// At the end, how long held frames and the clients' last output (the rest of a message
// partly sent, and the notice) have to go: a slow client still reading gets them.
constexpr auto kDrainTime = std::chrono::seconds(2);

std::atomic<net::Waker *> interruptWaker{nullptr};

void WakeOnInterrupt() {
    if (net::Waker *waker = interruptWaker.load()) waker->Wake();
}

// --stamps: which clock stamps the frames sent to clients.
void ReadStamps(const ArgReader &args, const std::string &value, StampChoice &stamps) {
    if (value != "host" && value != "device" && value != "synced") {
        args.Fail("bad --stamps '" + value + "' (host, device or synced)");
    }
    stamps.device = value == "device";
    stamps.synced = value == "synced";
}

std::string BusName(const ListedLogger &logger, uint8_t port) {
    char name[24];
    std::snprintf(name, sizeof name, "%08X-%u", static_cast<unsigned>(logger.serialNumber), port);
    return name;
}

// The port threads end only with the slot: whatever ends the server closes the slots
// (after the last fetch) and waits for them.
struct BusesRunning {
    Session &session;
    std::vector<std::unique_ptr<serve::BusPort>> &buses;
    ~BusesRunning() { Stop(); }
    void Stop() {
        if (buses.empty()) return;
        for (auto &bus : buses) bus->StopFetching();
        for (auto &bus : buses) {
            if (bus->txFrames > 0) session.NoteQueued(bus->Slot());
        }
        session.CloseAll();
        for (auto &bus : buses) bus->Join();
    }
};

std::string Serial(const ListedLogger &logger) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(logger.serialNumber));
    return text;
}

void ReadServeOptions(ArgReader &args, std::vector<std::string> &devices, serve::ServeOptions &options) {
    std::string value;
    while (args.More()) {
        if (args.Value("-d", "--device", value)) {
            devices.push_back(value);
        } else if (args.Value(nullptr, "--listen", value)) {
            std::string why;
            if (!serve::ParseListen(value, options.listen, why)) args.Fail(why);
        } else if (args.Value(nullptr, "--allow", value)) {
            serve::Network network;
            std::string why;
            if (!serve::ParseNetwork(value, network, why)) args.Fail(why);
            options.allowed.push_back(network);
        } else if (args.Flag(nullptr, "--beacon")) {
            options.beacon = true;
        } else if (args.Flag("-q", "--quiet")) {
            options.quiet = true;
        } else if (args.Value(nullptr, "--stamps", value)) {
            ReadStamps(args, value, options.stamps);
        } else if (args.Value(nullptr, "--subsecond-hz", value)) {
            options.stamps.subsecondHz = ParseNumber(args, value, 0xFFFFFFFF, "sub-second rate");
            if (options.stamps.subsecondHz == 0) args.Fail("the sub-second rate must be above 0");
        } else {
            args.Fail("unexpected argument " + args.Positional());
        }
    }
}

// Opens each logger and makes a bus of each of its ports, the two paired; a logger that
// goes is waited for and reopened (a service takes its loggers back).
void OpenBuses(Session &session, const std::vector<std::string> &devices, net::Waker &waker,
               std::vector<std::unique_ptr<serve::BusPort>> &buses,
               std::vector<std::unique_ptr<LoggerReturn>> &returns) {
    for (const std::string &device : devices) {
        ListedLogger logger;
        const uint16_t slot = session.Open(device, &logger);
        for (uint8_t port = 1; port <= 2; ++port) {
            const std::string name = BusName(logger, port);
            bool twice = false;
            for (auto &bus : buses) twice = twice || bus->Name() == name;
            if (twice) throw UsageError("serve: " + LoggerName(logger) + " is named twice");
            buses.push_back(std::make_unique<serve::BusPort>(session.Api(), slot, port, name, waker));
        }
        buses[buses.size() - 2]->Pair(buses.back().get());
        returns.push_back(std::make_unique<LoggerReturn>());
        LoggerReturn *comeBack = returns.back().get();
        buses[buses.size() - 2]->SetReturn({[&session, comeBack](uint16_t gone, uint16_t &reopened) {
                                                return comeBack->Await(session, gone, reopened,
                                                                       LoggerReturn::Clock::time_point::max());
                                            },
                                            [comeBack] { comeBack->Cancel(); }});
    }
}

int RunServe(Session &session, ArgReader &args) {
    std::vector<std::string> devices;
    serve::ServeOptions options;
    ReadServeOptions(args, devices, options);
    KelpoApi &api = session.Api();
    if (api.WaitCANRxMsg == nullptr || api.WaitCANTxRoom == nullptr) {
        throw ToolFailure(api.path + " lacks KELPO_WaitCANRxMsg or KELPO_WaitCANTxRoom, which the server needs: " +
                          "load a newer build of the library");
    }
    if (devices.empty()) {
        const std::vector<ListedLogger> &listed = session.Loggers();
        if (listed.empty()) throw NoLoggerFound();
        for (const ListedLogger &logger : listed) devices.push_back(Serial(logger));
    }
    // Made once and never destroyed: a late Ctrl-C may still wake it.
    static net::Waker *const waker = new net::Waker();
    waker->Clear();
    std::vector<std::unique_ptr<LoggerReturn>> returns;  // outlive the buses' threads
    std::vector<std::unique_ptr<serve::BusPort>> buses;
    BusesRunning running{session, buses};
    OpenBuses(session, devices, *waker, buses, returns);
    std::vector<serve::BusPort *> ports;
    for (auto &bus : buses) ports.push_back(bus.get());
    options.statusLines = !options.quiet && StandardErrorIsTerminal();
    serve::Server server(api, options, ports, *waker);
    const net::Endpoint address = server.Listen();
    if (!options.quiet) {
        std::fprintf(stderr, "serve: %s on %s%s (Ctrl-C ends it)\n", server.BusNames().c_str(),
                     net::FormatEndpoint(address).c_str(), options.beacon ? ", with the beacon" : "");
        std::fflush(stderr);
    }
    for (auto &bus : buses) bus->Start();
    interruptWaker.store(waker);
    SetInterruptWake(WakeOnInterrupt);
    server.Run();
    server.Shutdown(kDrainTime);
    SetInterruptWake(nullptr);
    interruptWaker.store(nullptr);
    running.Stop();
    for (const std::string &line : server.Summary()) std::fprintf(stderr, "%s\n", line.c_str());
    ForgetInterrupt();  // a signal ends the server as it should: exit status 0
    return 0;
}

}  // namespace

extern const Command kServeCommand = {"serve", "share loggers with many programs (socketcand protocol)", kHelp,
                                      RunServe};

}  // namespace kelpo
