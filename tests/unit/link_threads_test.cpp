// link_threads_test.cpp - the reader and writer threads of a slot opened with test
// callbacks on a simulated logger.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/slot_open.h"
#include "buffers/can_tx.h"
#include "link/link_slots.h"
#include "link/open_close.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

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
// with nothing queued, then queues a report on each of its first five calls.
int32_t CheckingIdle(uint16_t slotIndex) {
    LinkSlot *slot = &linkSlots[slotIndex];
    PlatformLockAcquire(&slot->queueLock);
    if (QueueCount(slot) != 0) idleFaults++;
    PlatformLockRelease(&slot->queueLock);
    idleCalls++;
    if (idleSubmits < 5) {
        uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
        if (SubmitPacket(slotIndex, packet, 6) == 0) idleSubmits++;
    }
    return 0;
}

// Feeds the writer as a transmit packer does, one numbered report per call, and stalls
// it on purpose now and then: after such a delay the next reports must still keep
// their distance. It notes when each report was queued, which is before the turn that
// writes it begins, and takes the reports the logger got; all on the writer's thread.
int32_t feedDevice = -1;
uint32_t feedTarget = 0;
uint32_t feedSubmitted = 0;
std::vector<uint64_t> feedQueued;                         // by report number
std::vector<std::pair<uint32_t, uint64_t>> feedArrivals;  // report number, arrival
std::atomic<bool> feedDone;                               // every report has arrived

uint64_t SteadyNs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TakeFeedArrivals() {
    uint8_t report[HID_REPORT_BYTES];
    uint64_t at = 0;
    while (KELPOSIM_TakeReceived(feedDevice, report, &at) == 1) {
        feedArrivals.emplace_back(report[7] | report[8] << 8 | report[9] << 16 | (uint32_t)report[10] << 24, at);
    }
}

int32_t DelayingFeed(uint16_t slotIndex) {
    TakeFeedArrivals();
    if (feedArrivals.size() == feedTarget) feedDone = true;
    if (feedSubmitted == feedTarget) return 0;
    if (feedSubmitted % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    uint8_t packet[10] = {0x3A, 0, 0x40, 0, 4, 0};
    for (int i = 0; i < 4; i++) packet[6 + i] = (uint8_t)(feedSubmitted >> (8 * i));
    if (SubmitPacket(slotIndex, packet, 10) == 0) {
        feedQueued.push_back(SteadyNs());
        feedSubmitted++;
    }
    return 0;
}

// The library's transmit packer, slowed down after a call that found nothing, so that
// frames often arrive between the writer's look for work and its sleep.
int32_t SlowPacker(uint16_t slotIndex) {
    PackTxBuf(slotIndex);
    LinkSlot *slot = &linkSlots[slotIndex];
    PlatformLockAcquire(&slot->queueLock);
    bool nothing = QueueCount(slot) == 0;
    PlatformLockRelease(&slot->queueLock);
    if (nothing) std::this_thread::sleep_for(std::chrono::microseconds(300));
    return 0;
}

// The kernel's thread ids of the slot's reader and writer, noted from their callbacks.
std::atomic<long> readerTid{0}, writerTid{0};

void NoteReaderTid(uint16_t, const uint8_t *) {
    readerTid = syscall(SYS_gettid);
}

int32_t NoteWriterTidAndPack(uint16_t slotIndex) {
    writerTid = syscall(SYS_gettid);
    return PackTxBuf(slotIndex);
}

// Voluntary context switches of one thread of this process: each a wait that blocked.
long VoluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

std::atomic<uint32_t> flooded;

void CountPacket(uint16_t, const uint8_t *) {
    flooded++;
}

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Looks often: some tests time what the threads do in fractions of a millisecond.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(5)) {
    return support::WaitFor(condition, limit, std::chrono::microseconds(200));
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
        SlotCallbacks callbacks = librarySlotCallbacks;
        callbacks.receive = receive;
        callbacks.idle = idle;
        ASSERT_EQ(RC_OK, OpenLinkSlot(0x0C41, 0x4242, &callbacks, &slot));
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
    // With nothing more to send the writer sleeps: it looks twice (the second time once
    // its wake-up is armed), a wake-up that came while it armed costs another two looks,
    // and then it looks no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int calls = idleCalls.load();
    EXPECT_LE(calls, 5 + 2 + 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, idleCalls.load());
}

