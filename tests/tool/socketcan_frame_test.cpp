// socketcan_frame_test.cpp - the bridge's frame conversion between the logger's frames
// and SocketCAN's classic frames, both ways, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/socketcan_frame.h"

namespace kelpo {
namespace {

Frame MakeFrame(bool extended, bool remote, uint32_t identifier, uint8_t length, std::vector<uint8_t> data = {}) {
    Frame frame;
    frame.extended = extended;
    frame.remote = remote;
    frame.identifier = identifier;
    frame.length = length;
    if (!data.empty()) std::memcpy(frame.data, data.data(), data.size());
    return frame;
}

can_frame MakeCan(canid_t id, uint8_t len, std::vector<uint8_t> data = {}, uint8_t len8 = 0) {
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = id;
    frame.len = len;
    frame.len8_dlc = len8;
    if (!data.empty()) std::memcpy(frame.data, data.data(), data.size());
    return frame;
}

std::string Show(const can_frame &f) {
    char text[96];
    std::snprintf(text, sizeof text, "id %08X len %u len8 %u data %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id,
                  f.len, f.len8_dlc, f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6],
                  f.data[7]);
    return text;
}

bool SameCan(const can_frame &a, const can_frame &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const std::vector<uint8_t> kEight = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Frames that the conversion carries unchanged in both directions.
struct BothWays {
    const char *name;
    Frame frame;
    can_frame socketCan;
};

TEST(SocketCanFrame, BothWays) {
    const BothWays cases[] = {
        {"standard, 4 bytes", MakeFrame(false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}),
         MakeCan(0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"standard, no data", MakeFrame(false, false, 0x7FF, 0), MakeCan(0x7FF, 0)},
        {"standard, 8 bytes, identifier 0", MakeFrame(false, false, 0, 8, kEight), MakeCan(0, 8, kEight)},
        {"extended, 8 bytes", MakeFrame(true, false, 0x1F334455, 8, kEight),
         MakeCan(0x1F334455 | CAN_EFF_FLAG, 8, kEight)},
        {"extended, small identifier", MakeFrame(true, false, 0x5, 1, {0xA5}), MakeCan(0x5 | CAN_EFF_FLAG, 1, {0xA5})},
        {"standard remote", MakeFrame(false, true, 0x321, 0), MakeCan(0x321 | CAN_RTR_FLAG, 0)},
        {"standard remote with a length", MakeFrame(false, true, 0x321, 3), MakeCan(0x321 | CAN_RTR_FLAG, 3)},
        {"extended remote", MakeFrame(true, true, 0x1FFFFFFF, 8), MakeCan(0x1FFFFFFF | CAN_EFF_FLAG | CAN_RTR_FLAG, 8)},
        {"length code 9", MakeFrame(false, false, 0x10, 9, kEight), MakeCan(0x10, 8, kEight, 9)},
        {"length code 15, extended", MakeFrame(true, false, 0x10, 15, kEight),
         MakeCan(0x10 | CAN_EFF_FLAG, 8, kEight, 15)},
    };
    for (const BothWays &c : cases) {
        SCOPED_TRACE(c.name);
        can_frame out = ToSocketCan(c.frame);
        EXPECT_TRUE(SameCan(out, c.socketCan)) << Show(out) << " expected " << Show(c.socketCan);
        Frame back;
        ASSERT_TRUE(FromSocketCan(c.socketCan, back));
        EXPECT_EQ(back, c.frame) << FormatFrame(back) << " expected " << FormatFrame(c.frame);
        EXPECT_EQ(0, std::memcmp(back.data, c.frame.data, 8)) << "bytes past the length are zero";
    }
}

// Logger frames that no classic frame holds as they are: cut to what one does.
struct ToCan {
    const char *name;
    Frame frame;
    can_frame expected;
};

TEST(SocketCanFrame, LoggerToSocketCanCutsWhatDoesNotFit) {
    Frame stale = MakeFrame(false, false, 0x100, 2, kEight);  // bytes behind the length left over
    Frame remoteWithData = MakeFrame(true, true, 0x100, 4, kEight);
    const ToCan cases[] = {
        {"standard identifier above 11 bits", MakeFrame(false, false, 0xFFFF, 1, {1}), MakeCan(0x7FF, 1, {1})},
        {"extended identifier above 29 bits", MakeFrame(true, false, 0xFFFFFFFF, 0),
         MakeCan(0x1FFFFFFF | CAN_EFF_FLAG, 0)},
        {"bytes past the length", stale, MakeCan(0x100, 2, {0x11, 0x22})},
        {"remote frame carries no data", remoteWithData, MakeCan(0x100 | CAN_EFF_FLAG | CAN_RTR_FLAG, 4)},
    };
    for (const ToCan &c : cases) {
        SCOPED_TRACE(c.name);
        can_frame out = ToSocketCan(c.frame);
        EXPECT_TRUE(SameCan(out, c.expected)) << Show(out) << " expected " << Show(c.expected);
    }
}

// SocketCAN frames that other programs may write: taken as a logger can send them.
struct FromCan {
    const char *name;
    can_frame socketCan;
    bool accepted;
    Frame expected;
};

TEST(SocketCanFrame, SocketCanToLoggerTakesWhatTheLoggerSends) {
    can_frame junk = MakeCan(0x123, 3, kEight);  // another program left bytes behind its length
    can_frame remoteJunk = MakeCan(0x123 | CAN_RTR_FLAG, 2, kEight);
    const FromCan cases[] = {
        {"error frame", MakeCan(CAN_ERR_FLAG | 0x4, 8, kEight), false, Frame()},
        {"standard identifier above 11 bits", MakeCan(0x1234, 0), true, MakeFrame(false, false, 0x234, 0)},
        {"length above 8", MakeCan(0x1, 12, kEight), true, MakeFrame(false, false, 0x1, 8, kEight)},
        {"len8_dlc without length 8", MakeCan(0x1, 7, kEight, 12), true,
         MakeFrame(false, false, 0x1, 7, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})},
        {"len8_dlc of 8 or less", MakeCan(0x1, 8, kEight, 5), true, MakeFrame(false, false, 0x1, 8, kEight)},
        {"bytes past the length", junk, true, MakeFrame(false, false, 0x123, 3, {0x11, 0x22, 0x33})},
        {"remote frame's bytes", remoteJunk, true, MakeFrame(false, true, 0x123, 2)},
    };
    for (const FromCan &c : cases) {
        SCOPED_TRACE(c.name);
        Frame out = MakeFrame(true, true, 0xABC, 5, {9, 9, 9});
        const Frame before = out;
        ASSERT_EQ(FromSocketCan(c.socketCan, out), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(out, before) << "a refused frame leaves the output alone";
            continue;
        }
        EXPECT_EQ(out, c.expected) << FormatFrame(out) << " expected " << FormatFrame(c.expected);
        EXPECT_EQ(0, std::memcmp(out.data, c.expected.data, 8)) << "bytes past the length are zero";
    }
}

}  // namespace
}  // namespace kelpo
