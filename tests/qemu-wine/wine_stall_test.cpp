// wine_stall_test.cpp - a USB gadget logger that stops reading the host's output
// reports, beside a working uhid logger in the same process, under Wine. Each write to
// the stalled logger blocks in the kernel until the USB timeout (about 5 s).
//
// Wine's HID stack holds the other logger up too: winedevice.exe dispatches the I/O
// requests of every HID device on one thread, and its HID bus driver writes each
// output report to hidraw with a blocking write(2) inside that dispatch, so while the
// stalled logger's write blocks, no other logger's read or write is dispatched, and
// the thread that starts one waits inside ReadFile or WriteFile until it is (Wine
// learns only from the dispatch whether a request is pending). The working logger's
// commands then answer late or time out. The library keeps its part out of this: no
// lock is held across a write's start, so every command still returns within its
// timeout, answered or RC_TIMEOUT, and the working logger answers every command again
// once the stalled one reads. (Under the Linux build the working logger is not held up
// at all: gadget_stall_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/frame_flood.h"
#include "wine_devices.h"

namespace {

using namespace winehid;

// A command returns at most this long after its call: the 2000 ms answer timeout, the
// tick count's granularity and an emulated processor's delays.
const DWORD kCommandLimitMs = 2600;

TEST(WineStall, WorkingLoggerBesideAStalledGadget) {
    Devices gadgets(Transport::Gadget), uhids(Transport::Uhid);
    int stalled = gadgets.Create(0x0C41, "57A11");
    gadgets.Tell("wired", stalled, "0");
    uhids.Create(0x0C42, "600D");
    const Listed both = {{0x0C41, 0x57A11}, {0x0C42, 0x600D}};
    ASSERT_EQ(ScanUntil(both), both);
    uint16_t stalledSlot = Open(0x0C41, 0x57A11), workingSlot = Open(0x0C42, 0x600D);
    uint16_t firmware = 0;
    ASSERT_EQ(KELPO_GetFwVer(stalledSlot, &firmware), RC_OK);
    ASSERT_EQ(KELPO_GetFwVer(workingSlot, &firmware), RC_OK);

    gadgets.Tell("stall", stalled, "1");
    // The stalled logger's own command times out on time.
    DWORD start = GetTickCount();
    EXPECT_EQ(KELPO_GetFwVer(stalledSlot, &firmware), RC_TIMEOUT);
    EXPECT_LT(GetTickCount() - start, kCommandLimitMs);

    // A frame for the stalled logger before each command keeps a write to it always
    // under way: once the device's queue is full, each blocks for the USB timeout.
    int answered = 0, timedOut = 0;
    DWORD longest = 0;
    std::vector<DWORD> times;
    start = GetTickCount();
    uint32_t stored = 0;  // frames the stalled logger's ring took, each carrying its number
    for (uint32_t n = 0; GetTickCount() - start < 15000; ++n) {
        uint8_t data[8] = {(uint8_t)stored, (uint8_t)(stored >> 8), (uint8_t)(stored >> 16), (uint8_t)(stored >> 24)};
        int32_t sent = KELPO_SetCANTxMsg(stalledSlot, 1, 0, 0x100, 0, 8, data);
        EXPECT_TRUE(sent == RC_OK || sent == RC_TX_FULL || sent == RC_LINK_BASE + LINK_WRITE_FAILED)
            << std::hex << sent;
        if (sent == RC_OK || sent == RC_LINK_BASE + LINK_WRITE_FAILED) ++stored;  // both store the frame
        DWORD called = GetTickCount();
        int32_t result = KELPO_GetFwVer(workingSlot, &firmware);
        DWORD took = GetTickCount() - called;
        times.push_back(took);
        longest = std::max(longest, took);
        EXPECT_TRUE(result == RC_OK || result == RC_TIMEOUT) << std::hex << result;
        EXPECT_LT(took, kCommandLimitMs) << "command " << n << " returned " << std::hex << result;
        (result == RC_OK ? answered : timedOut)++;
    }
    std::string list;
    for (DWORD t : times) list += std::to_string(t) + " ";
    RecordProperty("working_answered", answered);
    RecordProperty("working_timed_out", timedOut);
    RecordProperty("working_longest_ms", (int)longest);
    printf("    working logger beside the stall: %d answered, %d timed out, longest %lu ms; each in ms: %s\n", answered,
           timedOut, (unsigned long)longest, list.c_str());

    // The stalled logger reads again: once its writes have drained, the working logger
    // answers every command, and so does the stalled one.
    gadgets.Tell("stall", stalled, "0");
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetFwVer(stalledSlot, &firmware) == RC_OK; }, std::chrono::seconds(60)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(KELPO_GetFwVer(workingSlot, &firmware), RC_OK) << "command " << i;

    // Every frame stored for the stalled logger reached it or is counted lost with a
    // report whose write failed; none is sent twice.
    long long reports = -1;
    WaitFor(
        [&] {
            long long now = gadgets.Number("reports", stalled);
            bool same = now == reports;
            reports = now;
            return same;
        },
        std::chrono::seconds(30));
    std::vector<uint8_t> took = gadgets.Take(stalled, 1);
    uint32_t lost = 0;
    EXPECT_EQ(KELPO_GetCANTxLostCount(stalledSlot, 1, &lost), RC_OK);
    EXPECT_EQ(took.size() / 16 + lost, stored) << took.size() / 16 << " taken, " << lost << " counted lost";
    guest::Sequence order;
    for (size_t r = 0; r < took.size() / 16; ++r)
        EXPECT_TRUE(order.Take(Le32(&took[r * 16 + 8]))) << "frame " << r << " sent twice";
    RecordProperty("stalled_frames_lost", (int)lost);
    printf("    stalled logger: %u frames stored, %zu taken, %u counted lost\n", stored, took.size() / 16, lost);
    EXPECT_EQ(KELPO_CloseDevice(stalledSlot), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(workingSlot), RC_OK);
}

}  // namespace
