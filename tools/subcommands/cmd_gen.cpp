// cmd_gen.cpp - "kelpo gen": generated frames at a steady pace on one port, with
// cangen's identifier, length and data modes, reporting on standard error the rate
// reached and how often the transmit buffer was full.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "base/remote_bus.h"
#include "base/send_outcome.h"
#include "formats/frame_text.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

// One of cangen's modes: r random, i increment, or a fixed value.
struct Mode {
    enum Kind { Random, Increment, Fixed } kind = Increment;
    uint32_t value = 0;
};

struct Generator {
    Mode id, data;
    Mode length{Mode::Fixed, 8};
    bool extended = false;
    uint8_t fixedData[8] = {};
    uint8_t fixedBytes = 0;
    std::mt19937_64 random{std::random_device{}()};

    // Frame number i: by default identifiers counting up through their range, 8 data
    // bytes holding the number itself, little-endian.
    Frame Make(uint64_t i) {
        Frame frame;
        frame.extended = extended;
        const uint32_t range = extended ? 0x20000000u : 0x800u;
        frame.identifier = id.kind == Mode::Fixed       ? id.value
                           : id.kind == Mode::Increment ? static_cast<uint32_t>(i % range)
                                                        : static_cast<uint32_t>(random() % range);
        frame.length = static_cast<uint8_t>(length.kind == Mode::Fixed       ? length.value
                                            : length.kind == Mode::Increment ? i % 9
                                                                             : random() % 9);
        uint64_t bytes = data.kind == Mode::Increment ? i : random();
        for (int b = 0; b < 8; ++b) {
            frame.data[b] = data.kind == Mode::Fixed ? fixedData[b] : static_cast<uint8_t>(bytes >> (8 * b));
        }
        for (int b = frame.length; b < 8; ++b) frame.data[b] = 0;
        return frame;
    }
};

// r or i; anything else is a fixed value, which the caller reads.
Mode ParseMode(const std::string &text) {
    Mode mode;
    mode.kind = text == "r" ? Mode::Random : text == "i" ? Mode::Increment : Mode::Fixed;
    return mode;
}

const char kGenHelp[] =
    "usage: kelpo gen [-d DEVICE | --remote HOST[:PORT]] PORT|BUS [--rate N | -g MS]\n"
    "                 [--count N] [-e] [-I MODE] [-L MODE] [-D MODE]\n"
    "\n"
    "Sends frames on port 1 or 2 at a steady pace, like cangen: by default\n"
    "identifiers counting up, the frame's number as 8 data bytes. At the end it\n"
    "reports on standard error the rate reached and how many frames found the\n"
    "transmit buffer full and had to wait.\n"
    "Frames the library took but could not write to the logger are counted as\n"
    "lost (exit status 3); a logger that goes away ends the command at once with\n"
    "what was sent before it (exit status 4).\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "  --remote HOST[:PORT]  send on bus BUS of a socketcand server, as kelpo serve\n"
    "                        (port 29536 by default); frames it refuses are told\n"
    "  -r, --rate N          frames a second (default 100; 0: as fast as the link\n"
    "                        takes)\n"
    "  -g, --gap MS          milliseconds from one frame to the next (fractions\n"
    "                        allowed; 0: as fast as the link takes), in place of\n"
    "                        --rate\n"
    "  -n, --count N         stop after N frames (default: until Ctrl-C)\n"
    "  -e, --extended        29-bit identifiers\n"
    "  -I, --id MODE         identifiers: i counting up (default), r random, or a\n"
    "                        fixed identifier in hexadecimal (above 7FF or eight\n"
    "                        digits: extended)\n"
    "  -L, --length MODE     data length codes: a fixed 0 to 8 (default 8),\n"
    "                        i counting 0 to 8, r random\n"
    "  -D, --data MODE       data: i the frame's number (default), r random, or fixed\n"
    "                        bytes in hexadecimal (their count is the length\n"
    "                        unless -L)\n"
    "\n"
    "examples:\n"
    "  kelpo gen 1 --rate 1000 --count 5000\n"
    "  kelpo gen 2 --rate 0 --extended\n"
    "  kelpo gen 1 -g 10 -I 7E0 -L r -D r\n"
    "  kelpo gen --remote 192.168.1.20 12345678-1 --rate 1000\n";

struct GenOptions {
    std::string device, remote, portWord;
    double rate = 100;   // frames a second; 0: as fast as the link takes them
    uint32_t count = 0;  // 0: until Ctrl-C
};

// The frames' data from -D: r, i, or fixed bytes in hexadecimal.
void ReadDataMode(const ArgReader &args, const std::string &value, Generator &gen) {
    gen.data = ParseMode(value);
    if (gen.data.kind != Mode::Fixed) return;
    Frame parsed;
    std::string why;
    if (!ParseFrame("0#" + value, parsed, why) || parsed.remote || parsed.length > 8) {
        args.Fail("bad data mode '" + value + "' (r, i or up to 8 bytes in hexadecimal, as DEADBEEF)");
    }
    std::copy(parsed.data, parsed.data + 8, gen.fixedData);
    gen.fixedBytes = parsed.length;
}

