// gadget_stall_test.cpp - a USB logger that stops reading the host's output reports.
// Over usbhid the first few writes go into the device's queue, then each hidraw write
// blocks until the USB timeout (about 5 s) and fails: the library must report the
// failed write, time its commands out, not spin, close without waiting for the stuck
// write, work again once the logger reads, and let go of a logger unplugged while a
// write is stuck; another logger opened beside the stalled one is not held up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_hid_fixture.h"
#include "quorix_kelpo.h"
#include "tests/support/frame_flood.h"
#include "tests/support/numbered_frames.h"

namespace {

using namespace kernelhid;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One of the threads is blocked inside write(2) (system call 1 on x86-64).
bool OneBlockedInWrite(const std::set<std::string> &threads) {
    for (const std::string &tid : threads) {
        std::ifstream file("/proc/self/task/" + tid + "/syscall");
        std::string number;
        if (file >> number && number == "1") return true;
    }
    return false;
}

// The number of output reports the logger has read stays the same for half a second:
// whatever the host had queued has arrived and been answered.
void WaitUntilDrained(Devices &devices, int id) {
    long long last = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            long long now = devices.Number("reports", id);
            bool same = now == last;
            last = now;
            return same;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(500)));
}

int32_t SendNumbered(uint16_t slot, uint32_t n) {
    uint8_t data[8];
    numbered::Data(n, data);
    return KELPO_SetCANTxMsg(slot, 1, numbered::Extended(n), numbered::Identifier(n), 0, 8, data);
}

class StalledGadget : public ::testing::Test {
protected:
    void SetUp() override {
        id = devices.Create(0x0C41, "57A11");
        devices.Tell("wired", id, "0");
        Scan();
        std::set<std::string> before = Threads();
        slot = Open(0x0C41, 0x57A11);
        slotThreads = ThreadsSince(before);
        uint16_t firmware = 0;
        ASSERT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);
        devices.Tell("stall", id, "1");
    }

    Devices devices{Transport::Gadget};
    int id = -1;
    uint16_t slot = 0xFFFF;
    std::set<std::string> slotThreads;
};

TEST_F(StalledGadget, FailedWritesAreReportedAndTheLinkRecovers) {
    long ticksBefore = CpuTicks(slotThreads);
    Clock::time_point start = Clock::now();
    uint16_t firmware = 0;
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_TIMEOUT);

    // Frames queue while the writes pile up behind the logger; once the first write has
    // failed, the next frame stored reports it (one that a full buffer refuses is told
    // as refused, RC_TX_FULL, whatever the writes did).
    uint32_t sent = 0, stored = 0;
    int32_t result = RC_OK;
    WaitFor(
        [&] {
            result = SendNumbered(slot, sent++);
            if (result == RC_OK || result == RC_LINK_BASE + LINK_WRITE_FAILED) ++stored;  // both store the frame
            return result != RC_OK && result != RC_TX_FULL;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    EXPECT_EQ(result, RC_LINK_BASE + LINK_WRITE_FAILED) << "after " << sent << " frames";

    // Over the whole stall (timeouts, blocked and failed writes) the slot threads wait
    // on the device; spinning would take most of a core.
    double seconds = SecondsSince(start);
    long used = CpuTicks(slotThreads) - ticksBefore;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) * seconds / 5)
        << "slot threads used " << used << " ticks in " << seconds << " s";
    Report("stall_seconds", std::to_string(seconds));
    Report("stall_slot_thread_cpu_ticks", std::to_string(used));

    // The logger reads again: what was queued arrives, then commands and frames work
    // both ways, and a write that succeeds clears the failure.
    devices.Tell("stall", id, "0");
    WaitUntilDrained(devices, id);
    // Every frame stored during the stall either reached the logger or is counted lost
    // with the report whose write failed; none is sent twice.
    std::vector<uint8_t> took = devices.Take(id, 1);
    uint32_t lost = 0;
    EXPECT_EQ(KELPO_GetCANTxLostCount(slot, 1, &lost), RC_OK);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(took.size() / 16 + lost, stored) << took.size() / 16 << " taken, " << lost << " counted lost";
    guest::Sequence order;
    for (size_t r = 0; r < took.size() / 16; ++r)
        EXPECT_TRUE(order.Take((uint32_t)numbered::TxRecordNumber(&took[r * 16]))) << "frame " << r << " sent twice";
    EXPECT_EQ(KELPO_SetCANOPMode(slot, 1, 0x4242, 7), RC_OK);
    uint16_t mode1 = 0, mode2 = 0;
    EXPECT_EQ(KELPO_GetCANOPMode(slot, 1, &mode1, &mode2), RC_OK);
    EXPECT_EQ(mode1, 0x4242);
    EXPECT_EQ(mode2, 7);
    const uint32_t after = 1000000;
    for (uint32_t n = after; n < after + 3; ++n) EXPECT_EQ(SendNumbered(slot, n), RC_OK);
    std::vector<uint8_t> records = devices.TakeCount(id, 1, 3);
    ASSERT_EQ(records.size(), 3u * 16);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(numbered::TxRecordNumber(&records[i * 16]), after + i);

    std::vector<uint8_t> rx(24);
    numbered::RxRecord(77, rx.data());
    devices.Tell("receive", id, "2 " + Hex(rx));
    EXPECT_TRUE(WaitFor([&] {
        uint32_t count = 0;
        return KELPO_GetCANRxMsgCount(slot, 2, &count) == RC_OK && count == 1;
    }));
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_F(StalledGadget, CloseDoesNotWaitForAStuckWrite) {
    // A few frames, each its own report: the first writes fill the device's queue and
    // the next one blocks in the kernel for the USB timeout.
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(SendNumbered(slot, n), RC_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitFor([&] { return OneBlockedInWrite(slotThreads); }, std::chrono::seconds(3)))
        << "no slot thread is inside a write";

    // Well before that write's timeout (about 5 s) ends, close has returned.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    double seconds = SecondsSince(start);
    EXPECT_LT(seconds, 2.5);
    Report("close_seconds", std::to_string(seconds));

    // Once the logger reads, the left write ends and lets go of the device, which
    // opens again and answers.
    devices.Tell("stall", id, "0");
    EXPECT_EQ(Scan(), Listed({{0x0C41, 0x57A11}}));
    uint16_t again = 0xFFFF;
    EXPECT_TRUE(WaitFor([&] { return KELPO_OpenDevice(&again, 0x0C41, 0x57A11) == RC_OK; }, std::chrono::seconds(10),
                        std::chrono::milliseconds(100)));
    WaitUntilDrained(devices, id);
    uint16_t firmware = 0;
    EXPECT_EQ(KELPO_GetFwVer(again, &firmware), RC_OK);
    EXPECT_EQ(firmware, 0x0103);
    EXPECT_EQ(KELPO_CloseDevice(again), RC_OK);
}

