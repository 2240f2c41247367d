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
#include "base/frame_transfer.h"
#include "base/logger_return.h"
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
    "                  [--subsecond-hz N] [--reconnect] [--remote HOST[:PORT] -d BUS]\n"
    "                  --bitrate N\n"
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
    "  --reconnect           when the logger goes away, wait for it to come back and\n"
    "                        go on counting (the gap is reported; exit status 3);\n"
    "                        without it a gone logger ends stat (exit status 4)\n"
    "  --remote HOST[:PORT]  count the frames of bus BUS (-d) of a socketcand server,\n"
    "                        as kelpo serve (port 29536 by default)\n"
    "\n"
    "example:\n"
    "  kelpo stat --bitrate 500000 -t 10\n";

struct StatOptions {
    std::string device, remote;
    double seconds = 0;
    uint32_t bitrate = 0;
    FrameFilters filters;
    StampChoice stamps;
    bool reconnect = false;
};

StatOptions ReadStatArguments(ArgReader &args) {
    StatOptions options;
    std::string value;
    while (args.More()) {
        if (args.Value("-d", "--device", options.device) || args.Value(nullptr, "--remote", options.remote)) continue;
        if (args.Value("-t", "--time", value)) {
            options.seconds = ParseSeconds(args, value, "time");
        } else if (args.Value("-b", "--bitrate", value)) {
            options.bitrate = ParseNumber(args, value, 1000000, "bit rate");
        } else if (args.Value("-f", "--filter", value)) {
            std::string why;
            if (!AddFilters(value, options.filters, why)) args.Fail(why);
        } else if (args.Value(nullptr, "--stamps", value)) {
            if (value != "host" && value != "synced") args.Fail("bad --stamps '" + value + "' (host or synced)");
            options.stamps.synced = value == "synced";
        } else if (args.Value(nullptr, "--subsecond-hz", value)) {
            options.stamps.subsecondHz = ParseNumber(args, value, 0xFFFFFFFF, "sub-second rate");
            if (options.stamps.subsecondHz == 0) args.Fail("the sub-second rate must be above 0");
        } else if (args.Flag(nullptr, "--reconnect")) {
            options.reconnect = true;
        } else {
            args.Fail("unexpected argument " + args.Positional());
        }
    }
    if (options.bitrate == 0) args.Fail("needs the bus's bit rate, as in: stat --bitrate 500000");
    if (!options.remote.empty()) {
        if (options.device.empty()) args.Fail("--remote needs the bus as -d BUS (as -d 12345678-1)");
        if (options.stamps.synced) {
            args.Fail("--remote frames carry the server's stamps: --stamps synced does not go with it");
        }
        if (options.reconnect) args.Fail("--reconnect waits for a logger of this machine: not with --remote");
    }
    return options;
}

// One run of kelpo stat: the counts, the table and its redraws.
class Stat {
public:
    Stat(Session &session, const StatOptions &options)
        : session_(session), options_(options), syncedClock_(options.stamps.subsecondHz) {}

    void Open();
    int Run();

private:
    bool Fetch(uint8_t port, Received &received);
    // Takes in what waits on both ports, a bounded batch each; true when there was any.
    bool CountWaiting();
    std::string ReportText(double elapsed);
    // The logger has gone: says so and, with --reconnect, waits for it until the end
    // (true once it is back).
    bool LoggerWent(Clock::time_point end);

    Session &session_;
    const StatOptions &options_;
    std::unique_ptr<RemoteBus> bus_;
    uint16_t slot_ = 0;
    PortTotals totals_[3];
    std::map<std::pair<uint8_t, uint32_t>, IdentifierRow> rows_;
    SyncedClock syncedClock_;
    ListedLogger logger_;
    uint64_t fetched_ = 0;
    std::vector<Gap> gaps_;
    bool endedByGone_ = false;
    LoggerReturn return_;
};

void Stat::Open() {
    if (!options_.remote.empty()) {
        bus_ = std::make_unique<RemoteBus>(options_.remote, options_.device);
    } else {
        slot_ = session_.Open(options_.device, &logger_);
    }
}

