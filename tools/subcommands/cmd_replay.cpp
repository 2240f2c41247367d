// cmd_replay.cpp - "kelpo replay": a capture (candump log, ASC, BLF, TRC, each also
// gzipped) played back on a logger's ports as it is read, with its timing (gaps capped
// on request) or as fast as the link takes the frames; frames a logger cannot send
// are skipped and counted.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/capture_source.h"
#include "base/remote_bus.h"
#include "base/replay_progress.h"
#include "base/send_outcome.h"
#include "formats/frame_text.h"
#include "formats/replay_timing.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

// Interfaces to ports. With --map only the interfaces named there are replayed.
// Without, can1 and can2 (the names kelpo dump writes) go to ports 1 and 2, and
// other names take the free ports in the order they first appear.
class InterfaceMap {
public:
    InterfaceMap(const ArgReader &args, const std::vector<std::string> &mapTexts) : fixed_(!mapTexts.empty()) {
        for (const std::string &text : mapTexts) {
            size_t equals = text.find('=');
            if (equals == std::string::npos || equals == 0) {
                args.Fail("bad map '" + text + "' (INTERFACE=PORT, as can0=1)");
            }
            Add(text.substr(0, equals), ParsePort(args, text.substr(equals + 1)));
        }
    }

    // Learns the interface names of a whole file first (up to a line that stops the
    // replay), so that can1 and can2 keep their ports wherever they first appear; and
    // the file's first and last stamps when span asks for them (for the progress line).
    void Learn(CaptureInput &file, bool span, int64_t &firstUs, int64_t &lastUs) {
        if (fixed_ && !span) return;
        std::vector<std::string> others;
        bool first = true;
        for (CaptureEntry entry;;) {
            try {
                if (!file.Next(entry)) break;
            } catch (const ToolFailure &) {
                break;  // the replay meets it again and says where
            }
            if (first) firstUs = entry.stampUs;
            first = false;
            lastUs = entry.stampUs;
            if (fixed_) continue;
            if (Known(entry.interface) || std::find(others.begin(), others.end(), entry.interface) != others.end()) {
                continue;
            }
            if (entry.interface == "can1" || entry.interface == "can2") {
                Add(entry.interface, static_cast<uint8_t>(entry.interface[3] - '0'));
            } else if (others.size() < 3) {
                others.push_back(entry.interface);
            }
        }
        for (const std::string &name : others) PortOf(name);
        file.Rewind();
    }

    // 0: not replayed.
    uint8_t PortOf(const std::string &name) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return ports_[i];
        }
        if (fixed_) return 0;
        uint8_t port = name == "can1" ? 1 : name == "can2" ? 2 : 0;
        if (port == 0 || Taken(port)) port = !Taken(1) ? 1 : !Taken(2) ? 2 : 0;
        if (port == 0) {
            throw UsageError("replay: the log has more interfaces than the logger has ports; choose with --map " +
                             name + "=PORT");
        }
        Add(name, port);
        return port;
    }

private:
    void Add(const std::string &name, uint8_t port) {
        names_.push_back(name);
        ports_.push_back(port);
    }
    bool Known(const std::string &name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }
    bool Taken(uint8_t port) const { return std::find(ports_.begin(), ports_.end(), port) != ports_.end(); }

    bool fixed_;
    std::vector<std::string> names_;
    std::vector<uint8_t> ports_;
};

