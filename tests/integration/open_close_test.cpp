// open_close_test.cpp - every result of open and close, slot allocation, and loggers
// that come and go while slots are open.
#include <atomic>
#include <utility>

#include "sim_fixture.h"

namespace {

using OpenClose = SimTest;

std::vector<std::pair<uint16_t, uint32_t>> Listed() {
    uint16_t products[255];
    uint32_t serials[255];
    uint8_t n = KELPO_ListDevice(products, serials);
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (uint8_t i = 0; i < n; i++) out.emplace_back(products[i], serials[i]);
    return out;
}

TEST_F(OpenClose, UnlistedLoggerIsNoDevice) {
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());  // nothing plugged
    uint16_t slot = 77;
    EXPECT_EQ(RC_LINK_BASE + LINK_NO_DEVICE, KELPO_OpenDevice(&slot, 0x0C41, 0x12345678));
    KELPOSIM_Plug(0x0C41, 0x12345678);  // plugged but not yet scanned
    EXPECT_EQ(RC_LINK_BASE + LINK_NO_DEVICE, KELPO_OpenDevice(&slot, 0x0C41, 0x12345678));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(RC_LINK_BASE + LINK_NO_DEVICE, KELPO_OpenDevice(&slot, 0x0C42, 0x12345678));
    EXPECT_EQ(77, slot);
}

TEST_F(OpenClose, EightAtOnceThenTooMany) {
    for (uint32_t i = 0; i < 9; i++) KELPOSIM_Plug(0x0C42, 0x100 + i);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    for (uint16_t i = 0; i < 8; i++) {
        uint16_t slot = 99;
        ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C42, 0x100 + i));
        EXPECT_EQ(i, slot);
    }
    uint16_t slot = 99;
    EXPECT_EQ(RC_LINK_BASE + LINK_TOO_MANY, KELPO_OpenDevice(&slot, 0x0C42, 0x108));
    EXPECT_EQ(99, slot);
    // All eight run at once: each answers on its own slot.
    for (uint16_t s = 0; s < 8; s++) {
        uint16_t version = 0;
        EXPECT_EQ(RC_OK, KELPO_GetFwVer(s, &version)) << s;
    }
}

TEST_F(OpenClose, SameLoggerTwiceIsInUseAndTakesNoSlot) {
    uint16_t first = PlugAndOpen(0x77);
    KELPOSIM_Plug(0x0C41, 0x78);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t again = 55;
    EXPECT_EQ(RC_LINK_BASE + LINK_IN_USE, KELPO_OpenDevice(&again, 0x0C41, 0x77));
    // It stays listed, in use, across rescans.
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(RC_LINK_BASE + LINK_IN_USE, KELPO_OpenDevice(&again, 0x0C41, 0x77));
    uint16_t other = 55;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&other, 0x0C41, 0x78));
    EXPECT_EQ(first + 1, other);
}

TEST_F(OpenClose, LowestFreeSlotIsTaken) {
    for (uint32_t i = 0; i < 4; i++) KELPOSIM_Plug(0x0C41, i);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t slot;
    for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, i));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(1));
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 3));
    EXPECT_EQ(1, slot);
}

TEST_F(OpenClose, CloseResults) {
    EXPECT_EQ(RC_LINK_BASE + LINK_BAD_SLOT, KELPO_CloseDevice(8));
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_CloseDevice(0));
    uint16_t slot = PlugAndOpen();
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_CloseDevice(slot));
}

TEST_F(OpenClose, ExclusiveOpenFailureConsumesNothing) {
    int32_t id = KELPOSIM_Plug(0x0C41, 0x99);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    KELPOSIM_SetOpenable(id, 0);  // as when another process holds it
    uint16_t slot = 42;
    EXPECT_EQ(RC_LINK_BASE + LINK_BAD_SLOT, KELPO_OpenDevice(&slot, 0x0C41, 0x99));
    EXPECT_EQ(42, slot);
    KELPOSIM_SetOpenable(id, 1);
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 0x99));  // not left in use
    EXPECT_EQ(0, slot);                                       // no slot consumed
}

