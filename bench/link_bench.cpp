// link_bench.cpp - whole exchanges through the link threads and the simulated logger:
// command round trips and frame throughput in both directions.
#include <thread>
#include <vector>

#include "bound.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

// One logger, its ports not wired: what it sends is not heard back.
struct OpenLogger : support::SimLoggers {
    OpenLogger() : SimLoggers(1, 0xBE7C, false) {}
};

// A settings read: queued, written after the 1 ms pacing, answered, taken when signalled.
void BM_CommandRoundTrip(benchmark::State &state) {
    OpenLogger logger;
    uint16_t version = 0;
    for (auto _ : state) KELPO_GetFwVer(logger.slot(), &version);
    ReportAgainstBound(state, 1, 3e6);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime()->Iterations(200);

// Frames queued by the application until the logger has sent them. The link carries
// at most 60 frames per millisecond; the bound asks for a third of that.
void BM_TransmitThroughput(benchmark::State &state) {
    OpenLogger logger;
    const uint8_t data[8] = {};
    std::vector<uint8_t> records(16 * 1000);
    const int frames = 20000;
    for (auto _ : state) {
        int queued = 0, sent = 0;
        while (sent < frames) {
            while (queued < frames && KELPO_SetCANTxMsg(logger.slot(), 1, 0, 1, 0, 8, data) == RC_OK) queued++;
            int32_t n = KELPOSIM_TakeTransmitted(logger.device(), 1, records.data(), 1000);
            if (n > 0) sent += n;
            else std::this_thread::yield();
        }
    }
    ReportAgainstBound(state, frames, 1e9 / 20000.0);
}
BENCHMARK(BM_TransmitThroughput)->UseRealTime()->Iterations(3);

// Frames the logger forwards until the application has fetched them all.
void BM_ReceiveThroughput(benchmark::State &state) {
    OpenLogger logger;
    const uint32_t frames = 42000;
    std::vector<uint8_t> records(24 * frames, 0);
    uint8_t aux, ext, remote, length, data[8];
    uint32_t id, minute, second;
    for (auto _ : state) {
        KELPOSIM_Receive(logger.device(), 1, records.data(), frames);
        uint32_t fetched = 0;
        while (fetched < frames) {
            if (KELPO_GetCANRxMsg(logger.slot(), 1, &aux, &ext, &id, &remote, &length, data, &minute, &second) == RC_OK)
                fetched++;
        }
    }
    ReportAgainstBound(state, frames, 2000);
}
BENCHMARK(BM_ReceiveThroughput)->UseRealTime()->Iterations(3);

}  // namespace
