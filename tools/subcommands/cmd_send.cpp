// cmd_send.cpp - "kelpo send": frames in cansend's syntax queued for one port, with an
// optional repeat count and interval; the count queued goes to standard error.
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/remote_bus.h"
#include "base/send_outcome.h"
#include "formats/frame_text.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

const char kSendHelp[] =
    "usage: kelpo send [-d DEVICE] [-c COUNT] [-i MS] PORT FRAME...\n"
    "       kelpo send --remote HOST[:PORT] [-c COUNT] [-i MS] BUS FRAME...\n"
    "\n"
    "Queues the frames, in order, for the logger to send on port 1 or 2. Frames are\n"
    "written as cansend writes them:\n"
    "  123#DEADBEEF     standard identifier (up to 3 hex digits) and data bytes\n"
    "  1F334455#1122    extended identifier (4 to 8 hex digits)\n"
    "  123#R  123#R4    remote frame, with a data length code if not 0\n"
    "  123#  123#DE.AD  no data; dots between bytes are allowed\n"
    "The logger sends length codes 0 to 8, so 123#..._9 to _F are refused.\n"
    "The count queued goes to standard error.\n"
    "Frames the library took but could not write to the logger are counted as\n"
    "lost (exit status 3); a logger that goes away ends the command at once with\n"
    "what was sent before it (exit status 4).\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "  -c, --count COUNT     send the frames COUNT times (default 1)\n"
    "  -i, --interval MS     wait MS milliseconds between frames\n"
    "  --remote HOST[:PORT]  send on bus BUS of a socketcand server, as kelpo serve\n"
    "                        (port 29536 by default); the count is of the frames the\n"
    "                        server took, and each it refused is told\n"
    "\n"
    "examples:\n"
    "  kelpo send 1 123#DEADBEEF\n"
    "  kelpo send -c 10 -i 100 2 1F334455#1122 123#R\n"
    "  kelpo --sim send 1 123#DEADBEEF + dump -p 2 -n 1\n"
    "  kelpo send --remote 192.168.1.20 12345678-1 123#DEADBEEF\n";

// The frames sent on a bus of a socketcand server; the server's refusals are told on
// standard error as they come and make the exit status 1, a logger that went away 4.
int SendRemote(const std::string &remote, const std::string &busName, const std::vector<Frame> &frames, uint32_t count,
               uint32_t intervalMs) {
    RemoteBus bus(remote, busName);
    uint64_t sent = 0;
    bool first = true, stopped = false;
    for (uint32_t round = 0; round < count && !stopped; ++round) {
        for (const Frame &frame : frames) {
            if (!first && intervalMs > 0 && !PauseUnlessInterrupted(std::chrono::milliseconds(intervalMs))) break;
            first = false;
            stopped = !bus.Send(frame);
            if (stopped) break;
            ++sent;
            stopped = bus.Gone();  // the server drops what follows: said, status 4
            if (stopped) break;
        }
        stopped = stopped || Interrupted();
    }
    const RemoteBus::Outcome outcome = bus.Finish();
    std::fprintf(stderr, "%s: %s\n", bus.Name().c_str(), TakenText(sent, outcome).c_str());
    return RemoteStatus(bus, outcome);
}

int RunSend(Session &session, ArgReader &args) {
    std::string device, value, remote;
    uint32_t count = 1;
    uint32_t intervalMs = 0;
    std::vector<std::string> words;
    while (args.More()) {
        if (args.Value("-d", "--device", device) || args.Value(nullptr, "--remote", remote)) continue;
        if (args.Value("-c", "--count", value)) {
            count = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Value("-i", "--interval", value)) {
            intervalMs = ParseNumber(args, value, 3600000, "interval in milliseconds");
        } else {
            words.push_back(args.Positional());
        }
    }
    if (words.size() < 2) args.Fail("needs a port and at least one frame, as in: send 1 123#DEADBEEF");
    if (!remote.empty() && !device.empty())
        args.Fail("--remote names the bus in place of the port: -d does not go with it");
    const uint8_t port = remote.empty() ? ParsePort(args, words[0]) : 0;
    std::vector<Frame> frames;
    for (size_t i = 1; i < words.size(); ++i) {
        Frame frame;
        std::string why;
        if (!ParseFrame(words[i], frame, why)) args.Fail("bad frame '" + words[i] + "': " + why);
        // The logger sends at most 8 data bytes with length code 8; 9 to 15 cannot go out.
        if (frame.length > 8) args.Fail("bad frame '" + words[i] + "': the logger sends length codes 0 to 8 only");
        frames.push_back(frame);
    }
    if (!remote.empty()) return SendRemote(remote, words[0], frames, count, intervalMs);

    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    SendOutcome outcome;
    bool first = true;
    for (uint32_t round = 0; round < count && !Interrupted() && !outcome.gone; ++round) {
        for (const Frame &frame : frames) {
            if (!first && intervalMs > 0 && !PauseUnlessInterrupted(std::chrono::milliseconds(intervalMs))) break;
            first = false;
            const Queued queued = QueueFrame(session, slot, port, frame);
            if (queued == Queued::Gone) NoteGone(outcome);
            if (queued == Queued::Interrupted || queued == Queued::Gone) break;
            ++outcome.queued;
        }
    }
    FinishSending(session, slot, {port}, outcome);
    TellGone("send", LoggerName(logger), outcome);
    // Queued counts what the library took; the losses say what of it never went.
    std::fprintf(stderr, "%s: queued %llu frame%s for port %u%s\n", LoggerName(logger).c_str(),
                 static_cast<unsigned long long>(outcome.queued), outcome.queued == 1 ? "" : "s", port,
                 outcome.LossText().c_str());
    return Interrupted() ? InterruptedStatus() : outcome.Status();
}

}  // namespace

extern const Command kSendCommand = {"send", "send frames on a port", kSendHelp, RunSend};

}  // namespace kelpo
