// tool_text_test.cpp - the kelpo tool's pure parts: sub-second text, candump filters,
// log-line reading, replay's gap arithmetic, frame bit lengths, SocketCAN bytes and
// the bridge's status lines and summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "formats/bridge_text.h"
#include "formats/bus_load.h"
#include "formats/frame_filter.h"
#include "formats/frame_text.h"
#include "formats/pcapng_writer.h"
#include "formats/received_frames.h"
#include "formats/replay_timing.h"

namespace kelpo {
namespace {

Frame Parsed(const char *text) {
    Frame frame;
    std::string why;
    EXPECT_TRUE(ParseFrame(text, frame, why)) << text << ": " << why;
    return frame;
}

TEST(SubSecondText, FixedWidthFractionForPowersOfTenElseRawCountAtFullWidth) {
    struct Case {
        uint32_t count, hz;
        const char *text;
    } cases[] = {
        {97747, 1000000, ".097747"},
        {0, 1000000, ".000000"},
        {999999, 1000000, ".999999"},
        {5, 1000, ".005"},
        {7, 10, ".7"},
        {1234, 32768, "+01234"},
        {32767, 32768, "+32767"},
        {1000000, 1000000, "+1000000"},  // out of range: raw
        {16777215, 1, "+16777215"},
    };
    for (const Case &c : cases) EXPECT_EQ(FormatSubSecond(c.count, c.hz), c.text) << c.count << " at " << c.hz;
}

TEST(FrameFilters, CandumpSyntaxInverseFlagsAndJoin) {
    const Frame standard = Parsed("123#01"), extended = Parsed("00000123#02"), remote = Parsed("123#R"),
                other = Parsed("124#03"), bigExtended = Parsed("12345678#");
    struct Case {
        const char *filters;
        bool standard, extended, remote, other, bigExtended;
    } cases[] = {
        {"123:7FF", true, true, true, false, false},
        {"123~7FF", false, false, false, true, true},
        {"123:C00007FF", true, false, false, false, false},       // standard data frames only
        {"123:400007FF", true, true, false, false, false},        // data frames only
        {"00000123:9FFFFFFF", false, true, false, false, false},  // eight digits: extended
        {"12345678:1FFFFFFF", false, false, false, false, true},
        {"12345678:9FFFFFFF", false, false, false, false, true},
        {"123:7FF,124:7FF", true, true, true, true, false},
        {"123:7FF,40000000~40000000,j", true, true, false, false, false},
        {"0:0", true, true, true, true, true},
    };
    for (const Case &c : cases) {
        FrameFilters filters;
        std::string why;
        ASSERT_TRUE(AddFilters(c.filters, filters, why)) << c.filters << ": " << why;
        EXPECT_EQ(filters.Passes(standard), c.standard) << c.filters;
        EXPECT_EQ(filters.Passes(extended), c.extended) << c.filters;
        EXPECT_EQ(filters.Passes(remote), c.remote) << c.filters;
        EXPECT_EQ(filters.Passes(other), c.other) << c.filters;
        EXPECT_EQ(filters.Passes(bigExtended), c.bigExtended) << c.filters;
    }
    for (const char *bad : {"123", "123:", ":7FF", "12G:7FF", "123:7FF,", "123456789:7FF", "123;7FF"}) {
        FrameFilters filters;
        std::string why;
        EXPECT_FALSE(AddFilters(bad, filters, why)) << bad;
    }
}

TEST(LogLines, FramesUnsendableAndBadLines) {
    struct Case {
        const char *line;
        LogLineKind kind;
        int64_t seconds;
        uint32_t micros;
    } cases[] = {
        {"(1735000000.123456) can1 123#DEADBEEF", LogLineKind::Frame, 1735000000, 123456},
        {" (0000000001.000001) vcan0 1F334455#R T", LogLineKind::Frame, 1, 1},
        {"(999999999999999999.999999) can1 123#", LogLineKind::Frame, 999999999999999999, 999999},
        {"(18446744063.709552) can2 7FF#00", LogLineKind::Frame, 18446744063, 709552},
        {"(1.000000) can1 123##1AABB", LogLineKind::Unsendable, 1, 0},
        {"(1.000000) can1 20000080#0000000000000000", LogLineKind::Unsendable, 1, 0},
        {"(1.000000) can1 123#1122334455667788_C", LogLineKind::Unsendable, 1, 0},
        {"(1000000000000000000.000000) can1 123#", LogLineKind::Bad, 0, 0},  // 19 digits
        {"(1735000000.5) can1 123#00", LogLineKind::Bad, 0, 0},
        {"(1735000000.123456) can1", LogLineKind::Bad, 0, 0},
        {"(-1.000000) can1 123#", LogLineKind::Bad, 0, 0},
        {"(1.000000) can1 800#", LogLineKind::Bad, 0, 0},
        {"1735000000.123456 can1 123#", LogLineKind::Bad, 0, 0},
    };
    for (const Case &c : cases) {
        LogLine entry;
        std::string why;
        EXPECT_EQ(ReadLogLine(c.line, entry, why), c.kind) << c.line;
        if (c.kind == LogLineKind::Bad) continue;
        EXPECT_EQ(entry.seconds, c.seconds) << c.line;
        EXPECT_EQ(entry.microseconds, c.micros) << c.line;
    }
    // What the formatter writes reads back as it was.
    LogLine written;
    written.seconds = 42;
    written.microseconds = 7;
    written.interface = "can2";
    written.frame = Parsed("1F334455#R3");
    LogLine read;
    std::string why;
    ASSERT_EQ(ReadLogLine(FormatLogLine(written), read, why), LogLineKind::Frame);
    EXPECT_EQ(read.seconds, 42);
    EXPECT_EQ(read.microseconds, 7u);
    EXPECT_EQ(read.interface, "can2");
    EXPECT_TRUE(read.frame == written.frame);
}

LogLine Stamp(int64_t seconds, uint32_t micros) {
    LogLine line;
    line.seconds = seconds;
    line.microseconds = micros;
    return line;
}

TEST(ReplayTiming, GapsBackwardsCappedAndExtremeStamps) {
    const int64_t none = kLongestGapUs;
    const int64_t most = 999999999999999999;
    struct Case {
        LogLine from, to;
        int64_t cap, gap;
    } cases[] = {
        {Stamp(1735000000, 0), Stamp(1735000000, 400000), none, 400000},
        {Stamp(1735000000, 900000), Stamp(1735000001, 100000), none, 200000},
        {Stamp(1735000000, 0), Stamp(1735003600, 0), none, 3600000000LL},
        {Stamp(1735000000, 0), Stamp(1735003600, 0), 250000, 250000},  // -g 250
        {Stamp(1735000001, 0), Stamp(1735000000, 999999), none, 0},    // backwards: at once
        {Stamp(18446744063, 709552), Stamp(1735000000, 0), none, 0},
        {Stamp(1735000000, 0), Stamp(18446744063, 709552), none, kLongestGapUs},
        {Stamp(0, 0), Stamp(most, 999999), none, kLongestGapUs},
        {Stamp(most, 999999), Stamp(0, 0), none, 0},
        {Stamp(0, 0), Stamp(most, 999999), 5000, 5000},
        {Stamp(5, 5), Stamp(5, 5), none, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GapMicroseconds(c.from, c.to, c.cap), c.gap) << c.from.seconds << " -> " << c.to.seconds;
    }
}

TEST(ReplayTiming, DueTimesStayWithinReachOfNow) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(NextDue(now, 400000, now), now + std::chrono::microseconds(400000));
    // Behind the log: due times keep the log's pace from where they were.
    const Clock::time_point behind = now - std::chrono::seconds(10);
    EXPECT_EQ(NextDue(behind, 1000000, now), behind + std::chrono::seconds(1));
    // A long run of the longest gaps never passes the limit after now.
    Clock::time_point due = now;
    for (int i = 0; i < 100; ++i) due = NextDue(due, kLongestGapUs, now);
    EXPECT_EQ(due, now + std::chrono::microseconds(kLongestGapUs));
    EXPECT_EQ(NextDue(due, std::numeric_limits<int64_t>::max(), now), due);
}

TEST(BusLoad, WorstCaseStuffedFrameBits) {
    struct Case {
        const char *frame;
        uint32_t bits;
    } cases[] = {
        {"123#", 55},                        // 47 + 8 stuff bits
        {"123#1122334455667788", 135},       // 47 + 64 + 24
        {"123#R8", 55},                      // a remote frame carries no data
        {"12345678#", 80},                   // 67 + 13
        {"12345678#1122334455667788", 160},  // 67 + 64 + 29
        {"123#11", 65},                      // 47 + 8 + 10
    };
    for (const Case &c : cases) EXPECT_EQ(FrameBits(Parsed(c.frame)), c.bits) << c.frame;
}

TEST(SocketCan, IdentifierFlagsLengthAndData) {
    uint8_t bytes[16];
    SocketCanBytes(Parsed("1F334455#1122"), bytes);
    const uint8_t extended[16] = {0x9F, 0x33, 0x44, 0x55, 2, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, extended, 16), 0);
    SocketCanBytes(Parsed("123#R4"), bytes);
    const uint8_t remote[16] = {0x40, 0x00, 0x01, 0x23, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, remote, 16), 0);
    SocketCanBytes(Parsed("7FF#1122334455667788_C"), bytes);
    const uint8_t long_code[16] = {0, 0, 0x07, 0xFF, 8, 0, 0, 12, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(bytes, long_code, 16), 0);
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

