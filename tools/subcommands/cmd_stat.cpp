// cmd_stat.cpp - "kelpo stat": per port the frames a second and the bus load at a given
// bit rate, and a table per identifier (count, rate, last data) like cansniffer's,
// redrawn in place each second on a terminal, printed once at the end otherwise.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/frame_fetch.h"
#include "base/output.h"
#include "base/remote_bus.h"
#include "base/synced_stamps.h"
#include "formats/bus_load.h"
#include "formats/frame_filter.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

struct IdentifierRow {
    uint64_t count = 0;
    Frame last;
};

struct PortTotals {
    uint64_t frames = 0;
    uint64_t bits = 0;
};

std::string Report(const PortTotals totals[3], const std::map<std::pair<uint8_t, uint32_t>, IdentifierRow> &rows,
                   double seconds, uint32_t bitrate) {
    std::string text;
    char line[160];
    const double span = seconds > 0 ? seconds : 1;
    // Within 80 columns: the time and bit rate once, then a line per port.
    std::snprintf(line, sizeof line, "%.1f s, bus load at %u bit/s\n", seconds, bitrate);
    text += line;
    for (int port = 1; port <= 2; ++port) {
        std::snprintf(line, sizeof line, "port %d: %8.1f frames/s  bus load %6.2f %%  (%llu frames)\n", port,
                      static_cast<double>(totals[port].frames) / span,
                      100.0 * static_cast<double>(totals[port].bits) / (static_cast<double>(bitrate) * span),
                      static_cast<unsigned long long>(totals[port].frames));
        text += line;
    }
    std::snprintf(line, sizeof line, "\n%-4s  %-8s  %10s  %9s  %s\n", "port", "id", "count", "frames/s", "last data");
    text += line;
    for (const auto &[key, row] : rows) {
        char id[16];
        std::snprintf(id, sizeof id, row.last.extended ? "%08X" : "%03X", static_cast<unsigned>(row.last.identifier));
        std::snprintf(line, sizeof line, "%-4u  %-8s  %10llu  %9.1f  [%u]  ", key.first, id,
                      static_cast<unsigned long long>(row.count), static_cast<double>(row.count) / span,
                      row.last.length);
        text += line + FormatDataBytes(row.last) + "\n";
    }
    return text;
}

// Text broken after its commas into lines within 80 columns, the lines after the first
// indented.
std::string WrapAtCommas(const std::string &text) {
    constexpr size_t kWidth = 80;
    const std::string indent = "  ";
    std::string result, line;
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(", ", from);
        const size_t to = comma == std::string::npos ? text.size() : comma + 1;
        const std::string piece = text.substr(from, to - from);
        if (!line.empty() && line.size() + 1 + piece.size() > kWidth) {
            result += line + "\n";
            line = indent + piece;
        } else {
            line += (line.empty() ? "" : " ") + piece;
        }
        from = comma == std::string::npos ? text.size() : comma + 2;
    }
    return result + line + "\n";
}

const char kStatHelp[] =
    "usage: kelpo stat [-d DEVICE] [-t SECONDS] [-f FILTER]... [--stamps synced]\n"
    "                  [--subsecond-hz N] [--remote HOST[:PORT] -d BUS] --bitrate N\n"
    "\n"
    "Counts the frames of both ports: per port the frames a second and the bus load\n"
    "in percent at the bus's bit rate N (each frame's bits with the worst case of bit\n"
    "stuffing, as canbusload counts them), and per identifier the count, the rate and\n"
    "the last data, like cansniffer. On a terminal the table is redrawn each second;\n"
    "otherwise it is printed once at the end.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "  -t, --time SECONDS    stop after SECONDS (default: until Ctrl-C)\n"
    "  -b, --bitrate N       the bus's bit rate in bit/s\n"
    "  -f, --filter FILTER   count only these frames (see kelpo dump --help)\n"
    "  --stamps synced       also fit the logger's clock to the host's (as kelpo dump\n"
    "                        --stamps synced does) and report the fit: offset, how\n"
    "                        fast or slow the logger's clock runs, residual, span\n"
    "  --subsecond-hz N      counts a second of the logger's sub-second field\n"
    "                        (default 1000000: microseconds)\n"
    "  --remote HOST[:PORT]  count the frames of bus BUS (-d) of a socketcand server,\n"
    "                        as kelpo serve (port 29536 by default)\n"
    "\n"
    "example:\n"
    "  kelpo stat --bitrate 500000 -t 10\n";

