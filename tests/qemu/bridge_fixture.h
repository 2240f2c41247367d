// bridge_fixture.h - what the guest's bridge tests share: the uhid (or gadget) device
// program, kelpo bridge and candump as child processes, numbered frames, and the
// bridge's summary read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "line_process.h"

namespace bridgetest {

const std::string kTool = KELPO_TOOL;

// The uhid device program: virtual loggers, gone with it at the end of a test.
class Loggers {
public:
    explicit Loggers(const char *program = "kelpo_uhid_logger") : process_(ProgramFolder() + "/" + program) {}
    int Create(const std::string &serial) {
        std::istringstream answer(process_.Ask("create 6e3d c41 " + serial));
        std::string ok;
        int id = -1;
        answer >> ok >> id;
        EXPECT_EQ(ok, "ok") << answer.str();
        return id;
    }
    std::string Ask(const std::string &line) { return process_.Ask(line); }
    // The 16-byte records the logger sent on the port since the last take.
    std::vector<uint8_t> Take(int id, int port) {
        std::string answer = Ask("take " + std::to_string(id) + " " + std::to_string(port));
        EXPECT_EQ(answer.substr(0, 2), "ok") << answer;
        std::vector<uint8_t> bytes;
        for (size_t i = 3; i + 1 < answer.size(); i += 2)
            bytes.push_back((uint8_t)std::stoul(answer.substr(i, 2), nullptr, 16));
        return bytes;
    }

private:
    LineProcess process_;
};

// Frames the logger has sent on the port since the last take (the count answer is hex).
inline uint64_t SentCount(Loggers &loggers, int id, int port) {
    std::string answer = loggers.Ask("count " + std::to_string(id) + " " + std::to_string(port));
    return answer.size() > 3 ? std::stoull(answer.substr(3), nullptr, 16) : 0;
}

inline uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline std::unique_ptr<Child> StartBridge(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kTool, "bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto bridge = std::make_unique<Child>(argv);
    EXPECT_TRUE(bridge->AwaitText(1, "(Ctrl-C ends it)\n", 20000)) << bridge->Err();
    return bridge;
}

// Raw sockets bound to the interface, by the kernel's receive list.
inline int Receivers(const std::string &interface) {
    std::ifstream list("/proc/net/can/rcvlist_all");
    std::string line;
    int count = 0;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string device;
        words >> device;
        if (device == interface && line.find("raw") != std::string::npos) ++count;
    }
    return count;
}

// candump on the interface, listening once it returns.
inline std::unique_ptr<Child> StartCandump(const std::string &interface) {
    const int before = Receivers(interface);
    auto candump = std::make_unique<Child>(std::vector<std::string>{"candump", "-L", interface});
    for (int i = 0; i < 2000 && Receivers(interface) == before; ++i) usleep(5000);
    EXPECT_GT(Receivers(interface), before) << "candump did not bind to " << interface;
    return candump;
}

// The frame texts of candump's log lines: "(1700000000.123456) vcan1 123#DEADBEEF".
inline std::vector<std::string> LoggedFrames(const std::string &out) {
    std::vector<std::string> frames;
    std::istringstream lines(out);
    std::string stamp, interface, frame;
    while (lines >> stamp >> interface >> frame) frames.push_back(frame);
    return frames;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(interfaces_.Make("vcan0"));
        ASSERT_TRUE(interfaces_.Make("vcan1"));
    }
    Interfaces interfaces_;
    Loggers loggers_;
};

inline can_frame Numbered(uint32_t n, bool extended) {
    can_frame frame{};
    frame.can_id = extended ? (0x1000000 + n) | CAN_EFF_FLAG : n & 0x7FF;
    frame.len = (uint8_t)(n % 9);
    for (int i = 0; i < 8; ++i) frame.data[i] = i < frame.len ? (uint8_t)(n >> (8 * (i % 4))) : 0;
    return frame;
}

struct Summary {
    uint64_t written = 0, notWritten = 0, queued = 0, notQueued = 0;
};

// The bridge's messages with their wrapped lines joined again.
inline std::string Unwrapped(std::string text) {
    for (size_t at; (at = text.find("\n  ")) != std::string::npos;) text.replace(at, 3, " ");
    return text;
}

// The counts of the port's two summary lines.
inline Summary SummaryOf(const std::string &wrapped, int port, const std::string &interface) {
    const std::string err = Unwrapped(wrapped);
    Summary counts;
    unsigned long long a, b;
    const std::string out = "bridge: port " + std::to_string(port) + " > " + interface + ": ";
    const std::string in = "bridge: " + interface + " > port " + std::to_string(port) + ": ";
    size_t at = err.find(out);
    if (at != std::string::npos && sscanf(err.c_str() + at + out.size(), "%llu written, %llu not carried", &a, &b) == 2)
        counts.written = a, counts.notWritten = b;
    at = err.find(in);
    if (at != std::string::npos && sscanf(err.c_str() + at + in.size(), "%llu queued, %llu not carried", &a, &b) == 2)
        counts.queued = a, counts.notQueued = b;
    return counts;
}

}  // namespace bridgetest
