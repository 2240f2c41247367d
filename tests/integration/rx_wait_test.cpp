// rx_wait_test.cpp - waiting for received frames, the count of frames dropped for want
// of room, and the result texts, through the exports against the simulator build.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "records.h"
#include "sim_fixture.h"
#include "tests/support/process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using RxWait = SimTest;

std::vector<uint8_t> Records(uint32_t count, uint32_t firstId = 0) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; i++) {
        std::vector<uint8_t> r = RxRecord(firstId + i, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

uint32_t Waiting(uint16_t slot, uint8_t port) {
    uint32_t n = 0;
    EXPECT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, port, &n));
    return n;
}

uint32_t Lost(uint16_t slot, uint8_t port) {
    uint32_t n = 0xDEAD;
    EXPECT_EQ(RC_OK, KELPO_GetCANRxLostCount(slot, port, &n));
    return n;
}

// For each port the wait is given (1, 2, either), a frame on a port it covers wakes a
// thread that waits without limit.
TEST_F(RxWait, AFrameArrivingWakesTheWait) {
    uint16_t slot = PlugAndOpen();
    struct Case {
        uint8_t waitPort;
        uint8_t framePort;
    } cases[] = {{1, 1}, {2, 2}, {0, 1}, {0, 2}};
    for (const Case &c : cases) {
        std::atomic<int32_t> result{-1};
        std::thread waiter([&] { result = KELPO_WaitCANRxMsg(slot, c.waitPort, KELPO_WAIT_FOREVER); });
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_EQ(-1, result.load()) << "returned before any frame";
        std::vector<uint8_t> r = Records(1);
        ASSERT_EQ(0, KELPOSIM_Receive(device, c.framePort, r.data(), 1));
        waiter.join();
        EXPECT_EQ(RC_OK, result.load()) << "wait on port " << int(c.waitPort);
        EXPECT_EQ(RC_OK, KELPO_ClearCANRxBuf(slot, c.framePort));
    }
}

// A frame on the other port does not end a wait on one port; the wait ends by its time.
// Several threads waiting at once, on either port and on the frame's own, each wake
// for every frame; round after round, so that a wake given to one waiter only, or one
// lost between two waits, shows as a timeout.
TEST_F(RxWait, EveryOneOfSeveralWaitsWakes) {
    uint16_t slot = PlugAndOpen();
    const uint8_t ports[] = {0, 0, 1, 1, 0};
    std::vector<uint8_t> r = Records(1);
    for (int round = 0; round < 200; round++) {
        std::atomic<int32_t> results[5];
        std::vector<std::thread> waiters;
        for (int i = 0; i < 5; i++) {
            results[i] = -1;
            waiters.emplace_back([&, i] { results[i] = KELPO_WaitCANRxMsg(slot, ports[i], 5000); });
        }
        std::this_thread::sleep_for(milliseconds(1));
        ASSERT_EQ(0, KELPOSIM_Receive(device, 1, r.data(), 1));
        for (std::thread &t : waiters) t.join();
        for (int i = 0; i < 5; i++) ASSERT_EQ(RC_OK, results[i].load()) << "waiter " << i << ", round " << round;
        ASSERT_EQ(RC_OK, KELPO_ClearCANRxBuf(slot, 1));
    }
}

TEST_F(RxWait, AFrameOnTheOtherPortDoesNotEndAWaitOnOnePort) {
    uint16_t slot = PlugAndOpen();
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] { result = KELPO_WaitCANRxMsg(slot, 1, 300); });
    std::this_thread::sleep_for(milliseconds(30));
    std::vector<uint8_t> r = Records(1);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, r.data(), 1));
    waiter.join();
    EXPECT_EQ(RC_RX_EMPTY, result.load());
    EXPECT_EQ(RC_OK, KELPO_WaitCANRxMsg(slot, 0, 0));
}

TEST_F(RxWait, AFrameAlreadyWaitingReturnsAtOnceAndIsNotTaken) {
    uint16_t slot = PlugAndOpen();
    std::vector<uint8_t> r = Records(3);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, r.data(), 3));
    ASSERT_TRUE(WaitFor([&] { return Waiting(slot, 2) == 3; }));
    auto start = Clock::now();
    EXPECT_EQ(RC_OK, KELPO_WaitCANRxMsg(slot, 2, 0));
    EXPECT_EQ(RC_OK, KELPO_WaitCANRxMsg(slot, 0, 10000));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_EQ(3u, Waiting(slot, 2));
}

