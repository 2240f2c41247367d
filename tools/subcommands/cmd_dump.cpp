// cmd_dump.cpp - "kelpo dump": received frames as they arrive, in a human view, in
// candump's log format or as pcapng, with a status line on a terminal and counts of
// frames and lost frames per port at the end. Standard output carries only frames.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/capture_choice.h"
#include "base/frame_fetch.h"
#include "base/merged_capture.h"
#include "base/output.h"
#include "base/remote_bus.h"
#include "base/synced_stamps.h"
#include "formats/frame_filter.h"
#include "formats/local_time.h"
#include "formats/pcapng_writer.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

struct LostCounts {
    bool known = true;
    uint32_t perPort[3] = {};
};

// What the summary tells about one logger.
struct Tally {
    uint16_t slot = 0;
    std::string name;                    // "logger 0000000A"
    std::unique_ptr<SyncedClock> clock;  // --stamps synced with one logger
    uint64_t counts[3] = {};
    uint64_t filteredOut = 0, unsynced = 0;
    LostCounts lost;
    std::string clockText;
};

class StatusLine {
public:
    explicit StatusLine(bool shown) : shown_(shown), last_(Clock::now()) {}

    bool Shown() const { return shown_; }
    Clock::time_point Due() const { return last_ + kEvery; }

    void Update(const uint64_t counts[3], const LostCounts &lost) {
        if (!shown_) return;
        Clock::time_point now = Clock::now();
        if (now < Due()) return;
        double seconds = std::chrono::duration<double>(now - last_).count();
        std::string text = "\r";
        for (int port = 1; port <= 2; ++port) {
            char part[96];
            std::snprintf(part, sizeof part, "port %d: %7.1f frames/s", port,
                          static_cast<double>(counts[port] - previous_[port]) / seconds);
            text += part;
            if (lost.known) text += ", " + std::to_string(lost.perPort[port]) + " lost";
            text += "  ";
        }
        text += std::to_string(counts[1] + counts[2]) + " frames";
        // Never as wide as the terminal, whose last column would wrap the line.
        if (text.size() > 1 + kWidest) text.resize(1 + kWidest);
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        width_ = std::max(width_, text.size() - 1);  // the \r takes no column
        for (int i = 1; i < 3; ++i) previous_[i] = counts[i];
        last_ = now;
    }

