// fair_turns_test.cpp - transmit frames keep leaving while commands run on their slot,
// commands take turns in arrival order, and KELPO_SetCANTxMsg tells a refused frame
// from a stored one whatever the last write did.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "records.h"
#include "sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class FairTurns : public SimTest {
protected:
    // Frames per second that leave on port 1 over the given time, while the ring is
    // kept topped up and commandThreads threads read the firmware version back to back
    // (each command must succeed).
    double TransmitRate(uint16_t slot, int commandThreads, double seconds, uint64_t *commands = nullptr) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> done{0}, failed{0};
        std::vector<std::thread> commanders;
        for (int t = 0; t < commandThreads; t++) {
            commanders.emplace_back([&] {
                uint16_t version = 0;
                while (!stop) {
                    if (KELPO_GetFwVer(slot, &version) == RC_OK) done++;
                    else failed++;
                }
            });
        }
        const uint8_t data[8] = {};
        std::vector<uint8_t> records(16 * 1000);
        uint64_t sent = 0;
        auto start = Clock::now(),
             end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            while (KELPO_SetCANTxMsg(slot, 1, 0, 0x100, 0, 8, data) == RC_OK) {
            }
            int32_t n;
            while ((n = KELPOSIM_TakeTransmitted(device, 1, records.data(), 1000)) > 0) sent += (uint64_t)n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        for (std::thread &t : commanders) t.join();
        EXPECT_EQ(0u, failed.load()) << commandThreads << " command threads";
        if (commands != nullptr) *commands = done.load();
        KELPO_ClearCANTxBuf(slot, 1);
        return (double)sent / elapsed;
    }
};

// Commands back to back on the slot, from one thread and from two, leave the transmit
// frames at least a third of the rate they have alone: the writer gives them every
// other report instead of only the turns that find no command queued.
TEST_F(FairTurns, TransmitKeepsMovingWhileCommandsRun) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    double alone = TransmitRate(slot, 0, 0.6);
    ASSERT_GT(alone, 0);
    for (int threads : {1, 2}) {
        uint64_t commands = 0;
        double withCommands = TransmitRate(slot, threads, 0.6, &commands);
        EXPECT_GE(withCommands, alone / 3) << threads << " command threads; alone " << alone << " frames/s";
        EXPECT_GT(commands, 0u);
    }
}

// Two threads commanding one slot take turns in the order they came: none waits for
// more than the other's command (and a transmit report beside it).
TEST_F(FairTurns, NoCommandWaitsLongWhileAnotherThreadCommands) {
    uint16_t slot = PlugAndOpen();
    std::atomic<int> failed{0};
    std::vector<double> slowest(2, 0.0);
    auto commander = [&](int index) {
        uint16_t version = 0;
        for (int i = 0; i < 100; i++) {
            auto start = Clock::now();
            if (KELPO_GetFwVer(slot, &version) != RC_OK) failed++;
            slowest[index] =
                std::max(slowest[index], std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    };
    std::thread a(commander, 0), b(commander, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_LT(std::max(slowest[0], slowest[1]), 20.0) << "ms, the slowest of 200 commands";
}

// Whether a failed write waits to be told or not, and whether the ring had room or not: the result
// says whether the frame was queued (RC_OK, RC_LINK_BASE + 6) or refused (RC_TX_FULL),
// and exactly the queued frames leave.
TEST_F(FairTurns, SetCANTxMsgTellsWhetherTheFrameWasQueued) {
    struct Case {
        const char *name;
        bool writeFailed;
        bool ringFull;
        int32_t result;
        bool stored;
    } cases[] = {
        {"write fine, room", false, false, RC_OK, true},
        {"write fine, ring full", false, true, RC_TX_FULL, false},
        {"write failed, room", true, false, RC_LINK_BASE + LINK_WRITE_FAILED, true},
        {"write failed, ring full", true, true, RC_TX_FULL, false},
    };
    uint32_t serial = 0x600;
    const uint8_t data[1] = {0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t slot = PlugAndOpen(serial++);
        ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
        // Writes that never complete hold the frames in the ring (and a failed write's
        // mark with them).
        ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
        int32_t accepted = c.writeFailed ? RC_LINK_BASE + LINK_WRITE_FAILED : RC_OK;
        uint32_t queued = 0;
        if (c.writeFailed) {
            // The reset's write fails to start; the command after it is answered (the
            // logger takes held writes), so the failure has happened and waits to be told.
            ASSERT_EQ(0, KELPOSIM_FailWrites(device, 1));
            ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
            uint16_t version = 0;
            ASSERT_EQ(RC_OK, KELPO_GetFwVer(slot, &version));
        }
        if (c.ringFull) {
            // The first frame stored tells a waiting failure; the rest are plainly stored.
            int32_t r;
            while ((r = KELPO_SetCANTxMsg(slot, 1, 0, queued, 0, 1, data)) == accepted || r == RC_OK) {
                accepted = RC_OK;
                ASSERT_LT(++queued, 1000u);
                if (queued % 60 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            ASSERT_EQ(RC_TX_FULL, r);
        }
        const uint32_t probe = 0x7AB;
        EXPECT_EQ(c.result, KELPO_SetCANTxMsg(slot, 1, 0, probe, 0, 1, data));
        ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
        std::vector<uint32_t> ids;
        std::vector<uint8_t> records(16 * 1000);
        uint32_t want = queued + (c.stored ? 1 : 0);
        WaitFor([&] {
            int32_t n;
            while ((n = KELPOSIM_TakeTransmitted(device, 1, records.data(), 1000)) > 0) {
                for (int32_t i = 0; i < n; i++) ids.push_back(GetLe32(&records[16 * i]) & 0x7FF);
            }
            return ids.size() >= want;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more comes
        int32_t n;
        while ((n = KELPOSIM_TakeTransmitted(device, 1, records.data(), 1000)) > 0) {
            for (int32_t i = 0; i < n; i++) ids.push_back(GetLe32(&records[16 * i]) & 0x7FF);
        }
        EXPECT_EQ(c.stored, std::count(ids.begin(), ids.end(), probe) == 1);
        EXPECT_EQ(want, ids.size());
        EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    }
}

}  // namespace
