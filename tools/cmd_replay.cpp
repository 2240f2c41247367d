// cmd_replay.cpp - "kelpo replay": a candump log played back on a logger's ports,
// with the log's timing or as fast as the link takes the frames.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "result_text.h"
#include "tool_platform.h"

namespace kelpo {

namespace {

struct InterfaceMap {
    std::vector<std::string> names;
    std::vector<uint8_t> ports;  // 0: not replayed

    uint8_t PortOf(const std::string &name) const {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return ports[i];
        }
        return 0;
    }
};

std::vector<LogLine> ReadLog(const std::string &fileName) {
    std::ifstream file;
    std::istream *in = &std::cin;
    if (fileName != "-") {
        file.open(fileName, std::ios::binary);
        if (!file) throw ToolFailure("cannot open the log " + fileName);
        in = &file;
    }
    std::vector<LogLine> entries;
    std::string line;
    for (unsigned number = 1; std::getline(*in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        LogLine entry;
        std::string why;
        if (!ParseLogLine(line, entry, why)) throw ToolFailure(fileName + ":" + std::to_string(number) + ": " + why);
        entries.push_back(entry);
    }
    return entries;
}

// With --map, only the interfaces named there are replayed. Without, can1 and can2
// (the names kelpo dump writes) go to ports 1 and 2, and other names take the free
// ports in the order they first appear.
InterfaceMap MapInterfaces(const ArgReader &args, const std::vector<LogLine> &entries,
                           const std::vector<std::string> &mapTexts) {
    InterfaceMap map;
    for (const std::string &text : mapTexts) {
        size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0) args.Fail("bad map '" + text + "' (INTERFACE=PORT, as can0=1)");
        map.names.push_back(text.substr(0, equals));
        map.ports.push_back(ParsePort(args, text.substr(equals + 1)));
    }
    if (!mapTexts.empty()) return map;
    bool taken[3] = {};
    std::vector<std::string> others;
    for (const LogLine &entry : entries) {
        bool known = false;
        for (const std::string &name : map.names) known = known || name == entry.interface;
        for (const std::string &name : others) known = known || name == entry.interface;
        if (known) continue;
        if (entry.interface == "can1" || entry.interface == "can2") {
            uint8_t port = static_cast<uint8_t>(entry.interface[3] - '0');
            map.names.push_back(entry.interface);
            map.ports.push_back(port);
            taken[port] = true;
        } else {
            others.push_back(entry.interface);
        }
    }
    for (const std::string &name : others) {
        uint8_t port = !taken[1] ? 1 : !taken[2] ? 2 : 0;
        if (port == 0) {
            throw UsageError("replay: the log has more interfaces than the logger has ports; choose with --map " +
                             name + "=PORT");
        }
        taken[port] = true;
        map.names.push_back(name);
        map.ports.push_back(port);
    }
    return map;
}

}  // namespace

int RunReplay(Session &session, ArgReader &args) {
    using Clock = std::chrono::steady_clock;
    std::string device, value;
    bool fast = false;
    std::vector<std::string> mapTexts, words;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) continue;
        if (args.Flag("-x", "--fast")) {
            fast = true;
        } else if (args.Value("-m", "--map", value)) {
            mapTexts.push_back(value);
        } else {
            words.push_back(args.Positional());
        }
    }
    if (words.size() != 1) args.Fail("needs one log file (- for standard input)");
    const std::vector<LogLine> entries = ReadLog(words[0]);
    const InterfaceMap map = MapInterfaces(args, entries, mapTexts);

    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    uint64_t perPort[3] = {};
    uint64_t skipped = 0, full = 0;
    const Clock::time_point start = Clock::now();
    for (const LogLine &entry : entries) {
        if (Interrupted()) break;
        uint8_t port = map.PortOf(entry.interface);
        if (port == 0) {
            ++skipped;
            continue;
        }
        if (!fast) {
            const LogLine &first = entries.front();
            int64_t offsetUs = (entry.seconds - first.seconds) * 1000000 +
                               (static_cast<int64_t>(entry.microseconds) - first.microseconds);
            auto due = start + std::chrono::microseconds(offsetUs);
            if (due > Clock::now() && !PauseUnlessInterrupted(due - Clock::now())) break;
        }
        Queued outcome = QueueFrame(session, slot, port, entry.frame);
        if (outcome == Queued::Interrupted) break;
        if (outcome == Queued::AfterFull) ++full;
        ++perPort[port];
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("replay: %llu frames from %s to %s (port 1: %llu, port 2: %llu) in %.2f s; transmit buffer full %llu "
                "times",
                static_cast<unsigned long long>(perPort[1] + perPort[2]), words[0].c_str(), LoggerName(logger).c_str(),
                static_cast<unsigned long long>(perPort[1]), static_cast<unsigned long long>(perPort[2]), seconds,
                static_cast<unsigned long long>(full));
    if (skipped != 0) std::printf("; %llu frames of unmapped interfaces skipped", static_cast<unsigned long long>(skipped));
    std::printf("\n");
    return Interrupted() ? InterruptedStatus() : 0;
}

}  // namespace kelpo
