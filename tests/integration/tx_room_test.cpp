// tx_room_test.cpp - KELPO_WaitCANTxRoom: a sender that met a full transmit buffer waits
// until the writer takes frames, a clear empties the buffer, the time passes or the
// slot closes.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "records.h"
#include "sim_fixture.h"
#include "tests/support/process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TxRoom : public SimTest {
protected:
    // Writes held back, port's ring filled until it refuses a frame.
    void Fill(uint16_t slot, uint8_t port) {
        ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
        const uint8_t data[1] = {0};
        for (int i = 0; i < 1000; i++) {
            int32_t r = KELPO_SetCANTxMsg(slot, port, 0, (uint32_t)i, 0, 1, data);
            if (r == RC_TX_FULL) return;
            ASSERT_EQ(RC_OK, r);
            if (i % 60 == 59) std::this_thread::sleep_for(milliseconds(3));  // the packer takes its batches
        }
        FAIL() << "the ring never filled";
    }
};

TEST_F(TxRoom, RoomReturnsAtOnce) {
    uint16_t slot = PlugAndOpen();
    auto start = Clock::now();
    EXPECT_EQ(RC_OK, KELPO_WaitCANTxRoom(slot, 1, KELPO_WAIT_FOREVER));
    EXPECT_EQ(RC_OK, KELPO_WaitCANTxRoom(slot, 2, 0));
    EXPECT_LT(Clock::now() - start, milliseconds(200));
}

// A full ring and writes held back: the wait returns only once the writer takes frames
// again, or a clear of that port's ring empties it; a clear of the other port does not.
TEST_F(TxRoom, PackerAndClearWakeTheWait) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    Fill(slot, 1);
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] { result = KELPO_WaitCANTxRoom(slot, 1, KELPO_WAIT_FOREVER); });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(RC_OK, KELPO_ClearCANTxBuf(slot, 2));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(-1, result.load()) << "returned while the ring was full";
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
    waiter.join();
    EXPECT_EQ(RC_OK, result.load());

    Fill(slot, 2);
    result = -1;
    std::thread second([&] { result = KELPO_WaitCANTxRoom(slot, 2, KELPO_WAIT_FOREVER); });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(RC_OK, KELPO_ClearCANTxBuf(slot, 2));
    second.join();
    EXPECT_EQ(RC_OK, result.load());
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
}

TEST_F(TxRoom, TimeoutReturnsTxFullWithoutBurningCpu) {
    uint16_t slot = PlugAndOpen();
    Fill(slot, 1);
    EXPECT_EQ(RC_TX_FULL, KELPO_WaitCANTxRoom(slot, 1, 0));
    double cpuBefore = ProcessCpuSeconds();
    auto start = Clock::now();
    EXPECT_EQ(RC_TX_FULL, KELPO_WaitCANTxRoom(slot, 1, 400));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpuBefore;
    EXPECT_GE(wall, 0.39);
    EXPECT_LT(wall, 2.0);
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
}

TEST_F(TxRoom, CloseWakesEveryWaitAndReturns) {
    uint16_t slot = PlugAndOpen();
    Fill(slot, 1);
    Fill(slot, 2);
    std::atomic<int32_t> results[2] = {{-1}, {-1}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&, i] { results[i] = KELPO_WaitCANTxRoom(slot, (uint8_t)(i + 1), KELPO_WAIT_FOREVER); });
    }
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    for (std::thread &t : waiters) t.join();
    for (auto &r : results) EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, r.load());
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_WaitCANTxRoom(slot, 1, 0));
}

TEST_F(TxRoom, SlotAndPortChecks) {
    uint16_t slot = PlugAndOpen();
    struct Case {
        uint16_t slot;
        uint8_t port;
        int32_t expected;
    } cases[] = {
        {8, 1, RC_LINK_BASE + LINK_BAD_SLOT},
        {0xFFFF, 3, RC_LINK_BASE + LINK_BAD_SLOT},
        {(uint16_t)(slot + 1), 0, RC_LINK_BASE + LINK_NOT_OPEN},
        {slot, 0, RC_BAD_PORT},
        {slot, 3, RC_BAD_PORT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, KELPO_WaitCANTxRoom(c.slot, c.port, KELPO_WAIT_FOREVER)) << c.slot << "/" << int(c.port);
    }
}

// Two senders on both ports, each waiting for room whenever a frame is refused: every
// frame leaves once, in order, and no wait runs into its generous limit.
TEST_F(TxRoom, SendersThatWaitForRoomLoseNothing) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    const uint32_t perPort = 3000;
    std::atomic<int> bad{0};
    auto sender = [&](uint8_t port) {
        const uint8_t data[2] = {port, 0};
        for (uint32_t i = 0; i < perPort; i++) {
            int32_t r;
            while ((r = KELPO_SetCANTxMsg(slot, port, 0, i & 0x7FF, 0, 2, data)) == RC_TX_FULL) {
                if (KELPO_WaitCANTxRoom(slot, port, 5000) != RC_OK) bad++;
            }
            if (r != RC_OK) bad++;
        }
    };
    std::thread a(sender, 1), b(sender, 2);
    std::vector<uint32_t> ids[2];
    std::vector<uint8_t> records(16 * 1000);
    bool complete = WaitFor(
        [&] {
            for (uint8_t port : {1, 2}) {
                int32_t n;
                while ((n = KELPOSIM_TakeTransmitted(device, port, records.data(), 1000)) > 0) {
                    for (int32_t i = 0; i < n; i++) ids[port - 1].push_back(GetLe32(&records[16 * i]) & 0x7FF);
                }
            }
            return ids[0].size() >= perPort && ids[1].size() >= perPort;
        },
        milliseconds(30000));
    a.join();
    b.join();
    ASSERT_TRUE(complete);
    EXPECT_EQ(0, bad.load());
    for (auto &port : ids) {
        ASSERT_EQ(perPort, port.size());
        for (uint32_t i = 0; i < perPort; i++) ASSERT_EQ(i & 0x7FF, port[i]);
    }
}

}  // namespace