std::string Frames(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

const char kReplayHelp[] =
    "usage: kelpo replay [-d DEVICE] [-x] [-g MS] [-l N|i] [-s] [-v] [-q] [-F FORMAT]\n"
    "                    [-m INTERFACE=PORT]... [--remote HOST[:PORT] -d BUS] FILE\n"
    "\n"
    "Sends the frames of a capture as it reads them, with its own timing: a candump\n"
    "log (as kelpo dump -L writes it; - reads standard input), Vector ASC (.asc) or\n"
    "BLF (.blf), PEAK TRC (.trc), each also gzipped (.gz); the suffix chooses, as\n"
    "python-can does, else -F. Interfaces can1 and can2 (channels 1 and 2 of ASC,\n"
    "BLF and TRC) go to ports 1 and 2; other interface names take the free ports in\n"
    "the order they first appear. Frames a logger cannot send (CAN FD, error\n"
    "frames, length codes above 8) are skipped and counted; stamps that go\n"
    "backwards send at once. The summary goes to standard error. A file that\n"
    "cannot be read, a line or record not of its format (NUL bytes included; the\n"
    "error gives its line or byte offset) and a file without a frame are errors\n"
    "(exit status 1).\n"
    "Frames the library took but could not write to the logger are counted as\n"
    "lost (exit status 3); a logger that goes away ends the command at once with\n"
    "what was sent before it (exit status 4).\n"
    "\n"
    "  -d, --device DEVICE      list position or serial number (kelpo info --help)\n"
    "  -x, --fast               as fast as the link takes the frames\n"
    "  -g, --max-gap MS         wait at most MS milliseconds between two frames\n"
    "  -l, --loop N             play the log N times (i: until Ctrl-C; not for -)\n"
    "  -s, --skip-leading-gap   start at the first frame sent, not at the log's first\n"
    "                           line (which may be skipped or of an unmapped\n"
    "                           interface)\n"
    "  -v, --verbose            list the lines skipped\n"
    "  -q, --quiet              no progress line (on a terminal, standard error\n"
    "                           shows where in the file, frames sent, how far through\n"
    "                           its time, the rate and frames skipped)\n"
    "  -F, --format FORMAT      log, asc, blf or trc, whatever the suffix says\n"
    "  -m, --map INTERFACE=PORT send INTERFACE's frames on PORT; with --map only the\n"
    "                           interfaces named are replayed\n"
    "  --remote HOST[:PORT]     send on bus BUS (-d) of a socketcand server, as\n"
    "                           kelpo serve (port 29536 by default): the frames of\n"
    "                           every replayed interface; frames it refuses are told\n"
    "\n"
    "examples:\n"
    "  kelpo replay session.log\n"
    "  kelpo replay -x -m vcan0=2 capture.log\n"
    "  kelpo replay bench.blf\n"
    "  zcat trace.asc.gz | kelpo replay -F asc -\n"
    "  kelpo replay -g 1000 -l i night.log\n"
    "  candump -L can0 | kelpo replay -m can0=1 -\n"
    "  kelpo replay --remote 192.168.1.20 -d 12345678-1 session.log\n";

struct ReplayOptions {
    std::string device, remote, fileName;
    bool fast = false, skipLeading = false, verbose = false, formatGiven = false, quiet = false;
    CaptureFormat format = CaptureFormat::Log;
    int64_t capUs = kLongestGapUs;
    uint64_t loops = 1;  // 0: for ever
    std::vector<std::string> mapTexts;
};

ReplayOptions ReadReplayArguments(ArgReader &args) {
    ReplayOptions options;
    std::string value;
    std::vector<std::string> words;
    while (args.More()) {
        if (args.Value("-d", "--device", options.device) || args.Value(nullptr, "--remote", options.remote)) continue;
        if (args.Flag("-q", "--quiet")) {
            options.quiet = true;
        } else if (args.Flag("-x", "--fast")) {
            options.fast = true;
        } else if (args.Flag("-s", "--skip-leading-gap")) {
            options.skipLeading = true;
        } else if (args.Flag("-v", "--verbose")) {
            options.verbose = true;
        } else if (args.Value("-g", "--max-gap", value)) {
            options.capUs = static_cast<int64_t>(ParseNumber(args, value, 0xFFFFFFFF, "gap in milliseconds")) * 1000;
        } else if (args.Value("-l", "--loop", value)) {
            options.loops =
                value == "i" ? 0 : ParseNumber(args, value, 0xFFFFFFFF, "loop count (a number, or i for ever)");
            if (value != "i" && options.loops == 0) args.Fail("the loop count is at least 1 (or i for ever)");
        } else if (args.Value("-F", "--format", value)) {
            if (!ParseCaptureFormat(value, options.format) || options.format == CaptureFormat::Pcapng)
                args.Fail("bad format '" + value + "' (log, asc, blf or trc)");
            options.formatGiven = true;
        } else if (args.Value("-m", "--map", value)) {
            options.mapTexts.push_back(value);
        } else {
            words.push_back(args.Positional());
        }
    }
    if (words.size() != 1) args.Fail("needs one log file (- for standard input)");
    options.fileName = words[0];
    return options;
}

// One replay of a log onto a logger or a server's bus: its timeline, what it sent
// and skipped, and the summary.
class Replay {
public:
    Replay(Session &session, const ReplayOptions &options, CaptureInput &file, InterfaceMap &map, int64_t firstUs,
           int64_t lastUs)
        : session_(session),
          options_(options),
          file_(file),
          map_(map),
          progress_(StandardErrorIsTerminal() && !options.quiet, firstUs, lastUs) {}

    // Opens the logger or connects to the server.
    void Open();
    // Plays the log through once (loop counts from 0); false once stopped.
    bool PlayOnce(uint64_t loop);
    // The summary on standard error; returns the exit status.
    int Finish();

private:
    // Sends one line's frame when it is due; false once stopped.
    bool SendWhenDue(const CaptureEntry &entry, uint8_t port, Clock::time_point due);
    // Counts a frame read; its port, 0 for a frame not to send.
    uint8_t CountLine(const CaptureEntry &entry, uint64_t loop);

    Session &session_;
    const ReplayOptions &options_;
    CaptureInput &file_;
    InterfaceMap &map_;
    std::unique_ptr<RemoteBus> bus_;
    ListedLogger logger_;
    uint16_t slot_ = 0;
    uint64_t perPort_[3] = {};
    uint64_t unsendable_ = 0, unmapped_ = 0, full_ = 0, frameLines_ = 0;
    SendOutcome sent_;  // on a logger of this machine
    ReplayProgress progress_;
    Clock::time_point start_ = Clock::now();
};

void Replay::Open() {
    if (!options_.remote.empty()) {
        bus_ = std::make_unique<RemoteBus>(options_.remote, options_.device);
    } else {
        slot_ = session_.Open(options_.device, &logger_);
    }
    start_ = Clock::now();
}

uint8_t Replay::CountLine(const CaptureEntry &entry, uint64_t loop) {
    ++frameLines_;
    const uint8_t port = entry.sendable ? map_.PortOf(entry.interface) : 0;
    if (!entry.sendable) {
        ++unsendable_;
        if (options_.verbose && loop == 0) {
            progress_.Clear();
            std::fprintf(stderr, "replay: %s: skipped, %s\n", file_.Where().c_str(), entry.why.c_str());
        }
    } else if (port == 0) {
        ++unmapped_;
    }
    return port;
}

bool Replay::SendWhenDue(const CaptureEntry &entry, uint8_t port, Clock::time_point due) {
    if (Interrupted() || (!options_.fast && due > Clock::now() && !PauseUnlessInterrupted(due - Clock::now()))) {
        return false;
    }
    if (bus_) {
        if (!bus_->Send(entry.frame)) return false;
        ++perPort_[port];
        return !bus_->Gone();  // the server drops what follows: said, status 4
    }
    const Queued outcome = QueueFrame(session_, slot_, port, entry.frame);
    if (outcome == Queued::Gone) NoteGone(sent_);
    if (outcome == Queued::Interrupted || outcome == Queued::Gone) return false;
    if (outcome == Queued::AfterFull) ++full_;
    ++perPort_[port];
    ++sent_.queued;
    return true;
}

bool Replay::PlayOnce(uint64_t loop) {
    if (loop != 0) file_.Rewind();
    bool timed = false;  // the timeline starts at the first line (with -s: the first frame sent)
    CaptureEntry previous;
    Clock::time_point due = Clock::now();
    for (CaptureEntry entry; file_.Next(entry);) {
        const uint8_t port = CountLine(entry, loop);
        if (!timed) {
            if (options_.skipLeading && port == 0) continue;
            timed = true;
            previous = entry;
            due = Clock::now();
        }
        due = NextDue(due, GapBetween(previous.stampUs, entry.stampUs, options_.capUs), Clock::now());
        previous = entry;
        if (port != 0 && !SendWhenDue(entry, port, due)) return false;
        progress_.Update(
            {file_.Position(), file_.Size(), perPort_[1] + perPort_[2], unsendable_ + unmapped_, entry.stampUs});
    }
    if (frameLines_ == 0 && !Interrupted() && !sent_.gone) {
        throw ToolFailure("replay: " + options_.fileName + " has no " +
                          (file_.Format() == CaptureFormat::Log ? "candump log line of a frame" : "CAN frame"));
    }
    return true;
}

int Replay::Finish() {
    progress_.Clear();
    RemoteBus::Outcome remote;
    if (bus_) remote = bus_->Finish();
    if (!bus_) {
        FinishSending(session_, slot_, {1, 2}, sent_);
        TellGone("replay", LoggerName(logger_), sent_);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const uint64_t written = perPort_[1] + perPort_[2];
    const uint64_t sent = !bus_ ? sent_.Sent() : written > remote.refused ? written - remote.refused : 0;
    std::string summary = "replay: " + Frames(sent) + " from " + options_.fileName + " to ";
    char rest[96] = "";
    if (bus_) {
        summary += bus_->Name() + " (" + TakenText(written, remote) + ")";
    } else {
        summary += LoggerName(logger_) + " (port 1: " + std::to_string(perPort_[1]) +
                   ", port 2: " + std::to_string(perPort_[2]) + ")";
        std::snprintf(rest, sizeof rest, " in %.2f s; transmit buffer full %llu times", seconds,
                      static_cast<unsigned long long>(full_));
    }
    summary += rest + sent_.LossText();
    if (unsendable_ != 0) {
        summary += "; " + std::to_string(unsendable_) + " lines skipped that a logger cannot send (CAN FD, error " +
                   "frames, length codes above 8" + (options_.verbose ? ")" : "; -v lists them)");
    }
    if (unmapped_ != 0) summary += "; " + Frames(unmapped_) + " of unmapped interfaces skipped";
    std::fprintf(stderr, "%s\n", summary.c_str());
    if (bus_) return RemoteStatus(*bus_, remote);
    if (Interrupted()) return InterruptedStatus();
    return sent_.Status();
}

int RunReplay(Session &session, ArgReader &args) {
    const ReplayOptions options = ReadReplayArguments(args);
    InterfaceMap map(args, options.mapTexts);
    CaptureInput file(options.fileName, options.formatGiven, options.format);
    if (options.loops != 1 && !file.Rewindable()) args.Fail("-l needs a file; standard input can be read only once");
    int64_t firstUs = 0, lastUs = 0;
    const bool progress = StandardErrorIsTerminal() && !options.quiet;
    if (file.Rewindable()) map.Learn(file, progress, firstUs, lastUs);
    if (!options.remote.empty() && options.device.empty()) {
        args.Fail("--remote needs the bus as -d BUS (as -d 12345678-1)");
    }
    Replay replay(session, options, file, map, firstUs, lastUs);
    replay.Open();
    for (uint64_t loop = 0; options.loops == 0 || loop < options.loops; ++loop) {
        if (!replay.PlayOnce(loop)) break;
    }
    return replay.Finish();
}

}  // namespace

extern const Command kReplayCommand = {"replay", "play a capture back", kReplayHelp, RunReplay};

}  // namespace kelpo
