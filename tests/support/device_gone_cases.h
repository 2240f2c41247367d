// device_gone_cases.h - what the library does when an open logger goes away, as one
// table of cases that every backend's suite runs on its own stand-in for a logger (the
// simulator, a pseudo-terminal behind a fake hidraw node): gone while idle, while
// frames arrive as fast as they can, while waits are blocked, while commands run,
// while the transmit ring is full, and the logger reopened by its serial number once
// it is back. Through the exports only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/process_cpu.h"
#include "tests/support/sim_loggers.h"

namespace support {

// A logger the test plugs in and pulls out, as a backend's suite provides it.
class LoggerStandIn {
public:
    virtual ~LoggerStandIn() = default;
    // A logger of product 0x0C41 with this serial number appears (its ports' frames go
    // nowhere until Receive is called).
    virtual void Plug(uint32_t serial) = 0;
    // The logger plugged last goes, as a pulled cable does.
    virtual void Unplug() = 0;
    // The logger forwards these 24-byte receive records of one port in data packets
    // (at most 42 to a packet). Returns false once it cannot (it has gone).
    virtual bool Receive(uint8_t port, const std::vector<uint8_t> &records) = 0;
    // While hold is set the logger takes no output report: writes stay in progress.
    virtual void HoldWrites(bool hold) = 0;
    // Whether reports keep their boundaries however fast they come. A stand-in whose
    // transport does not (a terminal) is fed one report at a time.
    virtual bool KeepsReportBoundaries() const { return true; }
};

constexpr uint32_t kGoneSerial = 0x6A0E0001;
constexpr int32_t kGone = RC_LINK_BASE + LINK_DEVICE_GONE;
// How soon the library must have seen a pulled logger go; far above what it takes.
constexpr std::chrono::seconds kSeenWithin{5};

inline bool SeenGone(uint16_t slot) {
    return WaitFor(
        [&] {
            uint8_t state = 0xFF;
            return KELPO_GetDeviceState(slot, &state) == RC_OK && state == KELPO_DEVICE_GONE;
        },
        kSeenWithin);
}

inline uint16_t ScanAndOpen(uint32_t serial) {
    uint16_t slot = 0xFFFF;
    EXPECT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(RC_OK, KELPO_OpenDevice(&slot, 0x0C41, serial));
    return slot;
}

// Receive records whose identifiers count from first.
inline std::vector<uint8_t> NumberedRecords(uint32_t first, uint32_t count) {
    std::vector<uint8_t> records(count * 24, 0);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id = (first + i) & 0x1FFFFFFF;
        uint8_t *r = &records[i * 24];
        r[0] = (uint8_t)id;
        r[1] = (uint8_t)(id >> 8);
        r[2] = (uint8_t)(id >> 16);
        r[3] = (uint8_t)((id >> 24) | 0x80);  // extended, so all 29 bits count
        r[4] = 8;
    }
    return records;
}

// The identifiers of every frame waiting on the port, fetched in order.
inline std::vector<uint32_t> FetchAll(uint16_t slot, uint8_t port) {
    std::vector<uint32_t> ids;
    uint8_t aux, extended, remote, length, data[8];
    uint32_t id, minute, second;
    while (KELPO_GetCANRxMsg(slot, port, &aux, &extended, &id, &remote, &length, data, &minute, &second) == RC_OK)
        ids.push_back(id);
    return ids;
}

// Gone while idle: said at once by the state, refused by the sender and the waits,
// commands time out, and the slot stays open until it is closed.
inline void GoneWhileIdle(LoggerStandIn &logger) {
    logger.Plug(kGoneSerial);
    uint16_t slot = ScanAndOpen(kGoneSerial);
    uint8_t state = 0xFF;
    ASSERT_EQ(RC_OK, KELPO_GetDeviceState(slot, &state));
    EXPECT_EQ(KELPO_DEVICE_PRESENT, state);
    logger.Unplug();
    ASSERT_TRUE(SeenGone(slot));
    // A gone slot's threads sleep: the whole process, theirs included, stays idle.
    double cpuBefore = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpuBefore;
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(kGone, KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, 8, data));
    EXPECT_EQ(RC_BAD_PORT, KELPO_SetCANTxMsg(slot, 3, 0, 0x123, 0, 8, data));  // the entry checks come first
    EXPECT_EQ(kGone, KELPO_WaitCANRxMsg(slot, 0, 0));
    EXPECT_EQ(kGone, KELPO_WaitCANRxMsg(slot, 1, KELPO_WAIT_FOREVER));
    EXPECT_EQ(kGone, KELPO_WaitCANTxRoom(slot, 2, KELPO_WAIT_FOREVER));
    uint16_t version = 0xBEEF;
    EXPECT_EQ(RC_TIMEOUT, KELPO_GetFwVer(slot, &version));
    EXPECT_EQ(0xBEEF, version);
    EXPECT_EQ(RC_OK, KELPO_GetDeviceState(slot, &state));  // still open, still gone
    EXPECT_EQ(KELPO_DEVICE_GONE, state);
    EXPECT_STREQ("the logger has gone (unplugged, reset or powered off)", KELPO_GetResultText(kGone));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, KELPO_GetDeviceState(slot, &state));
}

