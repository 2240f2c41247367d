// cmd_demo.cpp - "kelpo demo": the whole round in one go, as a first look at a logger:
// find it, show its settings, send a few frames on port 1 and watch them arrive on
// port 2 (the simulator's two ports share one bus) among the logger's other traffic.
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/frame_fetch.h"
#include "base/output.h"
#include "formats/frame_text.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

const char *const kDemoFrames[] = {"123#DEADBEEF", "1F334455#1122", "321#R"};
constexpr size_t kFrameCount = sizeof kDemoFrames / sizeof kDemoFrames[0];
constexpr auto kWatchAtLeast = std::chrono::seconds(1);
constexpr auto kWatchAtMost = std::chrono::seconds(3);
constexpr int kLinesShown = 30;

const char kDemoHelp[] =
    "usage: kelpo demo [-d DEVICE]\n"
    "\n"
    "Finds the logger, shows its settings, sends three frames on port 1 and receives\n"
    "them on port 2 together with the logger's other traffic, and says what happened.\n"
    "Made for the simulator build, whose two ports share one bus; with a real logger,\n"
    "connect its two ports to one terminated bus first.\n"
    "\n"
    "example:\n"
    "  kelpo --sim demo\n";

// What step 5 saw: the demo's frames that came back on port 2, and other traffic.
struct Watched {
    size_t arrived = 0;
    uint64_t others[3] = {};
    int lines = 0;
    bool interrupted = false;
};

// Step 5: the frames of both ports for a second (up to three while the demo's frames
// are still on their way), the first few shown.
Watched WatchBothPorts(Session &session, uint16_t slot, const Frame (&sent)[kFrameCount]) {
    using Clock = std::chrono::steady_clock;
    KelpoApi &api = session.Api();
    const Clock::time_point start = Clock::now();
    Watched seen;
    for (;;) {
        Clock::duration watched = Clock::now() - start;
        if (Interrupted()) {
            seen.interrupted = true;
            return seen;
        }
        if (watched >= kWatchAtMost || (watched >= kWatchAtLeast && seen.arrived == kFrameCount)) break;
        bool any = false;
        for (uint8_t port = 1; port <= 2; ++port) {
            Received received;
            while (FetchFrame(session, slot, port, received)) {
                any = true;
                bool ours = port == 2 && seen.arrived < kFrameCount && received.frame == sent[seen.arrived];
                if (ours) {
                    ++seen.arrived;
                } else {
                    ++seen.others[port];
                }
                if (seen.lines++ < kLinesShown) {
                    Print(
                        "   %s%s\n",
                        FormatReceived(received, DecodeStamp(api, received), ViewChoice(), StampChoice(), 0, 0).c_str(),
                        ours ? "   <- sent on port 1" : "");
                }
            }
        }
        FlushStandardOutput();
        if (!any &&
            session.WaitForFrames(slot, 0, start + (seen.arrived == kFrameCount ? kWatchAtLeast : kWatchAtMost)) ==
                Session::Waited::Gone) {
            throw LoggerGoneFailure("demo: the logger went away while the demo watched its ports");
        }
    }
    if (seen.lines > kLinesShown) Print("   ... and %d more\n", seen.lines - kLinesShown);
    return seen;
}

// Step 6: whether the frames went round; fails when they did not.
int Conclude(const ListedLogger &logger, const Watched &seen) {
    Print("6. What happened: ");
    const unsigned long long others = seen.others[1] + seen.others[2];
    if (seen.arrived == kFrameCount) {
        Print(
            "the %zu frames sent on port 1 arrived on port 2 through the bus that joins the two ports,\n"
            "   along with %llu frames of other traffic (port 1: %llu, port 2: %llu).\n",
            kFrameCount, others, static_cast<unsigned long long>(seen.others[1]),
            static_cast<unsigned long long>(seen.others[2]));
        Print("Closing %s. Done.\n", LoggerName(logger).c_str());
        return 0;
    }
    Print("%zu of the %zu frames sent on port 1 arrived on port 2; other traffic: %llu frames.\n", seen.arrived,
          kFrameCount, others);
    FlushStandardOutput();
    throw ToolFailure("demo: " + std::to_string(kFrameCount - seen.arrived) +
                      " frames sent on port 1 did not arrive on port 2 within 3 s (are the two ports on one bus?)");
}

int RunDemo(Session &session, ArgReader &args) {
    std::string device;
    while (args.More()) {
        if (!args.Value("-d", "--device", device)) args.Fail("unexpected argument " + args.Positional());
    }
    KelpoApi &api = session.Api();
    // KELPO_GetDllVersion names the level of the export table, which stays 1.0.100 across releases.
    int32_t version = api.GetDllVersion();
    Print("kelpo demo, with %s (export table %d.%d.%d)\n\n", api.path.c_str(), version / 1000000, version / 1000 % 1000,
          version % 1000);

    const std::vector<ListedLogger> &list = session.Loggers();
    Print("1. Scanning for loggers: %zu found\n", list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        Print("   #%zu  product 0x%04X  serial %08X\n", i, list[i].productId,
              static_cast<unsigned>(list[i].serialNumber));
    }
    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    Print("2. Opened %s in slot %u\n", LoggerName(logger).c_str(), slot);
    Print("3. Its settings:\n");
    PrintSettings(session, slot, logger, "   ");
    FlushStandardOutput();

    Frame sent[kFrameCount];
    Print("4. Sending %zu frames on port 1:", kFrameCount);
    for (size_t i = 0; i < kFrameCount; ++i) {
        std::string why;
        ParseFrame(kDemoFrames[i], sent[i], why);
        Print("  %s", kDemoFrames[i]);
    }
    Print("\n");
    for (const Frame &frame : sent) {
        const Queued queued = QueueFrame(session, slot, 1, frame);
        if (queued == Queued::Interrupted) return InterruptedStatus();
        if (queued == Queued::Gone) throw LoggerGoneFailure("demo: the logger went away while the demo sent frames");
    }

    Print("5. Receiving on both ports for a second:\n");
    const Watched seen = WatchBothPorts(session, slot, sent);
    if (seen.interrupted) return InterruptedStatus();
    return Conclude(logger, seen);
}

}  // namespace

extern const Command kDemoCommand = {"demo", "show the library at work, from scan to received frames", kDemoHelp,
                                     RunDemo};

}  // namespace kelpo
