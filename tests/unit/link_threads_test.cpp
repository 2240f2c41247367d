// link_threads_test.cpp - the reader and writer threads of a slot opened with test
// callbacks on a simulated logger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

#include "link_slots.h"
#include "open_close.h"
#include "quorix_kelpo_sim.h"

namespace {

std::atomic<int> idleCalls;
std::atomic<int> idleFaults;
std::atomic<int> idleSubmits;
std::mutex receivedMutex;
std::vector<std::vector<uint8_t>> receivedPackets;

void RecordPacket(uint16_t, const uint8_t *packet) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    receivedPackets.emplace_back(packet, packet + HID_PACKET_BYTES);
}

// Checks that it runs without queueLock held (taking it would deadlock otherwise) and
// with nothing queued, then queues a report now and then.
int32_t CheckingIdle(uint16_t slotIndex) {
    LinkSlot *slot = &linkSlots[slotIndex];
    PlatformLockAcquire(&slot->queueLock);
    if (QueueCount(slot) != 0) idleFaults++;
    PlatformLockRelease(&slot->queueLock);
    if (++idleCalls % 500 == 0 && idleSubmits < 5) {
        uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
        if (SubmitPacket(slotIndex, packet, 6) == 0) idleSubmits++;
    }
    return 0;
}

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class LinkThreads : public ::testing::Test {
protected:
    void SetUp() override {
        KELPOSIM_Reset();
        device = KELPOSIM_Plug(0x0C41, 0x4242);
        ASSERT_EQ(RC_OK, KELPO_ScanDevice());
        idleCalls = idleFaults = idleSubmits = 0;
        receivedPackets.clear();
    }
    void TearDown() override {
        if (open) {
            EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
        }
        KELPOSIM_Reset();
    }
    void Open(ReceiveCallback receive, IdleCallback idle) {
        ASSERT_EQ(RC_OK, OpenLinkSlot(0x0C41, 0x4242, receive, idle, &slot));
        open = true;
    }
    int Received() {
        uint8_t report[HID_REPORT_BYTES];
        int n = 0;
        while (KELPOSIM_TakeReceived(device, report, nullptr) == 1) n++;
        return n;
    }

    int32_t device = -1;
    uint16_t slot = 0;
    bool open = false;
};

TEST_F(LinkThreads, IdleCallbackRunsUnlockedWithAnEmptyQueue) {
    Open(nullptr, CheckingIdle);
    ASSERT_TRUE(WaitFor([] { return idleSubmits.load() == 5; }));
    int sent = 0;
    ASSERT_TRUE(WaitFor([&] { return (sent += Received()) == 5; }));  // what it queued was written
    EXPECT_EQ(0, idleFaults.load());
}

TEST_F(LinkThreads, ReportsLeaveInOrderAtLeastAMillisecondApart) {
    uint64_t opened = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    Open(nullptr, nullptr);
    for (uint8_t i = 0; i < 8; i++) {
        uint8_t packet[6] = {0x3A, 0, 0x40, i, 0, 0};
        ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    }
    std::vector<uint64_t> arrivals;
    uint8_t report[HID_REPORT_BYTES];
    uint64_t arrival = 0;
    ASSERT_TRUE(WaitFor([&] {
        while (KELPOSIM_TakeReceived(device, report, &arrival) == 1) {
            EXPECT_EQ(arrivals.size(), report[4]);  // in submission order
            arrivals.push_back(arrival);
        }
        return arrivals.size() == 8;
    }));
    EXPECT_GE(arrivals[0], opened + 1000000);  // not before 1 ms after the open
    // Each write starts at least 1 ms after the one before by the writer's counter; the
    // device notes the arrival a little after the start, hence the small allowance.
    for (size_t i = 1; i < arrivals.size(); i++) EXPECT_GE(arrivals[i] - arrivals[i - 1], 1000000u - 300000u) << i;
    EXPECT_GE(arrivals[7] - arrivals[0], 7000000u - 300000u);
}

TEST_F(LinkThreads, FailedWriteIsReportedUntilALaterWriteCompletes) {
    Open(nullptr, nullptr);
    uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
    ASSERT_EQ(0, KELPOSIM_FailWrites(device, 1));
    ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    ASSERT_TRUE(WaitFor([&] { return GetLastWriteError(slot) == LINK_WRITE_FAILED; }));
    LinkSlot *s = &linkSlots[slot];
    PlatformLockAcquire(&s->queueLock);
    EXPECT_EQ(0, QueueCount(s));  // the report left the queue, not retried
    PlatformLockRelease(&s->queueLock);
    EXPECT_EQ(0, Received());
    ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    ASSERT_TRUE(WaitFor([&] { return GetLastWriteError(slot) == 0; }));
    EXPECT_EQ(1, Received());
}

TEST_F(LinkThreads, EveryInputReportReachesTheReceiveCallback) {
    Open(RecordPacket, nullptr);
    const uint8_t packet[3] = {0x21, 0x00, 0x05};
    ASSERT_EQ(0, KELPOSIM_Inject(device, nullptr, 0));
    ASSERT_EQ(0, KELPOSIM_Inject(device, packet, 3));
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(receivedMutex);
        return receivedPackets.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(receivedMutex);
    EXPECT_EQ(std::vector<uint8_t>(HID_PACKET_BYTES, 0), receivedPackets[0]);
    EXPECT_EQ(0x21, receivedPackets[1][0]);
    EXPECT_EQ(0x05, receivedPackets[1][2]);
    EXPECT_EQ(std::vector<uint8_t>(HID_PACKET_BYTES - 3, 0),
              std::vector<uint8_t>(receivedPackets[1].begin() + 3, receivedPackets[1].end()));
}

TEST_F(LinkThreads, UnpluggedLoggerLeavesThreadsQuietAndCloseWorks) {
    Open(RecordPacket, nullptr);
    ASSERT_EQ(0, KELPOSIM_Unplug(device));
    uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
    ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    ASSERT_TRUE(WaitFor([&] { return GetLastWriteError(slot) == LINK_WRITE_FAILED; }));
    size_t before;
    {
        std::lock_guard<std::mutex> lock(receivedMutex);
        before = receivedPackets.size();
    }
    double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A spinning reader or writer would burn most of those 300 ms.
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.1);
    std::lock_guard<std::mutex> lock(receivedMutex);
    EXPECT_LE(receivedPackets.size(), before + 1);  // at most the one failed read
}

}  // namespace