// Gone while frames arrive as fast as the logger can send them: every frame the
// library stored before the loss is fetched, in order and without a gap, and none
// comes after it.
inline void GoneWhileReceiving(LoggerStandIn &logger) {
    logger.Plug(kGoneSerial);
    uint16_t slot = ScanAndOpen(kGoneSerial);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t next = 0; !stop.load(); next += 42) {
            uint32_t stored = 0;
            if (!logger.KeepsReportBoundaries() &&
                !WaitFor([&] { return stop || (KELPO_GetCANRxMsgCount(slot, 1, &stored) == RC_OK && stored >= next); },
                         std::chrono::seconds(1), std::chrono::microseconds(20)))
                break;
            if (!logger.Receive(1, NumberedRecords(next, 42))) break;
        }
    });
    uint32_t waiting = 0;
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetCANRxMsgCount(slot, 1, &waiting) == RC_OK && waiting >= 4200; }));
    logger.Unplug();
    ASSERT_TRUE(SeenGone(slot));
    stop = true;
    sender.join();
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 1, &waiting));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t later = 0;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 1, &later));
    EXPECT_EQ(waiting, later) << "frames stored after the logger was seen gone";
    // Buffered frames come first: the wait says so until none is left.
    EXPECT_EQ(RC_OK, KELPO_WaitCANRxMsg(slot, 1, KELPO_WAIT_FOREVER));
    std::vector<uint32_t> ids = FetchAll(slot, 1);
    ASSERT_EQ(waiting, ids.size());
    ASSERT_GE(ids.size(), 4200u);
    for (uint32_t i = 0; i < ids.size(); i++) {
        if (ids[i] != i) {
            ADD_FAILURE() << "frame " << i << " has identifier " << ids[i];
            break;
        }
    }
    EXPECT_EQ(kGone, KELPO_WaitCANRxMsg(slot, 1, KELPO_WAIT_FOREVER));
    uint32_t lost = 0xDEAD;
    EXPECT_EQ(RC_OK, KELPO_GetCANRxLostCount(slot, 1, &lost));
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
}

// Waits blocked when the logger goes are released with the new code, promptly.
inline void GoneWhileWaitsAreBlocked(LoggerStandIn &logger) {
    logger.Plug(kGoneSerial);
    uint16_t slot = ScanAndOpen(kGoneSerial);
    logger.HoldWrites(true);
    const uint8_t data[8] = {};
    // Until the ring stays full: the writer takes a report's frames or two into its
    // queue behind the held write before it stops.
    uint32_t accepted = 0;
    for (int round = 0; round < 50; round++) {
        while (KELPO_SetCANTxMsg(slot, 2, 0, 0x55, 0, 8, data) == RC_OK) accepted++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int32_t rc = KELPO_SetCANTxMsg(slot, 2, 0, 0x55, 0, 8, data);
        if (rc == RC_TX_FULL) break;
        if (rc == RC_OK) accepted++;
    }
    ASSERT_EQ(RC_TX_FULL, KELPO_SetCANTxMsg(slot, 2, 0, 0x55, 0, 8, data));
    std::atomic<int32_t> rx{-1}, rxEither{-1}, tx{-1};
    std::thread rxWaiter([&] { rx = KELPO_WaitCANRxMsg(slot, 1, KELPO_WAIT_FOREVER); });
    std::thread rxEitherWaiter([&] { rxEither = KELPO_WaitCANRxMsg(slot, 0, 60000); });
    std::thread txWaiter([&] { tx = KELPO_WaitCANTxRoom(slot, 2, KELPO_WAIT_FOREVER); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(-1, rx.load());
    EXPECT_EQ(-1, rxEither.load());
    EXPECT_EQ(-1, tx.load());
    logger.Unplug();
    EXPECT_TRUE(WaitFor([&] { return rx != -1 && rxEither != -1 && tx != -1; }, kSeenWithin));
    rxWaiter.join();
    rxEitherWaiter.join();
    txWaiter.join();
    EXPECT_EQ(kGone, rx.load());
    EXPECT_EQ(kGone, rxEither.load());
    // The held writes fail as the logger goes, and the writer may take the next frames
    // from the ring (to fail with them) before the reader has seen the read end: the
    // sender may see that room first. Either way it is released, and told next.
    EXPECT_TRUE(tx.load() == kGone || tx.load() == RC_OK) << tx.load();
    ASSERT_TRUE(SeenGone(slot));
    EXPECT_EQ(kGone, KELPO_WaitCANTxRoom(slot, 2, KELPO_WAIT_FOREVER));
    EXPECT_EQ(kGone, KELPO_SetCANTxMsg(slot, 2, 0, 0x55, 0, 8, data));
    // The full ring's frames never left: each is counted lost, in the ring or in the
    // report whose write failed. Frames of writes that completed before are not.
    uint32_t lost = 0;
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetCANTxLostCount(slot, 2, &lost) == RC_OK && lost >= 127; }));
    EXPECT_LE(lost, accepted);
    EXPECT_EQ(RC_OK, KELPO_GetCANTxLostCount(slot, 1, &lost));
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
}