// A writer that woke late must not send the next reports early to make up for it: every
// report leaves at least 1 ms after the turn that sent the one before, and so at least
// 1 ms after that one was queued (same clock as the arrivals).
TEST_F(LinkThreads, LateTurnsAreNotMadeUpBySendingEarly) {
    feedDevice = device;
    feedTarget = 5000;
    feedSubmitted = 0;
    feedArrivals.clear();
    feedArrivals.reserve(feedTarget);
    feedQueued.clear();
    feedQueued.reserve(feedTarget);
    feedDone = false;
    Open(nullptr, DelayingFeed);
    ASSERT_TRUE(WaitFor([] { return feedDone.load(); }, std::chrono::seconds(60)));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));  // the writer's feed is over: its data is ours
    open = false;
    ASSERT_EQ(feedTarget, feedArrivals.size());
    int early = 0;
    uint64_t shortest = UINT64_MAX;
    for (uint32_t i = 0; i < feedTarget; i++) {
        ASSERT_EQ(i, feedArrivals[i].first);  // in order, none lost
        if (i == 0) continue;
        uint64_t gap = feedArrivals[i].second - feedQueued[i - 1];
        shortest = std::min(shortest, gap);
        if (gap < 1000000u) early++;
    }
    EXPECT_EQ(0, early) << "shortest gap " << shortest << " ns";
}

// Once it has slept for want of work, a report wakes the writer at once: the spacing
// since its last report has long passed.
TEST_F(LinkThreads, ReportAfterALongIdleLeavesAtOnce) {
    Open(nullptr, nullptr);
    std::vector<uint64_t> delays;
    for (uint8_t i = 0; i < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint8_t packet[6] = {0x3A, 0, 0x40, i, 0, 0};
        uint64_t submitted = SteadyNs();
        ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
        uint8_t report[HID_REPORT_BYTES];
        uint64_t arrival = 0;
        ASSERT_TRUE(WaitFor([&] { return KELPOSIM_TakeReceived(device, report, &arrival) == 1; }));
        delays.push_back(arrival - submitted);
    }
    std::sort(delays.begin(), delays.end());
    // Within the millisecond, one late wake-up of a busy machine allowed.
    EXPECT_LT(delays[8], 1000000u);
}

TEST_F(LinkThreads, CloseEndsAWriterThatSleepsForWork) {
    Open(nullptr, CheckingIdle);
    int sent = 0;
    ASSERT_TRUE(WaitFor([&] { return (sent += Received()) == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    open = false;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

// A frame put while the writer decides that it has nothing to send wakes it all the
// same: the writer arms its wake-up before its last look.
TEST_F(LinkThreads, FramePutWhileTheWriterGoesToSleepIsSent) {
    Open(nullptr, SlowPacker);
    std::mt19937 random(11);
    std::vector<uint8_t> records(16 * 4);
    const uint8_t data[1] = {0};
    for (uint32_t i = 0; i < 300; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(600 + random() % 1000));
        ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 1, 0, i & 0x7FF, 0, 1, data));
        ASSERT_TRUE(WaitFor([&] { return KELPOSIM_TakeTransmitted(device, 1, records.data(), 4) == 1; },
                            std::chrono::seconds(1)))
            << "frame " << i << " was left waiting";
    }
}

// Input arriving back to back must not hold back write completions: every turn of the
// reader serves both, so reports keep leaving while the flood lasts.
TEST_F(LinkThreads, FloodOfInputDoesNotStarveWrites) {
    flooded = 0;
    Open(CountPacket, nullptr);
    const uint32_t packets = 20000;
    std::vector<uint8_t> records(24 * 42 * packets, 0);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 42 * packets));  // all queued at once
    int sent = 0;
    for (uint8_t i = 0; i < 3; i++) {
        uint8_t packet[6] = {0x3A, 0, 0x40, i, 0, 0};
        ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    }
    ASSERT_TRUE(WaitFor([&] { return (sent += Received()) == 3; }));
    EXPECT_LT(flooded.load(), packets) << "the reports left only once the flood was over";
    ASSERT_TRUE(WaitFor([&] { return flooded.load() == packets; }, std::chrono::seconds(60)));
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

