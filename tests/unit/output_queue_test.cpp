// output_queue_test.cpp - the slot check and the 8-report output queue.
#include <gtest/gtest.h>

#include <vector>

#include "slot_fixture.h"

namespace {

using OutputQueue = ManualSlot;

TEST(SlotCheck, BadIndexThenClosedSlot) {
    EXPECT_EQ(LINK_BAD_SLOT, CheckSlot(8));
    EXPECT_EQ(LINK_BAD_SLOT, CheckSlot(0xFFFF));
    EXPECT_EQ(LINK_NOT_OPEN, CheckSlot(3));
    EXPECT_EQ(LINK_NOT_OPEN, GetLastWriteError(3));
    uint8_t packet[1100] = {};
    // The slot tests come before the length test.
    EXPECT_EQ(LINK_NOT_OPEN, SubmitPacket(3, packet, 1100));
    EXPECT_EQ(LINK_BAD_SLOT, SubmitPacket(8, packet, 1100));
}

TEST_F(OutputQueue, HoldsEightReportsThenRefuses) {
    uint8_t packet[6] = {0x24, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; i++) {
        packet[2] = (uint8_t)i;
        ASSERT_EQ(0, SubmitPacket(kSlot, packet, 6)) << i;
    }
    EXPECT_EQ(LINK_QUEUE_FULL, SubmitPacket(kSlot, packet, 6));
    EXPECT_EQ(8, QueueCount(slot));
    for (int i = 0; i < 8; i++) EXPECT_EQ(i, TakeQueuedReport()[3]);  // in order, behind report ID
}

TEST_F(OutputQueue, LengthLimitsAndZeroFill) {
    std::vector<uint8_t> big(1025, 0xAA);
    EXPECT_EQ(LINK_TOO_LONG, SubmitPacket(kSlot, big.data(), 1025));
    EXPECT_EQ(0, QueueCount(slot));
    ASSERT_EQ(0, SubmitPacket(kSlot, big.data(), 1024));
    ASSERT_EQ(0, SubmitPacket(kSlot, big.data(), 0));
    std::vector<uint8_t> full = TakeQueuedReport();
    EXPECT_EQ(0, full[0]);
    EXPECT_EQ(std::vector<uint8_t>(1024, 0xAA), std::vector<uint8_t>(full.begin() + 1, full.end()));
    EXPECT_EQ(std::vector<uint8_t>(1025, 0), TakeQueuedReport());  // the entry was reused dirty before
}

TEST_F(OutputQueue, SlotIndexUsesLow16Bits) {
    uint8_t packet[6] = {};
    EXPECT_EQ(0, SubmitPacket(0x10000u + kSlot, packet, 6));
    EXPECT_EQ(1, QueueCount(slot));
}

TEST_F(OutputQueue, IndicesWrapAt2To32) {
    slot->queueWriteIndex = slot->queueReadIndex = 0xFFFFFFFDu;
    uint8_t packet[6] = {};
    for (int i = 0; i < 6; i++) {
        packet[5] = (uint8_t)i;
        ASSERT_EQ(0, SubmitPacket(kSlot, packet, 6));
    }
    EXPECT_EQ(3u, slot->queueWriteIndex);
    EXPECT_EQ(6u, slot->queueWriteIndex - slot->queueReadIndex);
    for (int i = 0; i < 6; i++) EXPECT_EQ(i, TakeQueuedReport()[6]);
    EXPECT_EQ(0, QueueCount(slot));
}

}  // namespace
