// bridge_test.cpp - kelpo bridge inside the QEMU guest, whose kernel has vcan: a uhid
// logger whose two ports are wired to one bus, bridged to vcan interfaces, with
// can-utils' cansend and candump (and raw sockets of the test's own) on the other
// side, as a user would run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "line_process.h"
#include "quorix_kelpo.h"

namespace {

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
        for (size_t i = 3; i + 1 < answer.size(); i += 2) bytes.push_back((uint8_t)std::stoul(answer.substr(i, 2), nullptr, 16));
        return bytes;
    }

private:
    LineProcess process_;
};

uint32_t Le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

std::unique_ptr<Child> StartBridge(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kTool, "bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto bridge = std::make_unique<Child>(argv);
    EXPECT_TRUE(bridge->AwaitText(1, "(Ctrl-C ends it)\n", 20000)) << bridge->Err();
    return bridge;
}

// Raw sockets bound to the interface, by the kernel's receive list.
int Receivers(const std::string &interface) {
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
std::unique_ptr<Child> StartCandump(const std::string &interface) {
    const int before = Receivers(interface);
    auto candump = std::make_unique<Child>(std::vector<std::string>{"candump", "-L", interface});
    for (int i = 0; i < 2000 && Receivers(interface) == before; ++i) usleep(5000);
    EXPECT_GT(Receivers(interface), before) << "candump did not bind to " << interface;
    return candump;
}

// The frame texts of candump's log lines: "(1700000000.123456) vcan1 123#DEADBEEF".
std::vector<std::string> LoggedFrames(const std::string &out) {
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

struct SentFrame {
    const char *text;  // as cansend takes it and candump prints it
    bool extended, remote;
    uint32_t identifier;
    uint8_t length;
    std::vector<uint8_t> data;
};

// cansend on one interface reaches the logger's port with every field, and through
// the wired bus the other port and candump on the other interface.
TEST_F(Bridge, FramesKeepTheirFieldsBothWays) {
    int id = loggers_.Create("0000B00E");
    auto bridge = StartBridge({"1=vcan0", "2=vcan1"});
    const std::vector<SentFrame> frames = {
        {"123#DEADBEEF", false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"1F334455#1122334455667788", true, false, 0x1F334455, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"7FF#", false, false, 0x7FF, 0, {}},
        {"00000000#R", true, true, 0, 0, {}},
        {"321#R3", false, true, 0x321, 3, {}},
        {"00000ABC#A5", true, false, 0xABC, 1, {0xA5}},
    };
    struct Direction {
        const char *from, *to;
        int port;
    };
    for (Direction way : {Direction{"vcan0", "vcan1", 1}, Direction{"vcan1", "vcan0", 2}}) {
        SCOPED_TRACE(std::string(way.from) + " to " + way.to);
        auto candump = StartCandump(way.to);
        std::vector<std::string> texts;
        for (const SentFrame &frame : frames) {
            Child cansend({"cansend", way.from, frame.text});
            EXPECT_EQ(cansend.Wait(10000), 0) << cansend.Err();
            texts.push_back(frame.text);
        }
        EXPECT_TRUE(candump->AwaitText(0, std::string(way.to) + " " + texts.back() + "\n", 20000)) << candump->Out();
        EXPECT_EQ(LoggedFrames(candump->Out()), texts);

        std::vector<uint8_t> sent = loggers_.Take(id, way.port);
        ASSERT_EQ(sent.size(), frames.size() * 16);
        for (size_t i = 0; i < frames.size(); ++i) {
            const SentFrame &f = frames[i];
            const uint8_t *record = &sent[i * 16];
            SCOPED_TRACE(f.text);
            EXPECT_EQ(Le32(record), f.identifier | (f.extended ? 0x80000000u : 0) | (f.remote ? 0x40000000u : 0));
            EXPECT_EQ(Le32(record + 4), f.length);
            std::vector<uint8_t> data(record + 8, record + 8 + (f.remote ? 0 : f.length));
            EXPECT_EQ(data, f.data);
        }
    }
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Wait(20000), 0) << bridge->Err();
}

// What the logger receives on its bus, data length codes above 8 and the aux byte
// included, reaches the interface as classic frames.
TEST_F(Bridge, ReceivedFramesReachTheInterface) {
    int id = loggers_.Create("0000B00F");
    loggers_.Ask("wired " + std::to_string(id) + " 0");
    auto bridge = StartBridge({"1=vcan0"});
    CanSocket vcan0("vcan0");
    struct Received {
        uint32_t idWord, lenWord;
        can_frame expected;
    };
    const Received records[] = {
        {0x0AB, 2, {0x0AB, 2, 0, 0, 0, {1, 2}}},
        {0xC0000055, 5 | 0x7F000000, {0x55 | CAN_EFF_FLAG | CAN_RTR_FLAG, 5, 0, 0, 0, {}}},
        {0x80000000 | 0x12345678, 12, {0x12345678 | CAN_EFF_FLAG, 8, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {0x1FFFF800, 8, {0x7FF & 0x1FFFF800, 8, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}},  // standard, stray high bits
    };
    std::string hex;
    char byte[3];
    for (const Received &r : records) {
        uint8_t record[24] = {};
        for (int i = 0; i < 4; ++i) {
            record[i] = (uint8_t)(r.idWord >> (8 * i));
            record[4 + i] = (uint8_t)(r.lenWord >> (8 * i));
        }
        for (int i = 0; i < 8; ++i) record[8 + i] = (uint8_t)(i + 1);
        for (uint8_t b : record) {
            snprintf(byte, sizeof byte, "%02x", b);
            hex += byte;
        }
    }
    ASSERT_EQ(loggers_.Ask("receive " + std::to_string(id) + " 1 " + hex), "ok");
    for (const Received &r : records) {
        can_frame got{};
        ASSERT_TRUE(vcan0.Receive(got, 10000));
        EXPECT_EQ(got.can_id, r.expected.can_id);
        EXPECT_EQ(got.len, r.expected.len);
        EXPECT_EQ(got.len8_dlc, r.expected.len8_dlc);
        EXPECT_EQ(0, memcmp(got.data, r.expected.data, 8)) << std::hex << got.can_id;
    }
    bridge->Signal(SIGINT);
    EXPECT_EQ(bridge->Wait(20000), 0) << bridge->Err();
}

can_frame Numbered(uint32_t n, bool extended) {
    can_frame frame{};
    frame.can_id = extended ? (0x1000000 + n) | CAN_EFF_FLAG : n & 0x7FF;
    frame.len = (uint8_t)(n % 9);
    for (int i = 0; i < 8; ++i) frame.data[i] = i < frame.len ? (uint8_t)(n >> (8 * (i % 4))) : 0;
    return frame;
}

// 10,000 frames each way at once, interface to logger and logger to interface, in
// order and none lost; the summary counts them all.
TEST_F(Bridge, TenThousandFramesEachWayInOrder) {
    loggers_.Create("0000B010");
    auto bridge = StartBridge({"1=vcan0", "2=vcan1"});
    CanSocket vcan0("vcan0"), vcan1("vcan1");
    CanSocket *ends[2] = {&vcan0, &vcan1};
    const uint32_t kFrames = 10000, kWindow = 64;  // in flight per direction, far below the buffers
    uint32_t sent[2] = {}, received[2] = {};       // direction 0: vcan0 to vcan1; 1: the reverse
    std::string wrong;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wrong.empty() && (received[0] < kFrames || received[1] < kFrames) &&
           std::chrono::steady_clock::now() < deadline) {
        for (int way = 0; way < 2; ++way) {
            while (sent[way] < kFrames && sent[way] - received[way] < kWindow)
                ASSERT_TRUE(ends[way]->Send(Numbered(sent[way]++, way == 1)));
        }
        pollfd waits[2] = {{vcan0.Fd(), POLLIN, 0}, {vcan1.Fd(), POLLIN, 0}};
        poll(waits, 2, 1000);
        for (int end = 0; end < 2; ++end) {
            if (!(waits[end].revents & POLLIN)) continue;
            const int way = 1 - end;  // vcan1 hears what came from vcan0
            can_frame frame;
            ASSERT_EQ(read(ends[end]->Fd(), &frame, sizeof frame), (ssize_t)sizeof frame);
            can_frame expected = Numbered(received[way], way == 1);
            if (received[way] >= sent[way] || frame.can_id != expected.can_id || frame.len != expected.len ||
                memcmp(frame.data, expected.data, 8) != 0) {
                char text[160];
                snprintf(text, sizeof text, "direction %d: frame %u expected, %03X [%u] came", way, received[way],
                         frame.can_id, frame.len);
                wrong = text;
                break;
            }
            ++received[way];
        }
    }
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Wait(20000), 0) << bridge->Err();
    EXPECT_EQ(wrong, "") << bridge->Err();
    EXPECT_EQ(received[0], kFrames);
    EXPECT_EQ(received[1], kFrames);
    EXPECT_NE(bridge->Err().find("bridge: port 1 > vcan0: 10000 written, 0 not carried\n"
                                 "bridge: vcan0 > port 1: 10000 queued, 0 not carried\n"
                                 "bridge: port 2 > vcan1: 10000 written, 0 not carried\n"
                                 "bridge: vcan1 > port 2: 10000 queued, 0 not carried\n"),
              std::string::npos)
        << bridge->Err();
}

// Idle, the bridge uses no measurable CPU; SIGTERM ends it with a summary and exit 0,
// and the logger is free again.
TEST_F(Bridge, IdleThenTerminated) {
    loggers_.Create("0000B011");
    auto bridge = StartBridge({"1=vcan0", "2=vcan1"});
    usleep(200000);  // the start settles
    auto before = ThreadCpuNs(bridge->Pid());
    usleep(2000000);
    // Every thread of the bridge: the main one, the port threads (kelpo-rx1, ...) and
    // the library's.
    uint64_t used = 0;
    std::string threads;
    for (auto &[tid, thread] : ThreadCpuNs(bridge->Pid())) {
        uint64_t ns = thread.second - (before.count(tid) ? before[tid].second : 0);
        threads += " " + thread.first + " " + std::to_string(ns / 1000) + " us;";
        used += ns;
    }
    RecordProperty("idle_cpu_us_in_2s", (int)(used / 1000));
    EXPECT_LT(used, 20000000u) << "the idle bridge used " << used / 1000 << " us of CPU in 2 s:" << threads;

    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Wait(20000), 0) << bridge->Err();
    EXPECT_NE(bridge->Err().find("bridge: port 1 > vcan0: 0 written, 0 not carried\n"
                                 "bridge: vcan0 > port 1: 0 queued, 0 not carried\n"),
              std::string::npos)
        << bridge->Err();
    ASSERT_EQ(KELPO_ScanDevice(), 0);
    uint16_t slot = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&slot, 0x0C41, 0xB011), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_F(Bridge, UnpluggedLoggerEndsItOrIsAwaited) {
    int id = loggers_.Create("0000B012");
    {
        auto bridge = StartBridge({"1=vcan0"});
        ASSERT_EQ(loggers_.Ask("destroy " + std::to_string(id)), "ok");
        EXPECT_EQ(bridge->Wait(20000), 1) << bridge->Err();
        EXPECT_NE(bridge->Err().find("kelpo: logger 0000B012 was unplugged (with --reconnect the bridge waits for it to "
                                     "come back)\n"),
                  std::string::npos)
            << bridge->Err();
    }
    id = loggers_.Create("0000B012");
    auto bridge = StartBridge({"--reconnect", "1=vcan0", "2=vcan1"});
    ASSERT_EQ(loggers_.Ask("destroy " + std::to_string(id)), "ok");
    EXPECT_TRUE(bridge->AwaitText(1, "logger 0000B012 was unplugged; waiting for it to come back", 20000))
        << bridge->Err();
    size_t seen = bridge->Err().size();
    loggers_.Create("0000B012");
    EXPECT_TRUE(bridge->AwaitText(1, "bridge: logger 0000B012 is back\n", 20000, seen)) << bridge->Err();
    CanSocket vcan0("vcan0"), vcan1("vcan1");
    can_frame frame = Numbered(7, true), got{};
    ASSERT_TRUE(vcan0.Send(frame));
    ASSERT_TRUE(vcan1.Receive(got, 10000)) << "no frame through the logger that came back";
    EXPECT_EQ(got.can_id, frame.can_id);
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Wait(20000), 0) << bridge->Err();
}