int RunStat(Session &session, ArgReader &args) {
    std::string device, value, remote;
    double seconds = 0;
    uint32_t bitrate = 0;
    FrameFilters filters;
    StampChoice stamps;
    while (args.More()) {
        if (args.Value("-d", "--device", device) || args.Value(nullptr, "--remote", remote)) continue;
        if (args.Value("-t", "--time", value)) {
            seconds = ParseSeconds(args, value, "time");
        } else if (args.Value("-b", "--bitrate", value)) {
            bitrate = ParseNumber(args, value, 1000000, "bit rate");
        } else if (args.Value("-f", "--filter", value)) {
            std::string why;
            if (!AddFilters(value, filters, why)) args.Fail(why);
        } else if (args.Value(nullptr, "--stamps", value)) {
            if (value != "host" && value != "synced") args.Fail("bad --stamps '" + value + "' (host or synced)");
            stamps.synced = value == "synced";
        } else if (args.Value(nullptr, "--subsecond-hz", value)) {
            stamps.subsecondHz = ParseNumber(args, value, 0xFFFFFFFF, "sub-second rate");
            if (stamps.subsecondHz == 0) args.Fail("the sub-second rate must be above 0");
        } else {
            args.Fail("unexpected argument " + args.Positional());
        }
    }
    if (bitrate == 0) args.Fail("needs the bus's bit rate, as in: stat --bitrate 500000");

    std::unique_ptr<RemoteBus> bus;
    uint16_t slot = 0;
    if (!remote.empty()) {
        if (device.empty()) args.Fail("--remote needs the bus as -d BUS (as -d 12345678-1)");
        if (stamps.synced) args.Fail("--remote frames carry the server's stamps: --stamps synced does not go with it");
        bus = std::make_unique<RemoteBus>(remote, device);
    } else {
        slot = session.Open(device);
    }
    auto fetch = [&](uint8_t port, Received &received) {
        if (!bus) return FetchFrame(session, slot, port, received);
        return port == bus->Port() && bus->Take(received);
    };
    const bool live = StandardOutputTakesEscapes();
    PortTotals totals[3];
    std::map<std::pair<uint8_t, uint32_t>, IdentifierRow> rows;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        seconds > 0 ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                    : Clock::time_point::max();
    Clock::time_point redraw = start + std::chrono::seconds(1);
    SyncedClock syncedClock(stamps.subsecondHz);
    auto report = [&](double elapsed) {
        std::string text = Report(totals, rows, elapsed, bitrate);
        if (stamps.synced) text += "\n" + WrapAtCommas("logger clock " + syncedClock.QualityText());
        return text;
    };
    while (!Interrupted()) {
        bool any = false;
        for (uint8_t port = 1; port <= 2; ++port) {
            Received received;
            for (int batch = 0; batch < 256 && fetch(port, received); ++batch) {
                any = true;
                bool synced;
                if (stamps.synced) syncedClock.StampMicroseconds(received, synced);
                if (!filters.Passes(received.frame)) continue;
                ++totals[port].frames;
                totals[port].bits += FrameBits(received.frame);
                IdentifierRow &row = rows[{port, FlaggedIdentifier(received.frame)}];
                ++row.count;
                row.last = received.frame;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        if (live && now >= redraw) {
            std::string text = report(std::chrono::duration<double>(now - start).count());
            PrintText(("\033[H\033[J" + text).c_str());  // home, clear, draw
            FlushStandardOutput();
            redraw = now + std::chrono::seconds(1);
        }
        if (any) continue;
        if (bus) {
            bus->Wait(live ? std::min(end, redraw) : end);
        } else {
            session.WaitForFrames(slot, 0, live ? std::min(end, redraw) : end);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (live) PrintText("\033[H\033[J");
    PrintText(report(elapsed).c_str());
    return Interrupted() ? InterruptedStatus() : 0;
}

}  // namespace

extern const Command kStatCommand = {"stat", "frames a second, bus load and a table per identifier", kStatHelp,
                                     RunStat};

}  // namespace kelpo
