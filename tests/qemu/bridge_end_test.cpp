// bridge_end_test.cpp - how kelpo bridge ends and what it says in the QEMU guest: idle
// and terminated, a full transmit buffer, SIGTERM during bursts with every frame
// counted, CAN FD frames, and everything it prints within 79 columns of a terminal.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "bridge_fixture.h"
#include "quorix_kelpo.h"
#include "tests/support/numbered_frames.h"

namespace {

using namespace bridgetest;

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
    EXPECT_NE(Unwrapped(bridge->Err()).find(" refused by a full transmit buffer"), std::string::npos) << bridge->Err();
    arrived += taken();
    EXPECT_EQ(arrived, counts.queued) << "the logger sent what the bridge queued";

    // SIGTERM while the logger reads nothing: the frame waiting for room gets the
    // drain time and is counted, the frames behind it are counted unread, and frames
    // still queued are not counted (the logger sends at most those).
    bridge = StartBridge({"1=vcan0"});
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 1"), "ok");
    sendFrames(1000);
    usleep(300000);
    bridge->Signal(SIGTERM);
    ASSERT_EQ(bridge->Wait(20000), 0) << bridge->Err();
    ASSERT_EQ(gadgets.Ask("stall " + logger + " 0"), "ok");
    counts = SummaryOf(bridge->Err(), 1, "vcan0");
    EXPECT_EQ(counts.queued + counts.notQueued, 1000u) << bridge->Err();
    EXPECT_NE(Unwrapped(bridge->Err()).find(" 1 refused by a full transmit buffer, "), std::string::npos)
        << bridge->Err();
    EXPECT_NE(Unwrapped(bridge->Err()).find(" left unread\n"), std::string::npos) << bridge->Err();
    usleep(500000);
    EXPECT_LE(taken(), counts.queued);
}

// SIGTERM while frames pour in both ways: each frame is carried or counted as not
// carried. The logger's burst (60 reports, which the kernel holds at once) reaches
// vcan1 in order, as far as the summary says; of the burst sent on vcan0, the frames
// the summary counts as queued have all been sent by the logger, since the transmit
// buffer had the drain time to empty.
TEST_F(Bridge, TerminatedDuringBurstsCountsEveryFrameBothWays) {
    const int id = loggers_.Create("0000B016");
    loggers_.Ask("wired " + std::to_string(id) + " 0");
    loggers_.Ask("pace " + std::to_string(id) + " 0");  // the burst at once, not at the bus's rate
    auto bridge = StartBridge({"1=vcan0", "2=vcan1"});
    CanSocket vcan0("vcan0"), vcan1("vcan1");
    const uint32_t kFromLogger = 42 * 60, kToLogger = 3000;
    std::string hex;
    char byte[3];
    for (uint32_t n = 0; n < kFromLogger; ++n) {
        uint8_t record[24];
        numbered::RxRecord(n, record);
        for (uint8_t b : record) {
            snprintf(byte, sizeof byte, "%02x", b);
            hex += byte;
        }
    }
    ASSERT_EQ(loggers_.Ask("receive " + std::to_string(id) + " 2 " + hex), "ok");
    for (uint32_t n = 0; n < kToLogger; ++n) ASSERT_TRUE(vcan0.Send(Numbered(n, false)));
    bridge->Signal(SIGTERM);
    ASSERT_EQ(bridge->Wait(20000), 0) << bridge->Err();
    const std::string &err = bridge->Err();

    uint32_t written = 0;
    can_frame frame;
    while (vcan1.Receive(frame, 0)) {
        if (numbered::Le32(frame.data) != written) break;
        ++written;
    }
    const Summary toVcan1 = SummaryOf(err, 2, "vcan1"), fromVcan0 = SummaryOf(err, 1, "vcan0");
    RecordProperty("not_written", (int)toVcan1.notWritten);
    RecordProperty("not_queued", (int)fromVcan0.notQueued);
    EXPECT_EQ(toVcan1.written + toVcan1.notWritten, kFromLogger) << err;
    EXPECT_EQ(written, toVcan1.written) << "vcan1 carried frames in order up to the count written";
    EXPECT_EQ(fromVcan0.queued + fromVcan0.notQueued, kToLogger) << err;
    EXPECT_EQ(SentCount(loggers_, id, 1), fromVcan0.queued) << err;
}

// CAN FD frames on the interface, which a logger cannot send, are counted as not
// carried and warned of once; on a terminal of 80 columns nothing the bridge prints
// reaches the last column (15-character interface names, two ports).
TEST_F(Bridge, CanFdFramesCountedAndWarnedOfOnceWithin79Columns) {
    const std::string fd = "kelpo-status-01", classic = "kelpo-status-02";
    ASSERT_TRUE(interfaces_.Make(fd, true, true));
    ASSERT_TRUE(interfaces_.Make(classic));
    const int id = loggers_.Create("0000B017");
    loggers_.Ask("wired " + std::to_string(id) + " 0");
    Child bridge({kTool, "bridge", "1=" + fd, "2=" + classic}, 80);
    ASSERT_TRUE(bridge.AwaitText(1, "(Ctrl-C ends it)", 20000)) << bridge.Err();
    CanSocket fdSocket(fd), classicSocket(classic);
    canfd_frame fdFrame{};
    fdFrame.can_id = 0x123;
    fdFrame.len = 64;
    fdFrame.flags = CANFD_BRS;
    ASSERT_TRUE(fdSocket.SendFd(fdFrame));
    ASSERT_TRUE(fdSocket.SendFd(fdFrame));
    ASSERT_TRUE(fdSocket.Send(Numbered(5, false)));
    ASSERT_TRUE(classicSocket.Send(Numbered(6, true)));
    uint64_t sent = 0;
    for (int i = 0; i < 2000 && sent == 0; ++i) {
        sent = SentCount(loggers_, id, 1);
        if (sent == 0) usleep(5000);
    }
    EXPECT_EQ(sent, 1u) << bridge.Err();
    // A status line is drawn once a second.
    EXPECT_TRUE(bridge.AwaitText(1, "frames/s", 5000)) << bridge.Err();
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.Wait(20000), 0) << bridge.Err();

    const std::string text = std::regex_replace(bridge.Err(), std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
    std::string wide, piece;
    std::istringstream pieces(text);
    while (std::getline(pieces, piece, '\n')) {
        std::istringstream parts(piece);
        std::string part;
        while (std::getline(parts, part, '\r'))
            if (part.size() >= 80) wide += part + "\n";
    }
    EXPECT_EQ(wide, "");
    // The terminal's line ends, and the status lines' returns, as line ends.
    const std::string lines = Unwrapped(std::regex_replace(text, std::regex("\r\n?"), "\n"));
    const std::string warning = "bridge: a CAN FD frame came on " + fd + "; a logger sends only classic frames";
    const size_t first = lines.find(warning);
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find(warning, first + 1), std::string::npos) << "warned twice:\n" << lines;
    EXPECT_NE(lines.find("bridge: " + fd + " > port 1: 1 queued, 2 not carried: 2 CAN FD\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("bridge: " + classic + " > port 2: 1 queued, 0 not carried\n"), std::string::npos) << lines;
}

}  // namespace
