// dispatch_test.cpp - received packets sorted by kind and code into mailbox and rings,
// malformed ones included.
#include <gtest/gtest.h>

#include <vector>

#include "buffers/dispatch.h"
#include "protocol/packet.h"
#include "slot_fixture.h"

namespace {

using Dispatch = ManualSlot;

std::vector<uint8_t> Packet(uint8_t kind, uint16_t code, uint16_t lengthField, uint8_t fill) {
    std::vector<uint8_t> p(1024, 0);
    p[0] = kind;
    p[2] = (uint8_t)code;
    p[3] = (uint8_t)(code >> 8);
    p[4] = (uint8_t)lengthField;
    p[5] = (uint8_t)(lengthField >> 8);
    for (size_t i = 6; i < p.size(); i++) p[i] = (uint8_t)(fill + i);
    return p;
}

TEST_F(Dispatch, AnswersGoToTheMailbox) {
    std::vector<uint8_t> ack = Packet(PK_ACK, 7, 0, 0);
    DispatchPacket(kSlot, ack.data());
    EXPECT_EQ(1, exchange->mailboxReady.load());
    EXPECT_EQ(0, memcmp(exchange->mailbox, ack.data(), 6));

    // A second answer overwrites the first; a NAK is stored like an ACK.
    std::vector<uint8_t> nak = Packet(PK_NAK, 1, 3, 0x40);
    DispatchPacket(kSlot, nak.data());
    EXPECT_EQ(1, exchange->mailboxReady.load());
    EXPECT_EQ(0, memcmp(exchange->mailbox, nak.data(), 9));
}

TEST_F(Dispatch, OversizedAnswerIsCutToThePacket) {
    memset(exchange->mailbox, 0xEE, sizeof exchange->mailbox);
    std::vector<uint8_t> ack = Packet(PK_ACK, 0, 2000, 1);
    DispatchPacket(kSlot, ack.data());
    EXPECT_EQ(0, memcmp(exchange->mailbox, ack.data(), 1024));
}

TEST_F(Dispatch, DataRecordsGoToTheirPort) {
    DispatchPacket(kSlot, Packet(PK_DATA, 0x10, 48, 0).data());
    EXPECT_EQ(48u, RxBytes(1));
    EXPECT_EQ(0u, RxBytes(2));
    DispatchPacket(kSlot, Packet(PK_DATA, 0x11, 24, 0).data());
    EXPECT_EQ(24u, RxBytes(2));
    uint8_t record[24];
    ASSERT_EQ(0, GetRxBuf(block, 1, record, 24));
    EXPECT_EQ(6, record[0]);  // payload as it came
}

TEST_F(Dispatch, OtherPacketsChangeNothing) {
    struct Case {
        uint8_t kind;
        uint16_t code;
    } cases[] = {{PK_DATA, 0x00}, {PK_DATA, 0x01}, {PK_DATA, 0x12}, {PK_DATA, 0xE0}, {PK_DATA, 0x110},
                 {PK_GET, 0x10},  {PK_SET, 0x11},  {0x00, 0x10},    {0x55, 0x10}};
    for (const Case &c : cases) {
        DispatchPacket(kSlot, Packet(c.kind, c.code, 48, 0).data());
        EXPECT_EQ(0u, RxBytes(1) + RxBytes(2)) << int(c.kind) << " " << c.code;
        EXPECT_EQ(0, exchange->mailboxReady.load());
    }
}

TEST_F(Dispatch, MalformedDataKeepsRecordBoundaries) {
    struct Case {
        uint16_t lengthField;
        uint32_t stored;
    } cases[] = {{0, 0}, {23, 0}, {25, 24}, {50, 48}, {1018, 1008}, {2000, 1008}, {0xFFFF, 1008}};
    for (const Case &c : cases) {
        ClearRxBuf(block, 1);
        DispatchPacket(kSlot, Packet(PK_DATA, 0x10, c.lengthField, 0).data());
        EXPECT_EQ(c.stored, RxBytes(1)) << c.lengthField;
    }
}

TEST_F(Dispatch, PayloadThatDoesNotFitIsDroppedWhole) {
    block->rx[0].byteCount = block->rx[0].writeOffset = RX_RING_LIMIT - 24;
    DispatchPacket(kSlot, Packet(PK_DATA, 0x10, 48, 0).data());
    EXPECT_EQ(RX_RING_LIMIT - 24, RxBytes(1));
    DispatchPacket(kSlot, Packet(PK_DATA, 0x10, 24, 0).data());  // a later one that fits is stored
    EXPECT_EQ(RX_RING_LIMIT, RxBytes(1));
}

}  // namespace