TEST_F(OpenClose, ReopenedSlotStartsEmpty) {
    uint16_t slot = PlugAndOpen(0x5);
    std::vector<uint8_t> records(24 * 3, 0);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 3));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 3));
    uint32_t count = 0;
    ASSERT_TRUE(WaitFor([&] { return KELPO_GetCANRxMsgCount(slot, 2, &count) == RC_OK && count == 3; }));
    // A write that fails to start, and later writes that never complete, so the error
    // stays; the slot is closed with a write in progress.
    ASSERT_EQ(0, KELPOSIM_FailWrites(device, 1));
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
    ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    const uint8_t data[1] = {1};
    ASSERT_TRUE(
        WaitFor([&] { return KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 1, data) == RC_LINK_BASE + LINK_WRITE_FAILED; }));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));

    uint16_t again = 9;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&again, 0x0C41, 0x5));
    ASSERT_EQ(slot, again);
    for (uint8_t port : {1, 2}) {
        EXPECT_EQ(RC_OK, KELPO_GetCANRxMsgCount(again, port, &count));
        EXPECT_EQ(0u, count);
    }
    EXPECT_EQ(RC_OK, KELPO_SetCANTxMsg(again, 1, 0, 1, 0, 1, data));  // no write error left
}

TEST_F(OpenClose, UnpluggedWhileOpenThenPluggedAgain) {
    uint16_t slot = PlugAndOpen(0x31);
    ASSERT_EQ(0, KELPOSIM_Unplug(device));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(RC_OK, KELPO_ResetModule(slot));  // the slot still runs
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));  // and closes
    device = KELPOSIM_Plug(0x0C41, 0x31);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed(), (std::vector<std::pair<uint16_t, uint32_t>>{{0x0C41, 0x31}}));
    uint16_t again = 0;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&again, 0x0C41, 0x31));
    uint16_t version = 0;
    EXPECT_EQ(RC_OK, KELPO_GetFwVer(again, &version));
}

TEST_F(OpenClose, SerialNumberChangeIsSeenOnlyAfterTheLoggerWasAbsent) {
    uint16_t slot = PlugAndOpen(0x1111);
    ASSERT_EQ(RC_OK, KELPO_SetSN(slot, 0x2222));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed(), (std::vector<std::pair<uint16_t, uint32_t>>{{0x0C41, 0x1111}}));
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 0x1111));
}

TEST_F(OpenClose, SameIdsTwiceOpensTheListedFirst) {
    KELPOSIM_Plug(0x0C41, 0x66);
    int32_t later = KELPOSIM_Plug(0x0C41, 0x66);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t slot = 0;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 0x66));
    ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    EXPECT_EQ(Bytes({0x3A, 0, 0xE0, 0, 0, 0}), Head(NextSent(later), 6));  // the later-found one
    uint16_t second = 0;
    EXPECT_EQ(RC_LINK_BASE + LINK_IN_USE, KELPO_OpenDevice(&second, 0x0C41, 0x66));
}

TEST_F(OpenClose, SlotPolledWhileItIsBeingOpened) {
    device = KELPOSIM_Plug(0x0C41, 0x3344);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    for (int round = 0; round < 10; round++) {
        std::atomic<bool> seenOpen{false};
        std::atomic<int> odd{0};
        std::thread poller([&] {
            while (!seenOpen) {
                uint32_t count = 99;
                int32_t result = KELPO_GetCANRxMsgCount(0, 1, &count);
                if (result == RC_OK) seenOpen = count == 0;
                else if (result != RC_LINK_BASE + LINK_NOT_OPEN) odd++;
            }
        });
        uint16_t slot = 9;
        ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 0x3344));
        poller.join();
        EXPECT_EQ(0, odd.load());
        ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
    }
}

}  // namespace

// Close clears the in-use mark of the entry its slot opened, never that of a twin with
// the same IDs (loggers not yet given serial numbers all read 0).
TEST_F(OpenClose, CloseClearsTheMarkOfItsOwnEntryNotOfATwin) {
    // A is open, its twin B lists first, B goes again: A is free after its close.
    uint16_t slotA = PlugAndOpen(0);
    int32_t twin = KELPOSIM_Plug(0x0C41, 0);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slotA));
    ASSERT_EQ(0, KELPOSIM_Unplug(twin));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t slot = 0xFFFF;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, 0));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));

    // A stale slot of an unplugged logger, closed while its re-plugged self is open in
    // another slot, leaves that one marked in use.
    uint16_t stale = 0xFFFF;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&stale, 0x0C41, 0));
    ASSERT_EQ(0, KELPOSIM_Unplug(device));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    device = KELPOSIM_Plug(0x0C41, 0);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t fresh = 0xFFFF;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&fresh, 0x0C41, 0));
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(stale));
    uint16_t second = 0xFFFF;
    EXPECT_EQ(RC_LINK_BASE + LINK_IN_USE, KELPO_OpenDevice(&second, 0x0C41, 0));
}
