// wire_timing_bench.cpp - the simulator keeping to the wire: a wired pair at 1 Mbit/s
// with wire timing on, both ports' transmit rings kept full of the shortest frames
// (standard, no data) for two seconds, must carry no more than one CAN bus can,
// 1,000,000 / 47 = 21,276 frames a second over both ports together (47 bits without
// stuffing; with the worst case the simulator counts, 55 bits: 18,181).
#include <chrono>
#include <thread>

#include "bound.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

constexpr double kOneBusFramesPerS = 1000000.0 / 47;

// Frames the two ports heard from each other, fetched until the end.
uint64_t FetchHeard(uint16_t slot) {
    uint64_t fetched = 0;
    uint8_t aux, extended, remote, length, data[8];
    uint32_t identifier, minute, second;
    for (uint8_t port = 1; port <= 2; port++)
        while (KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &minute, &second) ==
               RC_OK)
            fetched++;
    return fetched;
}

void BM_WireTimedPairCarriesOneBus(benchmark::State &state) {
    support::SimLoggers logger(1, 0x1B05);
    uint16_t slot = logger.slot();
    for (uint8_t port = 1; port <= 2; port++) KELPO_SetCANBaudSP(slot, port, 1000000, 800);
    KELPOSIM_SetWireTiming(logger.device(), 1);
    const uint8_t data[8] = {};
    double rate = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now(), end = start + std::chrono::seconds(2);
        uint64_t heard = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (uint8_t port = 1; port <= 2; port++)
                while (KELPO_SetCANTxMsg(slot, port, 0, 0x100u * port, 0, 0, data) == RC_OK) {
                }
            heard += FetchHeard(slot);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        rate = (double)heard / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["frames_per_s"] = rate;
    state.counters["ratio"] = rate / kOneBusFramesPerS;  // at most one bus's worth
}
BENCHMARK(BM_WireTimedPairCarriesOneBus)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
