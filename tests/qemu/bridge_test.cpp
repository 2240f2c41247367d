// bridge_test.cpp - kelpo bridge inside the QEMU guest, whose kernel has vcan: a uhid
// logger whose two ports are wired to one bus, bridged to vcan interfaces, with
// can-utils' cansend and candump (and raw sockets of the test's own) on the other
// side, as a user would run them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "quorix_kelpo.h"

namespace {

using namespace bridgetest;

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
        {0x0AB, 2, {0x0AB, {2}, 0, 0, 0, {1, 2}}},
        {0xC0000055, 5 | 0x7F000000, {0x55 | CAN_EFF_FLAG | CAN_RTR_FLAG, {5}, 0, 0, 0, {}}},
        {0x80000000 | 0x12345678, 12, {0x12345678 | CAN_EFF_FLAG, {8}, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {0x1FFFF800, 8, {0x7FF & 0x1FFFF800, {8}, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}},  // standard, stray high bits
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

// Without --reconnect a logger that goes ends the bridge (status 4, the logger gone);
// with it the bridge waits, carries frames again once the logger is back, and ends
// with status 3 at SIGTERM (the gap makes what it carried incomplete), the gap in its
// summary. The lines are wrapped within 79 columns: each piece is looked for alone.
TEST_F(Bridge, UnpluggedLoggerEndsItOrIsAwaited) {
    int id = loggers_.Create("0000B012");
    {
        auto bridge = StartBridge({"1=vcan0"});
        ASSERT_EQ(loggers_.Ask("destroy " + std::to_string(id)), "ok");
        // Said at once, and the bridge ends because of it.
        EXPECT_EQ(bridge->Wait(20000), 4) << bridge->Err();
        EXPECT_NE(bridge->Err().find("bridge: logger 0000B012 gone at "), std::string::npos) << bridge->Err();
        EXPECT_NE(bridge->Err().find("bridge: port 1 > vcan0: 0 written"), std::string::npos) << bridge->Err();
    }
    id = loggers_.Create("0000B012");
    auto bridge = StartBridge({"--reconnect", "1=vcan0", "2=vcan1"});
    ASSERT_EQ(loggers_.Ask("destroy " + std::to_string(id)), "ok");
    EXPECT_TRUE(bridge->AwaitText(1, "bridge: logger 0000B012 gone at ", 20000)) << bridge->Err();
    size_t seen = bridge->Err().size();
    // What other programs send meanwhile has no logger to go to: dropped, and counted.
    CanSocket vcan0("vcan0"), vcan1("vcan1");
    for (uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(vcan0.Send(Numbered(n, false)));
    loggers_.Create("0000B012");
    EXPECT_TRUE(bridge->AwaitText(1, "bridge: logger 0000B012 back at ", 20000, seen)) << bridge->Err();
    can_frame frame = Numbered(7, true), got{};
    ASSERT_TRUE(vcan0.Send(frame));
    ASSERT_TRUE(vcan1.Receive(got, 10000)) << "no frame through the logger that came back";
    EXPECT_EQ(got.can_id, frame.can_id);
    bridge->Signal(SIGTERM);
    // The gap while it waited makes the run incomplete; the summary names it.
    EXPECT_EQ(bridge->Wait(20000), 3) << bridge->Err();
    EXPECT_NE(bridge->Err().find("bridge: logger 0000B012 gone from "), std::string::npos) << bridge->Err();
    EXPECT_NE(bridge->Err().find("bridge: vcan0 > port 1: 1 queued, 5 not carried: 5 dropped while the logger was"),
              std::string::npos)
        << bridge->Err();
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