TEST_F(StalledGadget, UnpluggedWhileAWriteIsStuck) {
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(SendNumbered(slot, n), RC_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitFor([&] { return OneBlockedInWrite(slotThreads); }, std::chrono::seconds(3)))
        << "no slot thread is inside a write";

    // The unplug ends the stuck write with an error; the slot then idles, says the
    // logger has gone, and closes.
    devices.Tell("destroy", id);
    EXPECT_TRUE(WaitFor([&] { return !OneBlockedInWrite(slotThreads); }, std::chrono::seconds(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long ticksBefore = CpuTicks(slotThreads);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = CpuTicks(slotThreads) - ticksBefore;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) * 3 / 10) << "slot threads used " << used << " ticks in 1 s";
    EXPECT_EQ(SendNumbered(slot, 100), RC_LINK_BASE + LINK_DEVICE_GONE);  // the logger has gone: said first
    Clock::time_point start = Clock::now();
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    EXPECT_LT(SecondsSince(start), 2.5);
    EXPECT_EQ(Scan(), Listed());
}

// A uhid logger beside the stalled gadget, in the same process: while writes to the
// stalled one block in turn (a frame before each command keeps one under way), the
// working logger answers every command, each well within its timeout.
TEST(StalledGadgetBeside, WorkingLoggerKeepsAnswering) {
    Devices gadgets(Transport::Gadget), uhids(Transport::Uhid);
    int stalled = gadgets.Create(0x0C41, "57A11");
    gadgets.Tell("wired", stalled, "0");
    uhids.Create(0x0C42, "600D");
    ASSERT_EQ(Scan(), Listed({{0x0C41, 0x57A11}, {0x0C42, 0x600D}}));
    uint16_t stalledSlot = Open(0x0C41, 0x57A11), workingSlot = Open(0x0C42, 0x600D);
    uint16_t firmware = 0;
    ASSERT_EQ(KELPO_GetFwVer(stalledSlot, &firmware), RC_OK);
    gadgets.Tell("stall", stalled, "1");

    Clock::time_point start = Clock::now();
    double longest = 0;
    int commands = 0;
    for (uint32_t n = 0; SecondsSince(start) < 12; ++n, ++commands) {
        int32_t sent = SendNumbered(stalledSlot, n);
        EXPECT_TRUE(sent == RC_OK || sent == RC_TX_FULL || sent == RC_LINK_BASE + LINK_WRITE_FAILED)
            << std::hex << sent;
        Clock::time_point called = Clock::now();
        EXPECT_EQ(KELPO_GetFwVer(workingSlot, &firmware), RC_OK) << "command " << n;
        longest = std::max(longest, SecondsSince(called));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(longest, 2.0) << "the longest of " << commands << " commands";
    EXPECT_TRUE(WaitFor([] { return OneBlockedInWrite(Threads()); }, std::chrono::seconds(6)))
        << "no write to the stalled logger is stuck";
    Report("working_commands", std::to_string(commands));
    Report("working_longest_seconds", std::to_string(longest));

    gadgets.Tell("stall", stalled, "0");
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetFwVer(stalledSlot, &firmware) == RC_OK; }, std::chrono::seconds(30),
                        std::chrono::milliseconds(100)));
    EXPECT_EQ(KELPO_CloseDevice(stalledSlot), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(workingSlot), RC_OK);
}

}  // namespace