// With nothing arriving, a wait returns RX_EMPTY after its time and sleeps meanwhile.
TEST_F(RxWait, TimeoutsReturnEmptyWithoutBurningCpu) {
    uint16_t slot = PlugAndOpen();
    auto start = Clock::now();
    EXPECT_EQ(RC_RX_EMPTY, KELPO_WaitCANRxMsg(slot, 1, 0));
    EXPECT_LT(Clock::now() - start, milliseconds(200));

    double cpuBefore = ProcessCpuSeconds();
    start = Clock::now();
    EXPECT_EQ(RC_RX_EMPTY, KELPO_WaitCANRxMsg(slot, 0, 400));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpuBefore;
    EXPECT_GE(wall, 0.39);
    EXPECT_LT(wall, 2.0);
    // The whole process, the slot's own threads included.
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
}

// Close from another thread wakes every wait on the slot; they leave with NOT_OPEN
// and the close returns.
TEST_F(RxWait, CloseWakesEveryWaitAndReturns) {
    uint16_t slot = PlugAndOpen();
    std::atomic<int32_t> results[3] = {{-1}, {-1}, {-1}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] { results[i] = KELPO_WaitCANRxMsg(slot, (uint8_t)i, KELPO_WAIT_FOREVER); });
    }
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    for (std::thread &t : waiters) t.join();
    for (auto &r : results) EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, r.load());
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_WaitCANRxMsg(slot, 1, 0));
}

// Waits that keep entering while another thread closes and reopens the slot: every
// one ends with OK, EMPTY or NOT_OPEN, and no close hangs.
TEST_F(RxWait, WaitsRacingCloseAndReopenAllEnd) {
    uint16_t slot = PlugAndOpen();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            while (!stop) {
                int32_t r = KELPO_WaitCANRxMsg(slot, 0, 20);
                if (r != RC_OK && r != RC_RX_EMPTY && r != RC_LINK_BASE + LINK_NOT_OPEN) bad++;
                if (r == RC_OK) KELPO_ClearCANRxBuf(slot, 1);
                if (r == RC_LINK_BASE + LINK_NOT_OPEN) std::this_thread::yield();
            }
        });
    }
    std::vector<uint8_t> r = Records(1);
    for (int round = 0; round < 30; round++) {
        KELPOSIM_Receive(device, 1, r.data(), 1);
        ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
        uint16_t again = 0xFFFF;
        ASSERT_EQ(RC_OK, KELPO_OpenDevice(&again, 0x0C41, 0xA1B2C3D4));
        ASSERT_EQ(slot, again);
    }
    stop = true;
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(0, bad.load());
}

TEST_F(RxWait, SlotAndPortChecks) {
    uint16_t slot = PlugAndOpen();
    uint32_t n = 0xDEAD;
    struct Case {
        uint16_t slot;
        uint8_t port;
        int32_t expected;
    } cases[] = {
        {8, 3, RC_LINK_BASE + LINK_BAD_SLOT},
        {0xFFFF, 1, RC_LINK_BASE + LINK_BAD_SLOT},
        {(uint16_t)(slot + 1), 3, RC_LINK_BASE + LINK_NOT_OPEN},
        {slot, 3, RC_BAD_PORT},
        {slot, 0xFF, RC_BAD_PORT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, KELPO_WaitCANRxMsg(c.slot, c.port, KELPO_WAIT_FOREVER)) << c.slot << "/" << int(c.port);
        EXPECT_EQ(c.expected, KELPO_GetCANRxLostCount(c.slot, c.port, &n)) << c.slot << "/" << int(c.port);
    }
    // Port 0 means either port for the wait only.
    EXPECT_EQ(RC_BAD_PORT, KELPO_GetCANRxLostCount(slot, 0, &n));
    EXPECT_EQ(0xDEADu, n);
}

// A full ring drops each arriving packet whole; the count grows by exactly its
// records, on that port only, survives a clear and starts again at an open.
TEST_F(RxWait, LostCountCountsExactlyTheDroppedRecords) {
    uint16_t slot = PlugAndOpen();
    const uint32_t capacity = 102399;
    std::vector<uint8_t> records = Records(capacity);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), capacity));
    ASSERT_TRUE(WaitFor([&] { return Waiting(slot, 1) == capacity; }));
    EXPECT_EQ(0u, Lost(slot, 1));

    // 100 more: packets of 42, 42 and 16 records, none of which fits.
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 100));
    ASSERT_TRUE(WaitFor([&] { return Lost(slot, 1) == 100; })) << Lost(slot, 1);
    // Room for one record: a packet of one fits, a packet of two is dropped whole.
    uint8_t aux, ext, rtr, len, data[8];
    uint32_t id, sm, ss;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsg(slot, 1, &aux, &ext, &id, &rtr, &len, data, &sm, &ss));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 2));
    ASSERT_TRUE(WaitFor([&] { return Lost(slot, 1) == 102; }));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 1));
    ASSERT_TRUE(WaitFor([&] { return Waiting(slot, 1) == capacity; }));
    EXPECT_EQ(102u, Lost(slot, 1));
    EXPECT_EQ(0u, Lost(slot, 2));

    EXPECT_EQ(RC_OK, KELPO_ClearCANRxBuf(slot, 1));
    EXPECT_EQ(102u, Lost(slot, 1));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
    uint16_t again = 0xFFFF;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&again, 0x0C41, 0xA1B2C3D4));
    EXPECT_EQ(0u, Lost(again, 1));
}