GenOptions ReadGenArguments(ArgReader &args, Generator &gen) {
    GenOptions options;
    std::string value;
    bool rateGiven = false, gapGiven = false, lengthGiven = false;
    std::vector<std::string> words;
    while (args.More()) {
        if (args.Value("-d", "--device", options.device) || args.Value(nullptr, "--remote", options.remote)) continue;
        if (args.Value("-r", "--rate", value)) {
            options.rate = ParseNumber(args, value, 1000000, "rate");
            rateGiven = true;
        } else if (args.Value("-g", "--gap", value)) {
            double gapMs = ParseSeconds(args, value, "gap in milliseconds");
            options.rate = gapMs > 0 ? 1000.0 / gapMs : 0;
            gapGiven = true;
        } else if (args.Value("-n", "--count", value)) {
            options.count = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Flag("-e", "--extended")) {
            gen.extended = true;
        } else if (args.Value("-I", "--id", value)) {
            gen.id = ParseMode(value);
            if (gen.id.kind == Mode::Fixed) {
                gen.id.value = ParseHex(args, value, 0x1FFFFFFF, "identifier mode (r, i or a hexadecimal identifier)");
                if (gen.id.value > 0x7FF || value.size() == 8) gen.extended = true;
            }
        } else if (args.Value("-L", "--length", value)) {
            gen.length = ParseMode(value);
            lengthGiven = true;
            if (gen.length.kind == Mode::Fixed) {
                gen.length.value = ParseNumber(args, value, 8, "length mode (r, i or a length 0 to 8)");
            }
        } else if (args.Value("-D", "--data", value)) {
            ReadDataMode(args, value, gen);
        } else {
            words.push_back(args.Positional());
        }
    }
    if (words.size() != 1) args.Fail("needs one port, as in: gen 1 --rate 1000");
    if (rateGiven && gapGiven) args.Fail("give --rate or -g, not both");
    if (!options.remote.empty() && !options.device.empty())
        args.Fail("--remote names the bus in place of the port: -d does not go with it");
    options.portWord = words[0];
    // Fixed data without a length mode sends exactly its bytes.
    if (gen.data.kind == Mode::Fixed && !lengthGiven) gen.length.value = gen.fixedBytes;
    return options;
}

// What a run of gen did, for its summary.
struct GenTally {
    uint64_t sent = 0, full = 0;
    double seconds = 0;         // from the first frame to the last
    SendOutcome outcome;        // on a logger of this machine
    RemoteBus::Outcome remote;  // on a bus of a server: what it took
};

void PrintGenSummary(const GenOptions &options, const GenTally &tally, const std::string &where, bool remote,
                     uint8_t port) {
    // Frames per second between the first frame and the last.
    const double reached =
        tally.sent > 1 && tally.seconds > 0 ? static_cast<double>(tally.sent - 1) / tally.seconds : 0.0;
    char asked[48];
    if (options.rate == 0) {
        std::snprintf(asked, sizeof asked, "as fast as possible");
    } else {
        std::snprintf(asked, sizeof asked, "asked %g", options.rate);
    }
    const unsigned long long sent = remote ? tally.sent : tally.outcome.Sent();
    if (remote) {
        std::fprintf(stderr, "gen: %s on %s (%s)\n", TakenText(sent, tally.remote).c_str(), where.c_str(), asked);
    } else {
        std::fprintf(stderr,
                     "gen: sent %llu frame%s on port %u in %.2f s: %.1f frames/s (%s); transmit buffer full %llu "
                     "times%s\n",
                     sent, sent == 1 ? "" : "s", port, tally.seconds, reached, asked,
                     static_cast<unsigned long long>(tally.full), tally.outcome.LossText().c_str());
    }
}

int RunGen(Session &session, ArgReader &args) {
    using Clock = std::chrono::steady_clock;
    Generator gen;
    const GenOptions options = ReadGenArguments(args, gen);
    const uint8_t port = options.remote.empty() ? ParsePort(args, options.portWord) : 0;

    // With --remote the frames go to a bus of a socketcand server, which queues them.
    std::unique_ptr<RemoteBus> bus;
    ListedLogger logger;
    uint16_t slot = 0;
    if (!options.remote.empty()) {
        bus = std::make_unique<RemoteBus>(options.remote, options.portWord);
    } else {
        slot = session.Open(options.device, &logger);
    }
    const std::string where = bus ? bus->Name() : "port " + std::to_string(port) + " of " + LoggerName(logger);
    char pace[64];
    if (options.rate == 0) {
        std::snprintf(pace, sizeof pace, "as fast as the link takes them");
    } else {
        std::snprintf(pace, sizeof pace, "at %g frames/s", options.rate);
    }
    std::string until = options.count == 0 ? "until Ctrl-C" : std::to_string(options.count) + " frames";
    std::fprintf(stderr, "gen: sending on %s %s, %s\n", where.c_str(), pace, until.c_str());

    GenTally tally;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    while ((options.count == 0 || tally.sent < options.count) && !Interrupted()) {
        if (options.rate != 0) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(tally.sent) / options.rate));
            if (due > Clock::now() && !PauseUnlessInterrupted(due - Clock::now())) break;
        }
        if (bus) {
            if (!bus->Send(gen.Make(tally.sent))) break;
            if (bus->Gone()) break;  // the server drops what follows: said, status 4
        } else {
            Queued outcome = QueueFrame(session, slot, port, gen.Make(tally.sent));
            if (outcome == Queued::Gone) NoteGone(tally.outcome);
            if (outcome == Queued::Interrupted || outcome == Queued::Gone) break;
            if (outcome == Queued::AfterFull) ++tally.full;
            ++tally.outcome.queued;
        }
        ++tally.sent;
        last = Clock::now();
    }
    if (bus) tally.remote = bus->Finish();
    tally.seconds = std::chrono::duration<double>(last - start).count();
    if (!bus) {
        FinishSending(session, slot, {port}, tally.outcome);
        TellGone("gen", LoggerName(logger), tally.outcome);
    }
    PrintGenSummary(options, tally, where, bus != nullptr, port);
    if (bus) return RemoteStatus(*bus, tally.remote);
    if (Interrupted()) return InterruptedStatus();
    return tally.outcome.Status();
}

}  // namespace

extern const Command kGenCommand = {"gen", "send generated frames at a steady rate", kGenHelp, RunGen};

}  // namespace kelpo