TEST(BridgeText, SummaryCountsEachWayAndNamesOnlyTheReasonsThatHappened) {
    PortTally tally;
    tally.port = 2;
    tally.interface = "vcan1";
    tally.written = 10000;
    tally.queued = 9000;
    EXPECT_EQ(Joined(PortSummaryLines(tally)),
              "bridge: port 2 > vcan1: 10000 written, 0 not carried\n"
              "bridge: vcan1 > port 2: 9000 queued, 0 not carried\n");
    tally.lost = 3;
    tally.left = 4;
    tally.full = 5;
    tally.unsendable = 1;
    tally.unread = 2;
    EXPECT_EQ(Joined(PortSummaryLines(tally)),
              "bridge: port 2 > vcan1: 10000 written, 7 not carried: 3 lost in a full receive\n"
              "  buffer, 4 left in the receive buffer\n"
              "bridge: vcan1 > port 2: 9000 queued, 8 not carried: 5 refused by a full\n"
              "  transmit buffer, 1 CAN FD, 2 left unread\n");
    // A logger that went: what the interface sent meanwhile, and what it had queued.
    tally.gone = 6;
    tally.txLost = 7;
    EXPECT_EQ(Joined(PortSummaryLines(tally)).substr(Joined(PortSummaryLines(tally)).find("bridge: vcan1")),
              "bridge: vcan1 > port 2: 9000 queued, 21 not carried: 5 refused by a full\n"
              "  transmit buffer, 1 CAN FD, 2 left unread, 6 dropped while the logger was\n"
              "  gone, 7 queued but lost on the way to the logger\n");
    EXPECT_NE(Joined(PortStatusLines(tally, 0, 0)).find("21 not carried"), std::string::npos);
}

