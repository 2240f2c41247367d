// fair_turns_bench.cpp - transmit frames beside commands on one slot, the command turns
// of two threads, and how soon KELPO_WaitCANTxRoom wakes a sender once the writer has
// taken frames. Each figure is a ratio to its goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/slot_open.h"
#include "buffers/can_tx.h"
#include "buffers/dispatch.h"
#include "link/open_close.h"
#include "link_loggers.h"

namespace {

using namespace linkbench;

// Frames per second of one logger at full rate, while commandThreads threads read the
// firmware version back to back; *commandsPerS is their commands a second.
double RateBesideCommands(Loggers &loggers, int commandThreads, double seconds, double *commandsPerS) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> commands{0};
    std::vector<std::thread> commanders;
    for (int t = 0; t < commandThreads; t++) {
        commanders.emplace_back([&] {
            uint16_t version = 0;
            while (!stop) {
                if (KELPO_GetFwVer(loggers.slots[0], &version) == RC_OK) commands++;
            }
        });
    }
    std::vector<std::vector<uint64_t>> arrivals;
    uint64_t sent = 0;
    auto start = Clock::now();
    TransmitAtFullRate(loggers, seconds, arrivals, sent);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread &t : commanders) t.join();
    *commandsPerS = (double)commands.load() / elapsed;
    return (double)sent / elapsed;
}

// One thread commanding back to back beside a full transmit ring: the frames keep at
// least 0.4 of the rate they have alone, and the commands reach 400 a second.
void BM_TransmitWhileCommanding(benchmark::State &state) {
    Loggers loggers(1);
    std::vector<std::vector<uint64_t>> arrivals;
    uint64_t sent = 0;
    TransmitAtFullRate(loggers, 0.2, arrivals, sent);
    for (auto _ : state) {
        double none = 0, commandsPerS = 0;
        double alone = RateBesideCommands(loggers, 0, 1.0, &none);
        double beside = RateBesideCommands(loggers, 1, 1.0, &commandsPerS);
        SetRatio(state, "rate_beside_commands", 0.4 * alone / beside);
        SetRatio(state, "commands_per_s", 400.0 / commandsPerS);
        state.counters["frames_per_s_alone"] = alone;
        state.counters["frames_per_s_beside_commands"] = beside;
        state.counters["commands_per_s"] = commandsPerS;
    }
}
BENCHMARK(BM_TransmitWhileCommanding)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two threads commanding one slot back to back, 200 commands in all: the slowest takes
// at most 20 ms (each waits only for the other's command and a report beside it).
void BM_TwoThreadsCommanding(benchmark::State &state) {
    Loggers loggers(1);
    for (auto _ : state) {
        std::vector<double> times[2];
        auto commander = [&](int index) {
            uint16_t version = 0;
            for (int i = 0; i < 100; i++) {
                auto start = Clock::now();
                KELPO_GetFwVer(loggers.slots[0], &version);
                times[index].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        };
        std::thread a(commander, 0), b(commander, 1);
        a.join();
        b.join();
        std::vector<double> all(times[0]);
        all.insert(all.end(), times[1].begin(), times[1].end());
        double slowest = *std::max_element(all.begin(), all.end());
        SetRatio(state, "slowest_command", slowest / 20.0);
        state.counters["slowest_command_ms"] = slowest;
        state.counters["median_command_ms"] = Percentile(all, 0.5);
    }
}
BENCHMARK(BM_TwoThreadsCommanding)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library's packer, noting when each call that takes frames begins (a little before
// it frees their room and wakes the senders).
std::atomic<int64_t> lastTakingPack{0};

int32_t NotingPacker(uint16_t slotIndex) {
    int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    LinkSlot *slot = &linkSlots[slotIndex];
    PlatformLockAcquire(&slot->queueLock);
    uint32_t queuedBefore = slot->queueWriteIndex;
    PlatformLockRelease(&slot->queueLock);
    int32_t result = PackTxBuf(slotIndex);
    PlatformLockAcquire(&slot->queueLock);
    bool took = slot->queueWriteIndex != queuedBefore;
    PlatformLockRelease(&slot->queueLock);
    if (took) lastTakingPack = start;
    return result;
}

// A sender that fills port 1's ring and then waits in KELPO_WaitCANTxRoom, 300 times:
// from the start of the packer call that took frames to the sender's return, median at
// most 0.5 ms.
void BM_TxRoomWake(benchmark::State &state) {
    KELPOSIM_Reset();
    int32_t device = KELPOSIM_Plug(0x0C41, 0xB0A0);
    KELPOSIM_SetWired(device, 0);
    KELPO_ScanDevice();
    uint16_t slot = 0;
    SlotCallbacks callbacks = librarySlotCallbacks;
    callbacks.idle = NotingPacker;
    OpenLinkSlot(0x0C41, 0xB0A0, &callbacks, &slot);
    const uint8_t data[8] = {};
    std::vector<uint8_t> records(16 * 4096);
    for (auto _ : state) {
        std::vector<double> delays;
        for (int i = 0; i < 300; i++) {
            while (KELPO_SetCANTxMsg(slot, 1, 0, 0x55, 0, 8, data) == RC_OK) {
            }
            if (KELPO_WaitCANTxRoom(slot, 1, 1000) != RC_OK) continue;
            int64_t woke =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            delays.push_back((double)(woke - lastTakingPack.load()) / 1e6);
            while (KELPOSIM_TakeTransmitted(device, 1, records.data(), 4096) > 0) {
            }
        }
        double median = Percentile(delays, 0.5);
        SetRatio(state, "wake_median", median / 0.5);
        state.counters["wake_median_ms"] = median;
        state.counters["wake_p99_ms"] = Percentile(delays, 0.99);
    }
    KELPO_CloseDevice(slot);
    KELPOSIM_Reset();
}
BENCHMARK(BM_TxRoomWake)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