    void Clear() {
        if (width_ != 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        width_ = 0;
    }

private:
    static constexpr auto kEvery = std::chrono::milliseconds(500);
    static constexpr size_t kWidest = 79;  // columns
    bool shown_;
    size_t width_ = 0;
    Clock::time_point last_;
    uint64_t previous_[3] = {};
};

TimeMode ParseTimeMode(const ArgReader &args, const std::string &text) {
    if (text == "a") return TimeMode::Absolute;
    if (text == "A") return TimeMode::AbsoluteDate;
    if (text == "d") return TimeMode::Delta;
    if (text == "z") return TimeMode::Zero;
    args.Fail("bad time-stamp mode '" + text + "' (a, A, d or z)");
}

std::string CandumpLogName() {
    std::tm local = LocalTime(std::time(nullptr));
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}

std::string Frames(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

const char kDumpHelp[] =
    "usage: kelpo dump [-d DEVICE]... [-p PORT] [-n COUNT] [--duration SECONDS]\n"
    "                  [-f FILTER]... [-t a|A|d|z] [-x] [-a] [-c] [-L]\n"
    "                  [-o FILE | -l] [-w FILE.pcapng] [-F FORMAT]\n"
    "                  [--rotate SIZE] [--rotate-every DURATION] [--keep N] [--gzip]\n"
    "                  [--stamps host|device|synced] [--subsecond-hz N]\n"
    "                  [--remote HOST[:PORT] -d BUS]\n"
    "\n"
    "Shows the frames the logger receives, from both ports unless -p names one: the\n"
    "logger's time stamp (date, time, fraction of a second), port, identifier, data\n"
    "length code and data. Runs until COUNT frames, SECONDS or Ctrl-C. Standard\n"
    "output carries only frames; on a terminal a status line on standard error\n"
    "shows frames per second and lost frames per port, and at the end standard\n"
    "error gets the count of frames and of lost frames per port. Frames lost\n"
    "because the logger's receive buffer was full make the exit status 3. A write\n"
    "that fails ends the dump (exit status 1); a file then ends on a whole frame.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help);\n"
    "                        several -d merge their loggers' frames in the order of\n"
    "                        their stamps (host or synced) into one capture, each\n"
    "                        port an interface named by serial number and port\n"
    "                        (0000000A-can1) and the serial number in the human view\n"
    "  -p, --port PORT       only port 1 or 2\n"
    "  -n, --count COUNT     stop after COUNT frames\n"
    "  --duration SECONDS    stop after SECONDS (fractions allowed)\n"
    "  -f, --filter FILTER   candump's filters, several allowed (any may match):\n"
    "                        ID:MASK   identifier & MASK == ID & MASK (hexadecimal)\n"
    "                        ID~MASK   the inverse\n"
    "                        an ID above 7FF (or of eight digits) is extended;\n"
    "                        the mask bits 80000000 and 40000000 also compare the\n"
    "                        extended and remote flags (123:C00007FF: standard\n"
    "                        data frames 123);\n"
    "                        j: every filter must match\n"
    "  -t MODE               candump's time stamp in the human view, from the clock\n"
    "                        --stamps chooses: a absolute (seconds since 1970), A\n"
    "                        absolute with date, d delta to the frame before, z since\n"
    "                        the first frame\n"
    "  -x, --aux             always show the aux byte (else only when not 0)\n"
    "  -a, --ascii           the data bytes also as ASCII\n"
    "  -c, --color           one colour a port\n"
    "  -e                    error frames: the logger forwards none, so none are\n"
    "                        shown\n"
    "  -L, --log             candump's log format, one line a frame:\n"
    "                        (1735000000.123456) can1 123#DEADBEEF\n"
    "  -o, --output FILE     write FILE (- : standard output) in the format of its\n"
    "                        suffix: .log candump log, .asc Vector ASC, .blf Vector\n"
    "                        BLF, .trc PEAK TRC 2.1, .pcapng; .gz after it\n"
    "                        compresses the file when closed; another suffix: the\n"
    "                        candump log. Ports are channels 1 and 2 (can1, can2).\n"
    "                        Standard output then stays quiet unless -L is given\n"
    "  -F, --format FORMAT   log, asc, blf, trc or pcapng for -o, whatever the suffix\n"
    "                        says (-F asc -o - : ASC on standard output)\n"
    "  -l                    log to candump-YYYY-MM-DD_HHMMSS.log, as with -o\n"
    "  -w, --pcapng FILE     write pcapng for Wireshark (SocketCAN link type, one\n"
    "                        interface a port: can1, can2; - : standard output)\n"
    "  --rotate SIZE         a new file each SIZE (100M: 100 MiB, 1G: GiB, 512K)\n"
    "  --rotate-every DURATION  a new file on each boundary of the clock (1h on the\n"
    "                        hour, 15m, 30s, 1d at midnight); with --rotate, either\n"
    "                        switches. Files are named by start time (UTC) and\n"
    "                        number, keeping the suffix:\n"
    "                        capture-20270103T094100Z-000001.blf; the file being\n"
    "                        written ends in .part until it is closed whole\n"
    "  --keep N              delete the oldest closed files beyond N (those of\n"
    "                        earlier runs of the same name too)\n"
    "  --gzip                compress each closed file (.gz added)\n"
    "  --stamps MODE         the clock of -L, -o, -l, -w and -t: host (the default,\n"
    "                        as candump) the host's clock when the frame was fetched;\n"
    "                        device the logger's time stamp, its clock read as local\n"
    "                        time and its sub-second count, as seconds since 1970;\n"
    "                        synced the logger's stamp mapped onto the host's clock\n"
    "                        (its offset and drift fitted as frames come): the\n"
    "                        logger's steadiness on the host's time line. For the\n"
    "                        first two seconds, until the fit has seen enough, the\n"
    "                        host's time (marked [not synced] in the human view)\n"
    "  -H                    the same as --stamps device\n"
    "  --subsecond-hz N      counts a second of the logger's sub-second field\n"
    "                        (default 1000000: microseconds)\n"
    "  --remote HOST[:PORT]  the frames of bus BUS (-d) of a socketcand server, as\n"
    "                        kelpo serve (port 29536 by default), stamped by it;\n"
    "                        its messages (frames dropped or lost) go to standard\n"
    "                        error\n"
    "Port 1 is can1 in the log, port 2 can2. Short options group: -Ln2 is -L -n 2.\n"
    "Ctrl-C ends the dump (exit status 130).\n"
    "\n"
    "examples:\n"
    "  kelpo dump\n"
    "  kelpo dump -p 2 -n 10 -f 100:700\n"
    "  kelpo dump -ta -f 18FEF100:1FFFFF00 -f 101~7FF\n"
    "  kelpo dump --duration 60 --stamps device -o session.log\n"
    "  kelpo dump -w capture.pcapng\n"
    "  kelpo dump -o bench.blf --rotate 100M --keep 50\n"
    "  kelpo dump -o night.asc --rotate-every 1h --gzip\n"
    "  kelpo dump -d 0 -d 1 --stamps synced -w both.pcapng\n"
    "  kelpo dump --remote 192.168.1.20 -d 12345678-1\n";

int RunDump(Session &session, ArgReader &args) {
    std::string device, value, logName, pcapName, remote;
    std::vector<std::string> devices;
    uint8_t onlyPort = 0;
    uint64_t maxCount = 0;
    double seconds = 0;
    bool logView = false, logFile = false, errorFrames = false;
    FrameFilters filters;
    CaptureFileChoice fileChoice;
    StampChoice stamps;
    ViewChoice view;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) {
            devices.push_back(device);
        } else if (TakeCaptureFileOption(args, fileChoice)) {
            continue;
        } else if (args.Value(nullptr, "--remote", remote)) {
            continue;
        } else if (args.Value("-p", "--port", value)) {
            onlyPort = ParsePort(args, value);
        } else if (args.Value("-n", "--count", value)) {
            maxCount = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Value(nullptr, "--duration", value)) {
            seconds = ParseSeconds(args, value, "duration");
        } else if (args.Value("-t", "--timestamp", value)) {
            view.time = ParseTimeMode(args, value);
        } else if (args.Value("-f", "--filter", value)) {
            std::string why;
            if (!AddFilters(value, filters, why)) args.Fail(why);
        } else if (args.Value(nullptr, "--stamps", value)) {
            if (value != "host" && value != "device" && value != "synced") {
                args.Fail("bad --stamps '" + value + "' (host, device or synced)");
            }
            stamps.device = value == "device";
            stamps.synced = value == "synced";
        } else if (args.Flag("-H", nullptr)) {
            stamps.device = true;
            stamps.synced = false;
        } else if (args.Value(nullptr, "--subsecond-hz", value)) {
            stamps.subsecondHz = ParseNumber(args, value, 0xFFFFFFFF, "sub-second rate");
            if (stamps.subsecondHz == 0) args.Fail("the sub-second rate must be above 0");
        } else if (args.Flag("-L", "--log")) {
            logView = true;
        } else if (args.Flag("-l", nullptr)) {
            logFile = true;
        } else if (args.Flag("-x", "--aux")) {
            view.aux = true;
        } else if (args.Flag("-a", "--ascii")) {
            view.ascii = true;
        } else if (args.Flag("-c", "--color")) {
            view.color = true;
        } else if (args.Flag("-e", "--error-frames")) {
            errorFrames = true;
        } else if (!args.Value("-w", "--pcapng", pcapName) && !args.Value("-o", "--output", logName)) {
            args.Fail("unexpected argument " + args.Positional());
        }
    }
    if (logFile && !logName.empty()) args.Fail("give -o FILE or -l, not both");
    if (logFile) logName = CandumpLogName();
    if (logName == "-" && pcapName == "-") args.Fail("-o - and -w - cannot both use standard output");
    CheckCaptureFiles(args, fileChoice, {logName, pcapName});
    const CaptureFormat logFormat = ChosenFormat(logName, fileChoice);
    if (logName == "-" && logFormat != CaptureFormat::Log) {
        if (logView) args.Fail("-o - with -F takes standard output; -L cannot share it");
    } else if (logName == "-") {  // the log on standard output is -L
        logName.clear();
        logView = true;
    }
    const bool fileOutput = !logName.empty() || !pcapName.empty();
    // Writing a file silences standard output unless -L asks for the log there.
    const bool showFrames = pcapName != "-" && logName != "-" && (!fileOutput || logView);
    if (pcapName == "-" && logView) args.Fail("-w - takes standard output; -L cannot share it");