// Commands that run when the logger goes end with the timeout, as for any logger that
// does not answer; the state tells why.
inline void GoneWhileCommandsRun(LoggerStandIn &logger) {
    logger.Plug(kGoneSerial);
    uint16_t slot = ScanAndOpen(kGoneSerial);
    std::atomic<bool> stop{false};
    std::atomic<int> timeouts{0}, others{0};
    std::thread commands([&] {
        while (!stop.load()) {
            uint32_t status = 0;
            int32_t rc = KELPO_GetModuleStatus(slot, &status);
            if (rc == RC_TIMEOUT) timeouts++;
            else if (rc != RC_OK) others++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    logger.Unplug();
    EXPECT_TRUE(SeenGone(slot));
    EXPECT_TRUE(WaitFor([&] { return timeouts.load() > 0; }, std::chrono::seconds(10)));
    stop = true;
    commands.join();
    EXPECT_EQ(0, others.load());
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
}

// The logger comes back: the next scan lists it (not in use, though the gone slot is
// still open), it opens by its serial number in another slot and works.
inline void ReopenedAfterReplug(LoggerStandIn &logger) {
    logger.Plug(kGoneSerial);
    uint16_t gone = ScanAndOpen(kGoneSerial);
    logger.Unplug();
    ASSERT_TRUE(SeenGone(gone));
    logger.Plug(kGoneSerial);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t products[8];
    uint32_t serials[8];
    ASSERT_EQ(1, KELPO_ListDevice(products, serials));
    EXPECT_EQ(kGoneSerial, serials[0]);
    uint16_t back = 0xFFFF;
    ASSERT_EQ(RC_OK, KELPO_OpenDevice(&back, 0x0C41, kGoneSerial));
    EXPECT_NE(gone, back);
    uint8_t state = 0xFF;
    EXPECT_EQ(RC_OK, KELPO_GetDeviceState(back, &state));
    EXPECT_EQ(KELPO_DEVICE_PRESENT, state);
    EXPECT_TRUE(logger.Receive(2, NumberedRecords(7, 3)));
    uint32_t waiting = 0;
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetCANRxMsgCount(back, 2, &waiting) == RC_OK && waiting == 3; }));
    EXPECT_EQ((std::vector<uint32_t>{7, 8, 9}), FetchAll(back, 2));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(gone));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(back));
}

struct GoneCase {
    const char *name;
    void (*run)(LoggerStandIn &logger);
};

inline const std::vector<GoneCase> &GoneCases() {
    static const std::vector<GoneCase> cases = {
        {"Idle", GoneWhileIdle},
        {"Receiving", GoneWhileReceiving},
        {"WaitsBlocked", GoneWhileWaitsAreBlocked},
        {"CommandsRunning", GoneWhileCommandsRun},
        {"ReopenedAfterReplug", ReopenedAfterReplug},
    };
    return cases;
}

inline std::string GoneCaseName(const ::testing::TestParamInfo<GoneCase> &info) {
    return info.param.name;
}

}  // namespace support
