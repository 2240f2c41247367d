// ring_bench.cpp - the per-frame costs inside the library: a receive record through
// dispatch and fetch, and transmit records through the packer.
#include <vector>

#include "bound.h"
#include "buffers/can_tx.h"
#include "buffers/device_buffers.h"
#include "buffers/dispatch.h"
#include "quorix_kelpo.h"

namespace {

const uint16_t kSlot = 6;

// A slot marked open with its locks, without threads: the exports and callbacks can be
// driven directly.
struct ManualSlot {
    ManualSlot() {
        LinkSlot &s = linkSlots[kSlot];
        PlatformLockCreate(&s.queueLock);
        s.queueCount = 0;
        s.queueReadIndex = s.queueWriteIndex = 0;
        s.isOpen = 1;
        ClearDeviceBuffers(&deviceBuffers[kSlot]);
    }
    ~ManualSlot() {
        LinkSlot &s = linkSlots[kSlot];
        s.isOpen = 0;
        PlatformLockDestroy(&s.queueLock);
    }
};

std::vector<uint8_t> DataPacket(int records) {
    std::vector<uint8_t> p(1024, 0);
    p[0] = 0x3A;
    p[2] = 0x10;
    p[4] = (uint8_t)(records * 24);
    p[5] = (uint8_t)((records * 24) >> 8);
    return p;
}

// The reader's work for one full data packet and the application's 42 fetches.
void BM_ReceivePath(benchmark::State &state) {
    ManualSlot manual;
    std::vector<uint8_t> packet = DataPacket(42);
    uint8_t aux, ext, remote, length, data[8];
    uint32_t id, minute, second;
    for (auto _ : state) {
        DispatchPacket(kSlot, packet.data());
        for (int i = 0; i < 42; i++) {
            KELPO_GetCANRxMsg(kSlot, 1, &aux, &ext, &id, &remote, &length, data, &minute, &second);
        }
    }
    benchmark::DoNotOptimize(id);
    ReportAgainstBound(state, 42, 250);
}
BENCHMARK(BM_ReceivePath);

// Queueing 60 frames and packing them into one report.
void BM_TransmitPath(benchmark::State &state) {
    ManualSlot manual;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    LinkSlot &s = linkSlots[kSlot];
    for (auto _ : state) {
        for (int i = 0; i < 60; i++) KELPO_SetCANTxMsg(kSlot, 1, 0, (uint32_t)i, 0, 8, data);
        PackTxBuf(kSlot);
        s.queueReadIndex++;  // the writer's take, without a device
        s.queueCount--;
    }
    ReportAgainstBound(state, 60, 250);
}
BENCHMARK(BM_TransmitPath);

// Static storage of the eight slots and buffer blocks, against 42 MB.
void BM_StaticFootprint(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(&deviceBuffers[0]);
    double bytes = (double)(sizeof deviceBuffers + sizeof linkSlots);
    state.counters["bytes"] = bytes;
    state.counters["ratio"] = bytes / (42.0 * 1024 * 1024);
}
BENCHMARK(BM_StaticFootprint)->Iterations(1);

}  // namespace
