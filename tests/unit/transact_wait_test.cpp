// transact_wait_test.cpp - the exchange's wait for its answer, driven by hand: the flag
// decides, a wake-up only makes it look.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "buffers/dispatch.h"
#include "protocol/packet.h"
#include "protocol/transact.h"
#include "slot_fixture.h"

namespace {

using TransactWait = ManualSlot;

// A logger that answers each request the moment it is queued, so that the answer is
// often stored before the requester has begun to wait, and otherwise while it waits.
TEST_F(TransactWait, AnswerStoredBeforeOrDuringTheWaitIsTakenAtOnce) {
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) {
            PlatformLockAcquire(&slot->queueLock);
            if (QueueCount(slot) == 0) {
                PlatformLockRelease(&slot->queueLock);
                continue;
            }
            std::vector<uint8_t> request = TakeQueuedReport();
            PlatformLockRelease(&slot->queueLock);
            uint8_t ack[PACKET_MAX_BYTES] = {};
            BuildSetPacket(request[3], 2, &request[7], ack);  // echoes the request's number
            ack[0] = PK_ACK;
            DispatchPacket(kSlot, ack);
        }
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (uint16_t i = 0; i < 500; i++) {
        uint8_t request[PACKET_MAX_BYTES], answer[PACKET_MAX_BYTES] = {};
        uint8_t number[2] = {(uint8_t)i, (uint8_t)(i >> 8)};
        uint32_t length = BuildGetPacket(0x20, 2, number, request);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(RC_OK, Transact(kSlot, request, length, answer)) << i;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        ASSERT_EQ(PK_ACK, answer[0]);
        ASSERT_EQ(i, answer[6] | answer[7] << 8) << "an answer of another request";
    }
    stop = true;
    logger.join();
    // An answer missed by the wait would have cost the whole 2000 ms timeout.
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
}

// Answers stored before the request are not its answer: the wait finds the flag clear
// and waits on: with no answer the exchange still times out after the full 2000 ms.
TEST_F(TransactWait, LeftoverSignalsAreNotAnswers) {
    uint8_t stale[PACKET_MAX_BYTES] = {PK_ACK};
    DispatchPacket(kSlot, stale);
    DispatchPacket(kSlot, stale);
    uint8_t request[PACKET_MAX_BYTES], answer[PACKET_MAX_BYTES] = {};
    uint32_t length = BuildGetPacket(0x01, 0, nullptr, request);
    uint32_t start = PlatformTickMs();
    EXPECT_EQ(RC_TIMEOUT, Transact(kSlot, request, length, answer));
    EXPECT_GT((uint32_t)(PlatformTickMs() - start), (uint32_t)ANSWER_TIMEOUT_MS);
    EXPECT_EQ(0, exchange->mailboxReady.load());
}

}  // namespace