bool Stat::Fetch(uint8_t port, Received &received) {
    if (!bus_) return FetchFrame(session_, slot_, port, received);
    return port == bus_->Port() && bus_->Take(received);
}

bool Stat::CountWaiting() {
    bool any = false;
    for (uint8_t port = 1; port <= 2; ++port) {
        Received received;
        for (int batch = 0; batch < 256 && Fetch(port, received); ++batch) {
            any = true;
            ++fetched_;
            bool synced;
            if (options_.stamps.synced) syncedClock_.StampMicroseconds(received, synced);
            if (!options_.filters.Passes(received.frame)) continue;
            ++totals_[port].frames;
            totals_[port].bits += FrameBits(received.frame);
            IdentifierRow &row = rows_[{port, FlaggedIdentifier(received.frame)}];
            ++row.count;
            row.last = received.frame;
        }
    }
    return any;
}

std::string Stat::ReportText(double elapsed) {
    std::string text = Report(totals_, rows_, elapsed, options_.bitrate);
    if (options_.stamps.synced) text += "\n" + WrapAtCommas("logger clock " + syncedClock_.QualityText());
    if (!gaps_.empty()) {
        double seconds = 0;
        for (const Gap &gap : gaps_) seconds += gap.Seconds();
        char line[96];
        std::snprintf(line, sizeof line, "\n%zu gap%s while the logger was away, %.3f s in all\n", gaps_.size(),
                      gaps_.size() == 1 ? "" : "s", seconds);
        text += line;
        // The latest few, so that the table stays on the screen.
        for (size_t i = gaps_.size() > 5 ? gaps_.size() - 5 : 0; i < gaps_.size(); ++i) {
            text += "  " + GapText(gaps_[i]) + "\n";
        }
    }
    return text;
}

bool Stat::LoggerWent(Clock::time_point end) {
    const int64_t goneUs = HostMicroseconds();
    std::fprintf(stderr, "stat: %s%s\n", GoneLine(LoggerName(logger_), goneUs, fetched_, "fetched").c_str(),
                 options_.reconnect ? "; waiting for it to come back" : "");
    if (!options_.reconnect) {
        endedByGone_ = true;
        return false;
    }
    uint16_t fresh = 0;
    const bool back = return_.Await(session_, slot_, fresh, end);
    gaps_.push_back({goneUs, HostMicroseconds()});
    if (!back) return false;
    std::fprintf(stderr, "stat: %s back at %s\n", LoggerName(logger_).c_str(), TimeOfDay(gaps_.back().toUs).c_str());
    slot_ = fresh;
    return true;
}

int Stat::Run() {
    const bool live = StandardOutputTakesEscapes();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        options_.seconds > 0
            ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds))
            : Clock::time_point::max();
    Clock::time_point redraw = start + std::chrono::seconds(1);
    while (!Interrupted()) {
        const bool any = CountWaiting();
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        if (live && now >= redraw) {
            std::string text = ReportText(std::chrono::duration<double>(now - start).count());
            PrintText(("\033[H\033[J" + text).c_str());  // home, clear, draw
            FlushStandardOutput();
            redraw = now + std::chrono::seconds(1);
        }
        if (any) continue;
        if (bus_) {
            bus_->Wait(live ? std::min(end, redraw) : end);
        } else if (session_.WaitForFrames(slot_, 0, live ? std::min(end, redraw) : end) == Session::Waited::Gone) {
            if (!LoggerWent(end)) break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (live) PrintText("\033[H\033[J");
    PrintText(ReportText(elapsed).c_str());
    if (Interrupted()) return InterruptedStatus();
    if (endedByGone_) return kStatusLoggerGone;
    return gaps_.empty() ? kStatusDone : kStatusIncomplete;
}

int RunStat(Session &session, ArgReader &args) {
    const StatOptions options = ReadStatArguments(args);
    Stat stat(session, options);
    stat.Open();
    return stat.Run();
}

}  // namespace

extern const Command kStatCommand = {"stat", "frames a second, bus load and a table per identifier", kStatHelp,
                                     RunStat};

}  // namespace kelpo
