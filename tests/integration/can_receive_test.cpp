// can_receive_test.cpp - received frames counted, fetched and decoded, port by port.
#include <atomic>
#include <set>

#include "records.h"
#include "sim_fixture.h"

namespace {

using CanReceive = SimTest;

struct Frame {
    uint8_t aux = 0xEE, extended = 0xEE, remote = 0xEE, length = 0xEE;
    uint32_t identifier = 0xEEEEEEEE, stampMinute = 0, stampSecond = 0;
    uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
};

int32_t Fetch(uint16_t slot, uint8_t port, Frame &f) {
    return KELPO_GetCANRxMsg(slot, port, &f.aux, &f.extended, &f.identifier, &f.remote, &f.length, f.data,
                             &f.stampMinute, &f.stampSecond);
}

bool WaitForCount(uint16_t slot, uint8_t port, uint32_t n) {
    return WaitFor([&] {
        uint32_t count = 0;
        return KELPO_GetCANRxMsgCount(slot, port, &count) == RC_OK && count == n;
    });
}

TEST_F(CanReceive, RecordsAreUnpackedBitByBit) {
    uint16_t slot = PlugAndOpen();
    struct Case {
        uint32_t idWord, lenWord;
        uint8_t aux, extended, remote, length;
        uint32_t identifier;
        int copied;
    } cases[] = {
        {0xC0000123, 8, 0, 1, 1, 8, 0x123, 8},
        {0x3FFFFFFF, 2, 0, 0, 0, 2, 0x1FFFFFFF, 2},  // bit 29 is not reported
        {0x000007FF, 0xAB000003, 0xAB, 0, 0, 3, 0x7FF, 3},
        {0x80000000, 0x00FFFFFC, 0, 1, 0, 12, 0, 8},  // a length code above 8 copies 8 bytes
        {0x12345678, 0x0F, 0, 0, 0, 15, 0x12345678, 8},
    };
    std::vector<uint8_t> records;
    for (const Case &c : cases) {
        std::vector<uint8_t> r = RxRecord(c.idWord, c.lenWord, {1, 2, 3, 4, 5, 6, 7, 8}, 0x11223344, 0x55667788);
        records.insert(records.end(), r.begin(), r.end());
    }
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 5));
    ASSERT_TRUE(WaitForCount(slot, 1, 5));
    for (const Case &c : cases) {
        Frame f;
        ASSERT_EQ(RC_OK, Fetch(slot, 1, f));
        EXPECT_EQ(c.aux, f.aux) << std::hex << c.idWord;
        EXPECT_EQ(c.extended, f.extended) << std::hex << c.idWord;
        EXPECT_EQ(c.remote, f.remote) << std::hex << c.idWord;
        EXPECT_EQ(c.length, f.length) << std::hex << c.idWord;
        EXPECT_EQ(c.identifier, f.identifier) << std::hex << c.idWord;
        for (int i = 0; i < 8; i++) EXPECT_EQ(i < c.copied ? i + 1 : 0xEE, f.data[i]) << i;
        EXPECT_EQ(0x11223344u, f.stampMinute);
        EXPECT_EQ(0x55667788u, f.stampSecond);
    }
    Frame untouched;
    EXPECT_EQ(RC_RX_EMPTY, Fetch(slot, 1, untouched));
    EXPECT_EQ(0xEEu, untouched.aux);
    EXPECT_EQ(0xEEEEEEEEu, untouched.identifier);
}

TEST_F(CanReceive, PortsAreCountedFetchedAndClearedApart) {
    uint16_t slot = PlugAndOpen();
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < 100; i++) {
        std::vector<uint8_t> r = RxRecord(i, 0, {});
        records.insert(records.end(), r.begin(), r.end());
    }
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 100));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 30));
    ASSERT_TRUE(WaitForCount(slot, 1, 100));
    ASSERT_TRUE(WaitForCount(slot, 2, 30));
    Frame f;
    for (uint32_t i = 0; i < 30; i++) {
        ASSERT_EQ(RC_OK, Fetch(slot, 2, f));
        EXPECT_EQ(i, f.identifier);  // in order
    }
    EXPECT_EQ(RC_RX_EMPTY, Fetch(slot, 2, f));
    uint32_t count = 0;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 1, &count));
    EXPECT_EQ(100u, count);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 1));
    ASSERT_TRUE(WaitForCount(slot, 2, 1));
    EXPECT_EQ(RC_OK, KELPO_ClearCANRxBuf(slot, 1));
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 1, &count));
    EXPECT_EQ(0u, count);
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 2, &count));
    EXPECT_EQ(1u, count);
}