struct Summary {
    uint64_t written = 0, notWritten = 0, queued = 0, notQueued = 0;
};

// The counts of the port's two summary lines.
Summary SummaryOf(const std::string &err, int port, const std::string &interface) {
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

// Over a USB gadget, whose writes block while the logger does not read: a full
// transmit buffer makes the bridge wait, and only frames that find no room for a
// second are dropped, counted, and never sent.
TEST_F(Bridge, FullTransmitBufferWaitsThenDrops) {
    Loggers gadgets("kelpo_gadget_logger");
    int id = gadgets.Create("0000B015");
    const std::string logger = std::to_string(id);
    ASSERT_EQ(gadgets.Ask("wired " + logger + " 0"), "ok");
    auto bridge = StartBridge({"1=vcan0"});
    CanSocket vcan0("vcan0");
    uint32_t sent = 0;
    auto sendFrames = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(vcan0.Send(Numbered(sent++, false)));
    };
    auto taken = [&] {
        std::string answer = gadgets.Ask("count " + logger + " 1");
        return answer.size() > 3 ? std::stoull(answer.substr(3), nullptr, 16) : 0;
    };
    uint64_t arrived = 0;
    auto awaitArrivals = [&](uint64_t count) {
        for (int i = 0; i < 2000 && arrived < count; ++i) {
            arrived += taken();
            if (arrived < count) usleep(5000);
        }
    };

    // More frames than the transmit buffer, the output queue (8 reports of 60) and the
    // blocked write hold, for a third of a second: every one waits and goes.
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 1"), "ok");
    sendFrames(1000);
    usleep(300000);
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 0"), "ok");
    awaitArrivals(1000);
    EXPECT_EQ(arrived, 1000u);

    // For two and a half seconds: the ones that found no room are dropped.
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 1"), "ok");
    sendFrames(1000);
    usleep(2500000);
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 0"), "ok");
    usleep(500000);
    bridge->Signal(SIGTERM);
    ASSERT_EQ(bridge->Wait(20000), 0) << bridge->Err();
    Summary counts = SummaryOf(bridge->Err(), 1, "vcan0");
    RecordProperty("dropped", (int)counts.notQueued);
    EXPECT_EQ(counts.queued + counts.notQueued, 2000u) << bridge->Err();
    EXPECT_GT(counts.notQueued, 0u) << bridge->Err();
    EXPECT_NE(bridge->Err().find(" refused by a full transmit buffer"), std::string::npos) << bridge->Err();
    arrived += taken();
    EXPECT_EQ(arrived, counts.queued) << "the logger sent what the bridge queued";
}

// The failures only the guest can show, each with what to do about it.
TEST_F(Bridge, FailuresSayWhatToDo) {
    loggers_.Create("0000B013");
    ASSERT_TRUE(interfaces_.Make("vcan2", false));
    struct Case {
        std::vector<std::string> argv;
        const char *line;
    };
    const Case cases[] = {
        {{kTool, "bridge", "1=vcan0", "2=vcan2"}, "kelpo: vcan2 is down: bring it up with: ip link set up vcan2\n"},
        {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kTool, "bridge", "1=vcan0"},
         "kelpo: no logger found that you may open: /dev/hidraw"},
    };
    for (const Case &c : cases) {
        Child bridge(c.argv);
        EXPECT_EQ(bridge.Wait(20000), 1) << bridge.Err();
        EXPECT_EQ(bridge.Err().rfind(c.line, 0), 0u) << bridge.Err();
    }
}

}  // namespace
