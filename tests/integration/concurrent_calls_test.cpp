// concurrent_calls_test.cpp - calls on one slot from several threads at once: commands
// each get their own answer, and a reopen never hands a fetch a half-cleared ring.
#include <atomic>
#include <thread>

#include "records.h"
#include "sim_fixture.h"

namespace {

using ConcurrentCalls = SimTest;

// Each thread reads a setting whose value differs from the other thread's: an answer
// taken by the wrong command would show as RC_OK with the other value.
TEST_F(ConcurrentCalls, TwoCommandsOnOneSlotEachGetTheirOwnAnswer) {
    uint16_t slot = PlugAndOpen();
    std::atomic<int> wrong{0}, failed{0};
    auto reader = [&](uint8_t port, uint8_t expected) {
        for (int i = 0; i < 150; i++) {
            uint8_t value = 0xEE;
            int32_t r = KELPO_GetCANBaudSW(slot, port, &value);
            if (r != RC_OK) failed++;
            else if (value != expected) wrong++;
        }
    };
    std::thread a(reader, 1, 6), b(reader, 2, 5);
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, failed.load());
}

// Scans, lists and opens from several threads at once stay consistent: the logger is
// open in exactly one slot, every other open says it is in use.
TEST_F(ConcurrentCalls, ScanListOpenAndCloseFromSeveralThreads) {
    KELPOSIM_Plug(0x0C41, 0x77);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    std::atomic<int> opened{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                KELPO_ScanDevice();
                uint16_t ids[8];
                uint32_t serials[8];
                if (KELPO_ListDevice(ids, serials) != 1) unexpected++;
                uint16_t slot = 0xFFFF;
                int32_t r = KELPO_OpenDevice(&slot, 0x0C41, 0x77);
                if (r == RC_OK) {
                    if (opened.fetch_add(1) != 0) unexpected++;
                    opened.fetch_sub(1);
                    if (KELPO_CloseDevice(slot) != RC_OK) unexpected++;
                } else if (r != RC_LINK_BASE + LINK_IN_USE) {
                    unexpected++;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(0, unexpected.load());
}

// A thread keeps fetching while the slot is closed and reopened with frames arriving:
// the count never exceeds what the ring can hold and every frame fetched is one the
// logger sent.
TEST_F(ConcurrentCalls, ReopenWhileAnotherThreadFetches) {
    uint16_t slot = PlugAndOpen();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread fetcher([&] {
        while (!stop) {
            uint32_t n = 0;
            if (KELPO_GetCANRxMsgCount(slot, 1, &n) == RC_OK && n > 102399) bad++;
            uint8_t aux, ext, rtr, len, data[8];
            uint32_t id, sm, ss;
            if (KELPO_GetCANRxMsg(slot, 1, &aux, &ext, &id, &rtr, &len, data, &sm, &ss) == RC_OK &&
                (id >= 100 || len != 8 || data[7] != 8)) {
                bad++;
            }
        }
    });
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < 100; i++) {
        std::vector<uint8_t> r = RxRecord(i, 8, {1, 2, 3, 4, 5, 6, 7, 8});
        records.insert(records.end(), r.begin(), r.end());
    }
    for (int round = 0; round < 200; round++) {
        KELPOSIM_Receive(device, 1, records.data(), 100);
        ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
        uint16_t again = 0xFFFF;
        ASSERT_EQ(RC_OK, KELPO_OpenDevice(&again, 0x0C41, 0xA1B2C3D4));
    }
    stop = true;
    fetcher.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
