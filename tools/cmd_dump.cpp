// cmd_dump.cpp - "kelpo dump": received frames as they arrive, in a human view or in
// candump's log format, with a status line on a terminal and counts per port at the end.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <thread>
#include <vector>

#include "commands.h"
#include "received_frames.h"
#include "result_text.h"
#include "tool_platform.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

struct IdFilter {
    uint32_t identifier, mask;
};

IdFilter ParseFilter(const ArgReader &args, const std::string &text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) args.Fail("bad filter '" + text + "' (ID:MASK in hexadecimal, as 123:7FF)");
    return {ParseHex(args, text.substr(0, colon), 0x1FFFFFFF, "filter identifier"),
            ParseHex(args, text.substr(colon + 1), 0x1FFFFFFF, "filter mask")};
}

bool Passes(const std::vector<IdFilter> &filters, const Frame &frame) {
    if (filters.empty()) return true;
    for (const IdFilter &f : filters) {
        if ((frame.identifier & f.mask) == (f.identifier & f.mask)) return true;
    }
    return false;
}

class StatusLine {
public:
    explicit StatusLine(bool shown) : shown_(shown), last_(Clock::now()) {}

    void Update(const uint64_t counts[3]) {
        if (!shown_) return;
        Clock::time_point now = Clock::now();
        double seconds = std::chrono::duration<double>(now - last_).count();
        if (seconds < 0.5) return;
        std::fprintf(stderr, "\rport 1: %7.1f frames/s   port 2: %7.1f frames/s   %llu frames ",
                     static_cast<double>(counts[1] - previous_[1]) / seconds,
                     static_cast<double>(counts[2] - previous_[2]) / seconds,
                     static_cast<unsigned long long>(counts[1] + counts[2]));
        std::fflush(stderr);
        for (int i = 1; i < 3; ++i) previous_[i] = counts[i];
        last_ = now;
        drawn_ = true;
    }

    void Clear() {
        if (drawn_) std::fprintf(stderr, "\r%72s\r", "");
        drawn_ = false;
    }

private:
    bool shown_;
    bool drawn_ = false;
    Clock::time_point last_;
    uint64_t previous_[3] = {};
};

}  // namespace

int RunDump(Session &session, ArgReader &args) {
    std::string device, value, outFile;
    uint8_t onlyPort = 0;
    uint64_t maxCount = 0;
    double seconds = 0;
    bool log = false;
    std::vector<IdFilter> filters;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) continue;
        if (args.Value("-p", "--port", value)) {
            onlyPort = ParsePort(args, value);
        } else if (args.Value("-n", "--count", value)) {
            maxCount = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Value("-t", "--time", value)) {
            seconds = ParseSeconds(args, value, "time");
        } else if (args.Value("-f", "--filter", value)) {
            filters.push_back(ParseFilter(args, value));
        } else if (args.Flag("-L", "--log")) {
            log = true;
        } else if (!args.Value("-o", "--output", outFile)) {
            args.Fail("unexpected argument " + args.Positional());
        }
    }

    uint16_t slot = session.Open(device);
    std::FILE *file = nullptr;
    if (!outFile.empty()) {
        file = std::fopen(outFile.c_str(), "wb");
        if (file == nullptr) throw ToolFailure("opening " + outFile + " for the log: " + std::strerror(errno));
    }
    const std::vector<uint8_t> ports = onlyPort != 0 ? std::vector<uint8_t>{onlyPort} : std::vector<uint8_t>{1, 2};
    uint64_t counts[3] = {};
    uint64_t filteredOut = 0;
    uint64_t total = 0;
    StatusLine status(StandardErrorIsTerminal());
    const Clock::time_point start = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool done = false;
    try {
        while (!done && !Interrupted()) {
            bool any = false;
            for (uint8_t port : ports) {
                Received received;
                // A bounded batch per port, so that a busy port does not starve the other.
                for (int batch = 0; !done && batch < 256 && FetchFrame(session, slot, port, received); ++batch) {
                    any = true;
                    if (!Passes(filters, received.frame)) {
                        ++filteredOut;
                        continue;
                    }
                    ++counts[port];
                    ++total;
                    if (file != nullptr) std::fprintf(file, "%s\n", FormatReceivedLog(received).c_str());
                    // Writing a log file silences standard output unless -L asks for it.
                    if (file == nullptr || log) {
                        std::string line = log ? FormatReceivedLog(received) : FormatReceived(session.Api(), received);
                        status.Clear();
                        std::printf("%s\n", line.c_str());
                    }
                    done = maxCount != 0 && total >= maxCount;
                }
            }
            std::fflush(stdout);
            if (file != nullptr) std::fflush(file);
            status.Update(counts);
            if (seconds > 0 && Clock::now() - start >= limit) done = true;
            if (!any && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        status.Clear();
        if (file != nullptr) std::fclose(file);
        throw;
    }
    status.Clear();
    if (file != nullptr && std::fclose(file) != 0) throw ToolFailure("writing the log " + outFile + " failed");
    std::string summary = "dump:";
    for (uint8_t port : ports) {
        summary += (port == ports.front() ? " port " : ", port ") + std::to_string(port) + ": " +
                   std::to_string(counts[port]) + (counts[port] == 1 ? " frame" : " frames");
    }
    if (!filters.empty()) summary += " (" + std::to_string(filteredOut) + " more did not pass the filters)";
    std::fprintf(stderr, "%s\n", summary.c_str());
    return Interrupted() ? InterruptedStatus() : 0;
}

}  // namespace kelpo