// A trailing fragment of a malformed payload is no record and is not counted.
TEST_F(RxWait, AFragmentIsNotCountedLost) {
    uint16_t slot = PlugAndOpen();
    std::vector<uint8_t> records = Records(102399);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 102399));
    ASSERT_TRUE(WaitFor([&] { return Waiting(slot, 2) == 102399; }));
    std::vector<uint8_t> packet = {':', 0, 0x11, 0, 58, 0};  // two records and 10 bytes
    packet.resize(6 + 58, 0);
    ASSERT_EQ(0, KELPOSIM_Inject(device, packet.data(), (uint32_t)packet.size()));
    ASSERT_TRUE(WaitFor([&] { return Lost(slot, 2) == 2; }));
    packet[2] = 0x11;
    packet[4] = 10;  // a fragment alone
    ASSERT_EQ(0, KELPOSIM_Inject(device, packet.data(), 16));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 1));
    ASSERT_TRUE(WaitFor([&] { return Lost(slot, 2) == 3; }));
    EXPECT_EQ(3u, Lost(slot, 2));
}

// Frames flowing while one thread waits and fetches and another reads the lost count:
// every frame arrives once and in order (run under ThreadSanitizer as well).
TEST_F(RxWait, WaitAndFetchWhileFramesFlow) {
    uint16_t slot = PlugAndOpen();
    const uint32_t total = 20000;
    std::atomic<bool> done{false};
    std::thread counter([&] {
        while (!done) {
            uint32_t lost = 0;
            KELPO_GetCANRxLostCount(slot, 1, &lost);
            EXPECT_EQ(0u, lost);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::thread sender([&] {
        std::vector<uint8_t> records = Records(total);
        for (uint32_t i = 0; i < total; i += 500) KELPOSIM_Receive(device, 1, records.data() + 24 * i, 500);
    });
    uint32_t next = 0;
    while (next < total) {
        int32_t r = KELPO_WaitCANRxMsg(slot, 0, 5000);
        ASSERT_EQ(RC_OK, r) << "after " << next << " frames";
        uint8_t aux, ext, rtr, len, data[8];
        uint32_t id, sm, ss;
        while (KELPO_GetCANRxMsg(slot, 1, &aux, &ext, &id, &rtr, &len, data, &sm, &ss) == RC_OK) {
            ASSERT_EQ(next, id);
            next++;
        }
    }
    sender.join();
    done = true;
    counter.join();
}

TEST(ResultText, EveryResultHasItsText) {
    struct Case {
        int32_t result;
        const char *text;
    } cases[] = {
        {0, "success"},
        {1, "refused by the logger"},
        {4, "refused by the logger"},
        {255, "refused by the logger"},
        {0x10001, "bad slot index, or the logger cannot be opened"},
        {0x10002, "the logger is already open"},
        {0x10003, "no listed logger with these IDs, or no free slot"},
        {0x10004, "the HID interfaces cannot be enumerated"},
        {0x10005, "packet longer than 1024 bytes"},
        {0x10006, "the last report write to the logger failed"},
        {0x10007, "the output queue of the slot is full"},
        {0x1000A, "eight slots are already open"},
        {0x1000B, "the slot is not open"},
        {0x10100, "no answer from the logger within 2000 ms"},
        {0x1010A, "bad port: neither 1 nor 2"},
        {0x1010B, "no received frame waiting"},
        {0x1010D, "transmit buffer of the port is full"},
        {256, "unknown result"},
        {-1, "unknown result"},
        {0x10000, "unknown result"},
        {0x10008, "unknown result"},
        {0x10009, "unknown result"},
        {0x1010C, "unknown result"},
        {0x7FFFFFFF, "unknown result"},
    };
    for (const Case &c : cases) {
        const char *text = KELPO_GetResultText(c.result);
        ASSERT_NE(nullptr, text) << c.result;
        EXPECT_EQ(std::string(c.text), text) << std::hex << c.result;
    }
}

}  // namespace