// The reader counts each input report it received whole: 100 frames come in three
// (42 to a report); none failed.
TEST_F(CanReceive, ReadCountsCountTheReportsReceived) {
    uint16_t slot = PlugAndOpen();
    uint32_t before = 0, failed = 0;
    ASSERT_EQ(RC_OK, KELPO_GetReadCounts(slot, &before, &failed));
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < 100; i++) {
        std::vector<uint8_t> r = RxRecord(i, 0, {});
        records.insert(records.end(), r.begin(), r.end());
    }
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 100));
    ASSERT_TRUE(WaitForCount(slot, 1, 100));
    uint32_t after = 0;
    ASSERT_EQ(RC_OK, KELPO_GetReadCounts(slot, &after, &failed));
    EXPECT_EQ(3u, after - before);
    EXPECT_EQ(0u, failed);
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_GetReadCounts(7, &after, &failed));
    EXPECT_EQ(RC_LINK_BASE + LINK_BAD_SLOT, KELPO_GetReadCounts(8, &after, &failed));
}

TEST_F(CanReceive, ThreadsFetchingOnePortGetWholeDistinctFrames) {
    uint16_t slot = PlugAndOpen();
    const uint32_t total = 20000;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::vector<uint8_t> records;
        for (uint32_t i = 0; i < total; i++) {
            std::vector<uint8_t> r = RxRecord(i, 8, {(uint8_t)i, (uint8_t)(i >> 8)}, i, ~i);
            records.insert(records.end(), r.begin(), r.end());
        }
        KELPOSIM_Receive(device, 1, records.data(), total);
    });
    std::vector<std::vector<uint32_t>> seen(3);
    std::vector<std::thread> fetchers;
    std::atomic<uint32_t> fetched{0};
    for (auto &mine : seen) {
        fetchers.emplace_back([&] {
            while (!done) {
                Frame f;
                if (Fetch(slot, 1, f) != RC_OK) continue;
                // Each frame whole: its fields all belong to one record.
                if (f.stampMinute == f.identifier && f.stampSecond == ~f.identifier &&
                    f.data[0] == (uint8_t)f.identifier && f.data[1] == (uint8_t)(f.identifier >> 8))
                    mine.push_back(f.identifier);
                if (++fetched == total) done = true;
            }
        });
    }
    feeder.join();
    bool all = WaitFor([&] { return done.load(); }, std::chrono::milliseconds(20000));
    done = true;
    for (auto &t : fetchers) t.join();
    ASSERT_TRUE(all);
    std::set<uint32_t> distinct;
    size_t whole = 0;
    for (auto &mine : seen) {
        whole += mine.size();
        distinct.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(total, whole);
    EXPECT_EQ(total, distinct.size());
}

TEST(CanTime, StampWordsDecode) {
    struct Case {
        uint32_t stampMinute, stampSecond;
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        uint32_t subSecond;
    } cases[] = {
        {StampMinute(1980, 5, 17, 13, 45), 30u << 24 | 500, 1980, 5, 17, 13, 45, 30, 500},
        {StampMinute(1980, 5, 17, 13, 45), 0xC0000000u | 30u << 24 | 500, 1980, 5, 17, 13, 45, 30, 500},
        {0xFFFFFFFF, 0xFFFFFFFF, 4095, 15, 31, 31, 63, 63, 0xFFFFFF},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        uint32_t subSecond;
        EXPECT_EQ(c.subSecond, KELPO_CANTimeToDateTime(c.stampMinute, c.stampSecond, &year, &month, &day, &hour,
                                                       &minute, &second, &subSecond));
        EXPECT_EQ(c.year, year);
        EXPECT_EQ(std::vector<uint8_t>({c.month, c.day, c.hour, c.minute, c.second}),
                  std::vector<uint8_t>({month, day, hour, minute, second}));
        EXPECT_EQ(c.subSecond, subSecond);
    }
}

}  // namespace
