// cmd_gen.cpp - "kelpo gen": generated frames at a steady rate on one port, reporting
// the rate reached and how often the transmit buffer was full.
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "frame_text.h"
#include "tool_platform.h"

namespace kelpo {

namespace {

// Frame number i: identifiers counting up through their range, the number itself as
// eight little-endian data bytes.
Frame GeneratedFrame(uint64_t i, bool extended) {
    Frame frame;
    frame.extended = extended;
    frame.identifier = static_cast<uint32_t>(i % (extended ? 0x20000000u : 0x800u));
    frame.length = 8;
    for (int b = 0; b < 8; ++b) frame.data[b] = static_cast<uint8_t>(i >> (8 * b));
    return frame;
}

}  // namespace

int RunGen(Session &session, ArgReader &args) {
    using Clock = std::chrono::steady_clock;
    std::string device, value;
    uint32_t rate = 100;
    uint32_t count = 0;
    bool extended = false;
    std::vector<std::string> words;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) continue;
        if (args.Value("-r", "--rate", value)) {
            rate = ParseNumber(args, value, 1000000, "rate");
        } else if (args.Value("-n", "--count", value)) {
            count = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Flag("-e", "--extended")) {
            extended = true;
        } else {
            words.push_back(args.Positional());
        }
    }
    if (words.size() != 1) args.Fail("needs one port, as in: gen 1 --rate 1000");
    uint8_t port = ParsePort(args, words[0]);

    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    std::string pace = rate == 0 ? "as fast as the link takes them" : "at " + std::to_string(rate) + " frames/s";
    std::string until = count == 0 ? "until Ctrl-C" : std::to_string(count) + " frames";
    std::fprintf(stderr, "gen: sending on port %u of %s %s, %s\n", port, LoggerName(logger).c_str(), pace.c_str(),
                 until.c_str());

    uint64_t sent = 0, full = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    while ((count == 0 || sent < count) && !Interrupted()) {
        if (rate != 0) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / rate));
            if (due > Clock::now() && !PauseUnlessInterrupted(due - Clock::now())) break;
        }
        Queued outcome = QueueFrame(session, slot, port, GeneratedFrame(sent, extended));
        if (outcome == Queued::Interrupted) break;
        if (outcome == Queued::AfterFull) ++full;
        ++sent;
        last = Clock::now();
    }
    double seconds = std::chrono::duration<double>(last - start).count();
    // Frames per second between the first frame and the last.
    double reached = sent > 1 && seconds > 0 ? static_cast<double>(sent - 1) / seconds : 0.0;
    std::string asked = rate == 0 ? "as fast as possible" : "asked " + std::to_string(rate);
    std::printf("gen: sent %llu frames on port %u in %.2f s: %.1f frames/s (%s); transmit buffer full %llu times\n",
                static_cast<unsigned long long>(sent), port, seconds, reached, asked.c_str(),
                static_cast<unsigned long long>(full));
    return Interrupted() ? InterruptedStatus() : 0;
}

}  // namespace kelpo
