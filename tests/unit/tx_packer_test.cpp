// tx_packer_test.cpp - transmit records and the packer that moves them into data
// packets: batches of 60, alternation between the ports, nothing lost to a full queue.
#include <gtest/gtest.h>

#include <vector>

#include "buffers/can_tx.h"
#include "protocol/byte_order.h"
#include "protocol/packet.h"
#include "slot_fixture.h"

namespace {

TEST(TxRecord, BuildsIdLengthAndData) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        uint8_t extended;
        uint32_t identifier;
        uint8_t remote;
        uint8_t length;
        uint32_t idWord;
        uint32_t lenWord;
    } cases[] = {
        {0, 0xFFFFF923, 0, 3, 0x123, 3},       // standard: bits 0-10 only
        {1, 0xFFFFFFFF, 0, 8, 0x9FFFFFFF, 8},  // extended: bits 0-28 and 31
        {1, 0xFFFFFFFF, 1, 8, 0xDFFFFFFF, 8},  // ... and remote
        {0, 0x7FF, 7, 12, 0x400007FF, 8},      // length above 8 counts as 8
        {0, 0x100, 0, 0, 0x100, 0},
    };
    for (const Case &c : cases) {
        uint8_t record[16];
        memset(record, 0xEE, sizeof record);
        BuildTxRecord(c.extended, c.identifier, c.remote, c.length, data, record);
        EXPECT_EQ(c.idWord, ReadLe32(record)) << c.identifier;
        EXPECT_EQ(c.lenWord, ReadLe32(record + 4));
        for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(i < c.lenWord ? data[i] : 0, record[8 + i]) << i;
    }
    uint8_t record[16];
    BuildTxRecord(0, 1, 0, 0, nullptr, record);  // length 0: the data pointer is not read
    EXPECT_EQ(0u, ReadLe32(record + 8) | ReadLe32(record + 12));
}

class TxPacker : public ManualSlot {
protected:
    void Queue(uint8_t port, int count, uint32_t firstId = 0) {
        for (int i = 0; i < count; i++) {
            uint8_t record[16];
            BuildTxRecord(0, firstId + (uint32_t)i, 0, 0, nullptr, record);
            ASSERT_EQ(16, PutTxBuf(block, port, record, 16));
        }
    }
    // Code and payload length of the next queued packet, which leaves the queue.
    std::pair<uint16_t, uint16_t> Sent() {
        std::vector<uint8_t> report = TakeQueuedReport();
        EXPECT_EQ(PK_DATA, report[1]);
        return {ReadLe16(&report[3]), ReadLe16(&report[5])};
    }
};

TEST_F(TxPacker, SendsSixtyRecordsPerPacket) {
    Queue(1, 100);
    EXPECT_EQ(0, PackTxBuf(kSlot));
    EXPECT_EQ(0, PackTxBuf(kSlot));
    using Sent_ = std::pair<uint16_t, uint16_t>;
    EXPECT_EQ(Sent_(0, 960), Sent());
    EXPECT_EQ(Sent_(0, 640), Sent());
    EXPECT_EQ(0, PackTxBuf(kSlot));
    EXPECT_EQ(0, QueueCount(slot));
}

TEST_F(TxPacker, AlternatesWhileBothPortsHaveFrames) {
    Queue(1, 127);
    Queue(2, 70);
    std::vector<uint16_t> codes;
    while (PackTxBuf(kSlot) == 0 && QueueCount(slot) > 0) codes.push_back(Sent().first);
    EXPECT_EQ(std::vector<uint16_t>({0, 1, 0, 1, 0}), codes);
    EXPECT_EQ(1, block->lastTxPort);
}

TEST_F(TxPacker, NothingWaitingKeepsThePort) {
    block->lastTxPort = 2;
    EXPECT_EQ(0, PackTxBuf(kSlot));
    EXPECT_EQ(0, QueueCount(slot));
    EXPECT_EQ(2, block->lastTxPort);
    Queue(2, 1);  // only port 2 busy: served on every call
    EXPECT_EQ(0, PackTxBuf(kSlot));
    EXPECT_EQ(1, Sent().first);
}

TEST_F(TxPacker, FullQueueLeavesTheRecordsInTheRing) {
    uint8_t filler[6] = {};
    for (int i = 0; i < 8; i++) ASSERT_EQ(0, SubmitPacket(kSlot, filler, 6));
    Queue(1, 5, 0x100);
    EXPECT_EQ(LINK_QUEUE_FULL, PackTxBuf(kSlot));
    EXPECT_EQ(80u, block->tx[0].byteCount);
    TakeReport(slot);
    EXPECT_EQ(0, PackTxBuf(kSlot));
    EXPECT_EQ(0u, block->tx[0].byteCount);
    slot->queueReadIndex += 7;
    slot->queueCount -= 7;
    std::vector<uint8_t> report = TakeQueuedReport();
    EXPECT_EQ(80, ReadLe16(&report[5]));
    EXPECT_EQ(0x100u, ReadLe32(&report[7]));  // the first record that had waited
}

}  // namespace
