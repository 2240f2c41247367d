// bridge_text.cpp - the bridge's status lines and summary as text.
#include "formats/bridge_text.h"

#include <cstdio>

namespace kelpo {

namespace {

constexpr size_t kColumns = 79;  // a line that fills the 80th column wraps on many terminals
// "port 1 > " and a name of up to 15 characters, so the rates line up.
constexpr int kLabelWidth = 24;

std::string Count(uint64_t value) {
    return std::to_string(value);
}

// "N not carried", then ": " and the reasons that are not zero.
std::string NotCarried(uint64_t total, const std::vector<std::pair<uint64_t, std::string>> &reasons) {
    std::string text = Count(total) + " not carried";
    const char *separator = ": ";
    for (const auto &reason : reasons) {
        if (reason.first == 0) continue;
        text += separator + Count(reason.first) + " " + reason.second;
        separator = ", ";
    }
    return text;
}

std::string StatusLine(const std::string &label, double perSecond, uint64_t notCarried) {
    char line[160];
    std::snprintf(line, sizeof line, "%-*s %9.1f frames/s, %llu not carried", kLabelWidth, label.c_str(), perSecond,
                  static_cast<unsigned long long>(notCarried));
    return line;
}

std::string ToInterface(const PortTally &tally) {
    return "port " + std::to_string(tally.port) + " > " + tally.interface;
}

std::string FromInterface(const PortTally &tally) {
    return tally.interface + " > port " + std::to_string(tally.port);
}

}  // namespace

const char kQueuedFramesNote[] = "bridge: frames still queued for the logger when it was closed are not counted";

std::vector<std::string> WrapText(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > kColumns) {
            lines.push_back(line);
            line = "  " + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> PortStatusLines(const PortTally &tally, double writtenPerSecond, double queuedPerSecond) {
    return {StatusLine(ToInterface(tally), writtenPerSecond, tally.NotWritten()),
            StatusLine(FromInterface(tally), queuedPerSecond, tally.NotQueued() + tally.txLost)};
}

std::vector<std::string> PortSummaryLines(const PortTally &tally) {
    const std::string written = "bridge: " + ToInterface(tally) + ": " + Count(tally.written) + " written, " +
                                NotCarried(tally.NotWritten(), {{tally.lost, "lost in a full receive buffer"},
                                                                {tally.refused, "refused by " + tally.interface},
                                                                {tally.left, "left in the receive buffer"}});
    const std::string queued =
        "bridge: " + FromInterface(tally) + ": " + Count(tally.queued) + " queued, " +
        NotCarried(tally.NotQueued() + tally.txLost, {{tally.full, "refused by a full transmit buffer"},
                                                      {tally.overflow, "dropped by the kernel (socket full)"},
                                                      {tally.unsendable, "CAN FD"},
                                                      {tally.unread, "left unread"},
                                                      {tally.gone, "dropped while the logger was gone"},
                                                      {tally.txLost, "queued but lost on the way to the logger"}});
    std::vector<std::string> lines = WrapText(written);
    for (const std::string &line : WrapText(queued)) lines.push_back(line);
    return lines;
}

}  // namespace kelpo