    // With --remote, -d names one bus of a socketcand server; its frames carry the
    // server's stamps.
    std::unique_ptr<RemoteBus> bus;
    if (!remote.empty()) {
        if (devices.size() != 1) args.Fail("--remote needs one bus as -d BUS (as -d 12345678-1)");
        if (onlyPort != 0) args.Fail("--remote reads one bus: -p does not go with it");
        if (stamps.device || stamps.synced) args.Fail("--remote frames carry the server's stamps: --stamps host only");
        bus = std::make_unique<RemoteBus>(remote, devices[0]);
        onlyPort = bus->Port();
    }
    if (devices.empty()) devices.push_back("");
    const bool several = devices.size() > 1;
    if (several && stamps.device) {
        args.Fail("the loggers' own clocks are no common time line: with several -d, --stamps host or synced");
    }
    std::vector<Tally> tallies;
    std::vector<MergedCapture::Logger> merged;
    for (const std::string &name : devices) {
        if (bus) {
            Tally tally;
            tally.name = bus->Name();
            tallies.push_back(std::move(tally));
            merged.push_back({0, ""});
            break;
        }
        ListedLogger logger;
        const uint16_t slot = session.Open(name, &logger);
        for (const Tally &tally : tallies) {
            if (tally.slot == slot) args.Fail("-d " + name + " names " + LoggerName(logger) + " a second time");
        }
        Tally tally;
        tally.slot = slot;
        tally.name = LoggerName(logger);
        if (stamps.synced && !several) tally.clock = std::make_unique<SyncedClock>(stamps.subsecondHz);
        tallies.push_back(std::move(tally));
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(logger.serialNumber));
        merged.push_back({slot, serial});
    }
    if (errorFrames) std::fputs("dump: the logger forwards no error frames, so there are none to show\n", stderr);
    std::unique_ptr<CaptureFile> log, pcap;
    std::unique_ptr<RecordOutput> shown;
    std::vector<std::string> interfaces;  // channels 1, 2, ...: two a logger
    for (const MergedCapture::Logger &logger : merged) {
        for (uint8_t port = 1; port <= 2; ++port) interfaces.push_back(InterfaceName(several ? logger.name : "", port));
    }
    if (!logName.empty()) log = OpenCaptureFile(logName, logFormat, fileChoice, interfaces);
    if (!pcapName.empty()) pcap = OpenCaptureFile(pcapName, CaptureFormat::Pcapng, fileChoice, interfaces);
    bool lossTold = false;  // what the file's format cannot keep, said once
    if (showFrames) shown = std::make_unique<RecordOutput>("-", false);
    if (log && logFile) std::fprintf(stderr, "dump: logging to %s\n", logName.c_str());

    const std::vector<uint8_t> ports = onlyPort != 0 ? std::vector<uint8_t>{onlyPort} : std::vector<uint8_t>{1, 2};
    KelpoApi &api = session.Api();
    uint64_t counts[3] = {};  // all loggers, for the status line
    uint64_t total = 0;
    LostCounts lost;  // likewise
    int64_t firstUs = 0, previousUs = 0;
    StatusLine status(StandardErrorIsTerminal());
    const Clock::time_point end =
        seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                    : Clock::time_point::max();
    bool done = false;
    // One frame into every output; stampUs is the chosen stamp.
    auto write = [&](size_t source, const Received &received, int64_t stampUs, bool synced) {
        Tally &tally = tallies[source];
        if (!filters.Passes(received.frame)) {
            ++tally.filteredOut;
            return;
        }
        ++tally.counts[received.port];
        ++counts[received.port];
        if (!synced) ++tally.unsynced;
        if (total++ == 0) firstUs = previousUs = stampUs;
        const CapturedFrame captured{stampUs, static_cast<uint32_t>(2 * source + received.port), received.frame};
        if (log) log->Add(captured);
        if (log && received.aux != 0 && !lossTold) {
            lossTold = true;
            std::fprintf(stderr, "dump: %s files do not keep %s\n", CaptureFormatName(log->Format()),
                         log->Loses().c_str());
        }
        if (pcap) pcap->Add(captured);
        if (shown) {
            const int64_t referenceUs = view.time == TimeMode::Delta ? previousUs : firstUs;
            std::string line = logView
                                   ? FormatReceivedLog(received, stampUs)
                                   : FormatReceived(received, bus ? ServerTime(stampUs) : DecodeStamp(api, received),
                                                    view, stamps, stampUs, referenceUs);
            if (!synced && !logView) line += "  [not synced]";
            shown->Add(line + "\n");
        }
        previousUs = stampUs;
        done = maxCount != 0 && total >= maxCount;
    };
    auto flush = [&] {
        for (CaptureFile *file : {log.get(), pcap.get()}) {
            if (file != nullptr) file->Flush();
        }
        if (shown) shown->Flush();
    };
    std::unique_ptr<MergedCapture> capture;
    try {
        if (!several) {
            const uint16_t slot = tallies[0].slot;
            // The server tells of lost frames in error messages (on standard error) instead.
            if (bus) lost.known = false;
            auto fetch = [&](uint8_t port, Received &received) {
                return bus ? bus->Take(received) : FetchFrame(session, slot, port, received);
            };
            while (!done && !Interrupted()) {
                bool any = false;
                for (uint8_t port : ports) {
                    Received received;
                    // A bounded batch per port, so that a busy port does not starve the other.
                    for (int batch = 0; !done && batch < 256 && fetch(port, received); ++batch) {
                        any = true;
                        bool synced = true;
                        const int64_t stampUs = tallies[0].clock ? tallies[0].clock->StampMicroseconds(received, synced)
                                                                 : StampMicroseconds(api, received, stamps);
                        write(0, received, stampUs, synced);
                    }
                }
                if (shown && any) status.Clear();
                flush();
                if (lost.known) {
                    for (uint8_t port : ports)
                        lost.known = lost.known && session.LostCount(slot, port, lost.perPort[port]);
                    tallies[0].lost = lost;
                }
                status.Update(counts, lost);
                if (Clock::now() >= end) done = true;
                if (any || done) continue;
                Clock::time_point until = status.Shown() ? std::min(end, status.Due()) : end;
                if (bus) {
                    bus->Wait(until);
                } else {
                    session.WaitForFrames(slot, onlyPort, until);
                }
            }
        } else {
            capture = std::make_unique<MergedCapture>(session, merged, onlyPort, stamps, end);
            std::vector<MergedFrame> frames;
            bool more = true;
            while (!done && more) {
                frames.clear();
                more = capture->Take(frames, status.Shown() ? status.Due() : Clock::time_point::max());
                for (const MergedFrame &frame : frames) {
                    if (done) break;
                    write(frame.source, frame.received, frame.stampUs, frame.synced);
                }
                if (shown && !frames.empty()) status.Clear();
                flush();
                lost = LostCounts();
                for (size_t i = 0; i < tallies.size(); ++i) {
                    tallies[i].lost.known = capture->Lost(i, tallies[i].lost.perPort);
                    lost.known = lost.known && tallies[i].lost.known;
                    for (uint8_t port : ports) lost.perPort[port] += tallies[i].lost.perPort[port];
                }
                status.Update(counts, lost);
            }
            capture->Stop();
            for (size_t i = 0; i < tallies.size(); ++i) tallies[i].clockText = capture->ClockText(i);
        }
        for (CaptureFile *file : {log.get(), pcap.get()}) {
            if (file != nullptr) file->Close();
        }
        if (shown) shown->Close();
    } catch (const WriteFailure &failure) {
        // The command ends here; the other outputs keep what they were given.
        status.Clear();
        if (capture) capture.reset();
        uint64_t written = 0;
        for (CaptureFile *file : {log.get(), pcap.get()}) {
            if (file == nullptr) continue;
            if (file->Target() == failure.target) {
                written = file->Written();
                continue;
            }
            try {
                file->Close();
            } catch (const ToolFailure &) {
            }
        }
        if (shown && shown->Target() == failure.target) written = shown->Written();
        if (shown && shown->Target() != failure.target) {
            try {
                shown->Close();
            } catch (const WriteFailure &) {
            }
        }
        throw ToolFailure(std::string("dump: ") + failure.what() + "; " + std::to_string(written) + " of " +
                          Frames(total) + " written" + (failure.target != "standard output" ? ", each whole" : ""));
    } catch (...) {
        status.Clear();
        throw;
    }
    status.Clear();
    uint64_t lostTotal = 0;
    for (Tally &tally : tallies) {
        if (!several && tally.clock) tally.clockText = tally.clock->QualityText();
        std::string summary = several ? "dump: " + tally.name + ":" : "dump:";
        for (uint8_t port : ports) {
            summary += (port == ports.front() ? " port " : ", port ") + std::to_string(port) + ": " +
                       Frames(tally.counts[port]);
            lostTotal += tally.lost.perPort[port];
        }
        if (!filters.Empty()) summary += " (" + std::to_string(tally.filteredOut) + " more did not pass the filters)";
        if (tally.lost.known) {
            summary += "; lost:";
            for (uint8_t port : ports) {
                summary += (port == ports.front() ? " port " : ", port ") + std::to_string(port) + ": " +
                           std::to_string(tally.lost.perPort[port]);
            }
        } else if (!bus) {
            summary += "; this library does not count lost frames";
        }
        std::fprintf(stderr, "%s\n", summary.c_str());
        if (!stamps.synced) continue;
        const std::string who = several ? tally.name + " clock " : "logger clock ";
        std::fprintf(stderr, "dump: %s%s\n", who.c_str(), tally.clockText.c_str());
        if (tally.unsynced != 0) {
            std::fprintf(stderr,
                         "dump: %s%s stamped with the host's time at fetch: the logger's clock was not synced "
                         "yet\n",
                         several ? (tally.name + ": ").c_str() : "", Frames(tally.unsynced).c_str());
        }
    }
    if (capture && capture->LateFrames() != 0) {
        std::fprintf(stderr, "dump: %s came more than %lld ms late and stand after frames stamped later\n",
                     Frames(capture->LateFrames()).c_str(),
                     static_cast<long long>(std::chrono::milliseconds(MergedCapture::kHoldBack).count()));
    }
    if (lostTotal != 0) {
        std::fprintf(stderr,
                     "dump: %s lost: the logger's receive buffer was full (frames arrived faster than they were "
                     "fetched)\n",
                     Frames(lostTotal).c_str());
    }
    if (Interrupted()) return InterruptedStatus();
    return lostTotal != 0 ? kLostFramesStatus : 0;
}

}  // namespace

extern const Command kDumpCommand = {"dump", "show received frames as they arrive", kDumpHelp, RunDump};

}  // namespace kelpo