// A write that fails to start and one that starts and then completes with an error are
// both reported, and both reports are gone; a later write that completes clears it.
// A failed write stays marked through later writes that succeed, until it is taken.
TEST_F(LinkThreads, FailedWriteStaysMarkedUntilTaken) {
    Open(nullptr, nullptr);
    uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
    for (auto fail : {KELPOSIM_FailWrites, KELPOSIM_FailWriteCompletions}) {
        SCOPED_TRACE(fail == KELPOSIM_FailWrites ? "fails to start" : "completes with an error");
        ASSERT_EQ(0, fail(device, 1));
        ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
        ASSERT_TRUE(WaitFor([&] { return GetLastWriteError(slot) == LINK_WRITE_FAILED; }));
        LinkSlot *s = &linkSlots[slot];
        PlatformLockAcquire(&s->queueLock);
        EXPECT_EQ(0, QueueCount(s));  // the report left the queue, not retried
        PlatformLockRelease(&s->queueLock);
        EXPECT_EQ(0, Received());
        ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
        ASSERT_TRUE(WaitFor([&] { return Received() == 1; }));  // a later write that succeeded
        EXPECT_EQ(LINK_WRITE_FAILED, GetLastWriteError(slot));
        EXPECT_EQ(LINK_WRITE_FAILED, TakeWriteFailure(slot));
        EXPECT_EQ(0, GetLastWriteError(slot));
        EXPECT_EQ(0, TakeWriteFailure(slot));
    }
}

// A write that completes with an error after the writer has gone idle is reported all
// the same: the idle writer's wait includes the completion of its last write.
TEST_F(LinkThreads, FailedCompletionIsReportedWhileTheWriterIsIdle) {
    Open(nullptr, nullptr);
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
    ASSERT_EQ(0, KELPOSIM_FailWriteCompletions(device, 1));
    uint8_t packet[6] = {0x3A, 0, 0xE0, 0, 0, 0};
    ASSERT_EQ(0, SubmitPacket(slot, packet, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // written; nothing more to send
    EXPECT_EQ(0, GetLastWriteError(slot));
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));  // now it completes, with an error
    EXPECT_TRUE(WaitFor([&] { return GetLastWriteError(slot) == LINK_WRITE_FAILED; }, std::chrono::seconds(1)));
}

// At full transmit rate the writer wakes about once per report, for its deadline, and
// collects each write's completion itself: the reader, with no input, does not wake.
TEST_F(LinkThreads, WakeUpsPerReportAtFullTransmitRate) {
    readerTid = writerTid = 0;
    Open(NoteReaderTid, NoteWriterTidAndPack);
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    ASSERT_EQ(0, KELPOSIM_Inject(device, nullptr, 0));
    const uint8_t data[8] = {};
    ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 8, data));
    ASSERT_TRUE(WaitFor([] { return readerTid.load() != 0 && writerTid.load() != 0; }));
    std::vector<uint8_t> records(16 * 4096);
    uint8_t report[HID_REPORT_BYTES];
    long reports = 0;
    auto transmit = [&](double seconds, bool count) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            while (KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 8, data) == RC_OK) {
            }
            while (KELPOSIM_TakeTransmitted(device, 1, records.data(), 4096) > 0) {
            }
            while (KELPOSIM_TakeReceived(device, report, nullptr) == 1) {
                if (count) reports++;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    transmit(0.2, false);
    long readerBefore = VoluntarySwitches(readerTid), writerBefore = VoluntarySwitches(writerTid);
    transmit(3.0, true);
    long readerWakes = VoluntarySwitches(readerTid) - readerBefore;
    long writerWakes = VoluntarySwitches(writerTid) - writerBefore;
    ASSERT_GT(reports, 1000);
    EXPECT_LE((double)readerWakes / (double)reports, 0.05)
        << readerWakes << " reader wake-ups, " << reports << " reports";
    EXPECT_LE((double)writerWakes / (double)reports, 1.5)
        << writerWakes << " writer wake-ups, " << reports << " reports";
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