// A terminal of 80 columns wraps a line that reaches the last one, which spoils a
// redraw in place: every line stays within 79, with the longest interface name and
// every count large.
TEST(BridgeText, EveryLineFitsSeventyNineColumns) {
    PortTally tally;
    tally.port = 1;
    tally.interface = "fifteen-chars-0";
    const uint64_t big = 123456789012345678ull;
    for (uint64_t *count : {&tally.written, &tally.lost, &tally.refused, &tally.left, &tally.queued, &tally.full,
                            &tally.overflow, &tally.unsendable, &tally.unread, &tally.gone, &tally.txLost})
        *count = big;
    std::vector<std::string> lines = PortSummaryLines(tally);
    for (const std::string &line : PortStatusLines(tally, 999999.9, 999999.9)) lines.push_back(line);
    lines.push_back(kQueuedFramesNote);
    for (const std::string &line : lines) EXPECT_LE(line.size(), 79u) << line;
    // A word longer than a line is not cut.
    EXPECT_EQ(WrapText("a " + std::string(100, 'x') + " b"),
              (std::vector<std::string>{"a", "  " + std::string(100, 'x'), "  b"}));
    EXPECT_NE(Joined(lines).find("fifteen-chars-0 > port 1  999999.9 frames/s, 740740734074074068 not carried"),
              std::string::npos)
        << Joined(lines);
}

}  // namespace
}  // namespace kelpo
