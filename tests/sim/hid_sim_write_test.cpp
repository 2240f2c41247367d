// hid_sim_write_test.cpp - writes through the simulated HID backend: answers and the
// received-report log, stalled writes, waits that leave a completion alone, writes
// that fail to start or on completion.
#include "hid_sim_fixture.h"

namespace {

using namespace hidsim_test;

TEST_F(HidSimTest, WritesAreAnsweredAndLoggedInOrderWithArrivalTimes) {
    Open();
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    uint64_t before = MonotonicNow();
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    ASSERT_EQ(0, Write({0x24, 0, 0x11, 0, 0, 0}));
    uint64_t after = MonotonicNow();
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(kFirmwareAnswer, Head(ReadNow()));
    EXPECT_EQ(Bytes({0x21, 0, 0x11, 0, 1, 0, 5}), Head(ReadNow()));

    uint64_t first = 0, second = 0;
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, &first));
    EXPECT_EQ(Report(kGetFirmware), Bytes(taken, taken + HID_REPORT_BYTES));
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, &second));
    EXPECT_EQ(0x11, taken[3]);
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, &second));
    EXPECT_LE(before, first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, after);

    // Only the most recent 4096 reports are kept.
    for (uint32_t i = 0; i < 4100; i++) {
        ASSERT_EQ(0, Write({0x3A, 0, 0x77, 0, 2, 0, (uint8_t)i, (uint8_t)(i >> 8)}));
        WriteDone();
    }
    int kept = 0;
    uint64_t last = 0;
    for (uint64_t at; KELPOSIM_TakeReceived(id, taken, &at) == 1; kept++) {
        EXPECT_EQ(4 + kept, taken[7] | taken[8] << 8);
        EXPECT_LE(last, at);
        last = at;
    }
    EXPECT_EQ(4096, kept);
}

TEST_F(HidSimTest, StalledWritesCompleteOnlyWhenReleased) {
    Open();
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    // The logger has the report all the same: it is logged and answered.
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(1, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_EQ(kFirmwareAnswer, Head(ReadNow()));
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
    EXPECT_TRUE(WriteDone());
    EXPECT_FALSE(Signalled(&write.event));  // consumed with the completion: no stale wake-up
    EXPECT_FALSE(WriteDone());

    // The writer's blocking wait: the wake ends it while the write is held back; the
    // completion ends it, whether it came within the start or later.
    PlatformEvent wake{};
    ASSERT_EQ(0, PlatformEventCreate(&wake));
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    PlatformEventSet(&wake);
    EXPECT_EQ(0, HidWaitWrite(handle, &write, &wake));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KELPOSIM_StallWrites(id, 0);
    });
    EXPECT_EQ(1, HidWaitWrite(handle, &write, &wake));
    release.join();
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_EQ(1, HidWaitWrite(handle, &write, &wake));
    PlatformEventClose(&wake);
}

// A wait given no write leaves a write's completion alone, signalled or not, for the
// writer to collect.
TEST_F(HidSimTest, AWaitWithoutTheWriteLeavesItsCompletionAlone) {
    Open();
    PlatformEvent stop{};
    ASSERT_EQ(0, PlatformEventCreate(&stop));
    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "completed later" : "completed within the start");
        ASSERT_EQ(0, KELPOSIM_StallWrites(id, stalled ? 1 : 0));
        ASSERT_EQ(0, Write(kGetFirmware));
        ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
        PlatformEventSet(&stop);
        EXPECT_EQ(HID_WAIT_STOP, HidWait(handle, &read, nullptr, &stop) & (HID_WAIT_STOP | HID_WAIT_WRITE));
        EXPECT_TRUE(WriteDone());
        EXPECT_EQ(0, HidWriteResult(handle, &write));
        ReadNow();
    }
    PlatformEventClose(&stop);
}

TEST_F(HidSimTest, FailedWritesDoNotStartAndReachNothing) {
    Open();
    ASSERT_EQ(0, KELPOSIM_FailWrites(id, 2));
    EXPECT_EQ(-1, Write(kGetFirmware));
    EXPECT_EQ(-1, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_TRUE(ReadNow().empty());
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_TRUE(Signalled(&read.event));  // the pending read got the answer
}

// A write that starts and then fails: under way at once, completing (when a stall lets
// it) with an error, and the logger never gets the report. Later writes succeed.
TEST_F(HidSimTest, WritesThatFailOnCompletionReachNothing) {
    Open();
    ASSERT_EQ(0, Write(kGetFirmware));
    ASSERT_TRUE(WriteDone());
    EXPECT_EQ(0, HidWriteResult(handle, &write));
    ASSERT_EQ(kFirmwareAnswer, Head(ReadNow()));
    uint8_t taken[HID_REPORT_BYTES];
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, nullptr));

    ASSERT_EQ(0, KELPOSIM_FailWriteCompletions(id, 2));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(-1, HidWriteResult(handle, &write));
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(-1, HidWriteResult(handle, &write));
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_TRUE(ReadNow().empty());  // nothing was answered

    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(0, HidWriteResult(handle, &write));
    EXPECT_TRUE(Signalled(&read.event));  // the pending read got the answer
}

// Pulling the device out and resetting the simulator both end an open handle the same
// way: the pending read and a held-back write complete, the read with its buffer as it
// was and the write with an error, and from then on no transfer starts and no event is signalled.

}  // namespace
