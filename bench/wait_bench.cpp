// wait_bench.cpp - what the link threads cost and how well they keep time: CPU of the
// library per transmitting and per idle logger, transmit rate, report spacing, and
// command round trips spaced out and back to back. Each figure is a ratio to its goal.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bound.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// CPU of every thread but the calling one: the library's slot threads (the simulated
// loggers run on them too). The benchmark drives everything from its one thread.
struct OtherThreadsCpu {
    double start = Now();
    static double Now() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
    // The two clocks are read one after the other: an idle run may come out a hair
    // below zero.
    double Seconds() const { return std::max(0.0, Now() - start); }
};

// count loggers, their ports not wired.
struct Loggers : support::SimLoggers {
    explicit Loggers(int count) : SimLoggers(count, 0xB000, false) {}
};

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, (size_t)(fraction * (double)(values.size() - 1) + 0.5));
    return values[index];
}

void SetRatio(benchmark::State &state, const std::string &name, double ratio) {
    state.counters["ratio_" + name] = ratio;
}

// Keeps every logger's port-1 transmit ring topped up for the given time, so that every
// report can carry 60 frames, and collects the report arrival times.
void TransmitAtFullRate(Loggers &loggers, double seconds, std::vector<std::vector<uint64_t>> &arrivals,
                        uint64_t &sent) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> records(16 * 4096);
    uint8_t report[1025];
    arrivals.assign(loggers.slots.size(), {});
    sent = 0;
    auto now = Clock::now();
    auto end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto drain = now;
    for (; now < end; now = Clock::now()) {
        // The application tops the rings up every 100 us: a ring holds two reports'
        // worth, so no report leaves short of frames unless this thread is held up for
        // a millisecond. (Topping up without pause would keep the ring's lock busy.)
        for (uint16_t slot : loggers.slots) {
            while (KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, 8, data) == RC_OK) {
            }
        }
        if (now < drain) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        drain = now + std::chrono::microseconds(500);
        for (size_t i = 0; i < loggers.slots.size(); i++) {
            int32_t n;
            while ((n = KELPOSIM_TakeTransmitted(loggers.devices[i], 1, records.data(), 4096)) > 0) sent += n;
            uint64_t at;
            while (KELPOSIM_TakeReceived(loggers.devices[i], report, &at) == 1) arrivals[i].push_back(at);
        }
    }
}

// CPU per transmitting logger (goal 5% of a core), frames per second per logger (goal
// 0.995 of the 60 frames per millisecond the link carries), report spacing p99 (goal
// 1.1 ms) and its minimum (goal: never below 1 ms by the library's counter). The
// simulated logger stamps an arrival on the same clock just after the writer reads it;
// when the machine stalls the thread in between (here two reads of the clock in a row
// came more than 5 us apart about 50 times in 2 million), the next gap looks that
// much shorter than the library's. So the ratio holds the gaps under 1 ms to one in a
// hundred, and the minimum is printed; the unit tests check the rule itself, each
// report against the previous one's queuing, which no stall can shorten.
void BM_TransmitFullRate(benchmark::State &state) {
    Loggers loggers((int)state.range(0));
    std::vector<std::vector<uint64_t>> arrivals;
    uint64_t sent = 0;
    TransmitAtFullRate(loggers, 0.2, arrivals, sent);  // the rings fill, the link settles
    for (auto _ : state) {
        OtherThreadsCpu cpu;
        auto start = Clock::now();
        TransmitAtFullRate(loggers, 2.0, arrivals, sent);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double perLogger = (double)loggers.slots.size();
        std::vector<double> spacings;
        for (auto &times : arrivals) {
            for (size_t k = 1; k < times.size(); k++) spacings.push_back((double)(times[k] - times[k - 1]) / 1e6);
        }
        double minimum = spacings.empty() ? 0 : *std::min_element(spacings.begin(), spacings.end());
        double shortGaps = (double)std::count_if(spacings.begin(), spacings.end(), [](double ms) { return ms < 1.0; });
        SetRatio(state, "cpu", cpu.Seconds() / elapsed / perLogger / 0.05);
        SetRatio(state, "rate", 0.995 * 60000.0 / ((double)sent / elapsed / perLogger));
        SetRatio(state, "spacing_p99", Percentile(spacings, 0.99) / 1.1);
        SetRatio(state, "gaps_under_1ms", spacings.empty() ? 99.0 : shortGaps / (0.01 * (double)spacings.size()));
        state.counters["cpu_percent_per_logger"] = 100.0 * cpu.Seconds() / elapsed / perLogger;
        state.counters["frames_per_s_per_logger"] = (double)sent / elapsed / perLogger;
        state.counters["frames_per_report"] = (double)sent / (double)(spacings.size() + arrivals.size());
        state.counters["spacing_p99_ms"] = Percentile(spacings, 0.99);
        state.counters["spacing_min_ms"] = minimum;
        state.counters["gaps_under_1ms"] = shortGaps;
    }
}
BENCHMARK(BM_TransmitFullRate)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU per open slot with nothing to send or receive (goal 0.1% of a core).
void BM_IdleSlotCpu(benchmark::State &state) {
    Loggers loggers((int)state.range(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto _ : state) {
        OtherThreadsCpu cpu;
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double perSlot = cpu.Seconds() / elapsed / (double)loggers.slots.size();
        SetRatio(state, "cpu", perSlot / 0.001);
        state.counters["cpu_percent_per_slot"] = 100.0 * perSlot;
    }
}
BENCHMARK(BM_IdleSlotCpu)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Command round trips (a firmware-version read): 20 ms apart (goals: median 0.25 ms,
// p99 0.6 ms) and back to back (goal: median 1.05 ms, the 1 ms report spacing being
// the floor).
void BM_CommandRoundTrips(benchmark::State &state) {
    Loggers loggers(1);
    uint16_t slot = loggers.slots[0], version = 0;
    for (auto _ : state) {
        std::vector<double> spaced, backToBack;
        for (int i = 0; i < 150; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto start = Clock::now();
            KELPO_GetFwVer(slot, &version);
            spaced.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        for (int i = 0; i < 500; i++) {
            auto start = Clock::now();
            KELPO_GetFwVer(slot, &version);
            backToBack.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        SetRatio(state, "spaced_median", Percentile(spaced, 0.5) / 0.25);
        SetRatio(state, "spaced_p99", Percentile(spaced, 0.99) / 0.6);
        SetRatio(state, "back_to_back_median", Percentile(backToBack, 0.5) / 1.05);
        state.counters["spaced_median_ms"] = Percentile(spaced, 0.5);
        state.counters["spaced_p99_ms"] = Percentile(spaced, 0.99);
        state.counters["back_to_back_median_ms"] = Percentile(backToBack, 0.5);
    }
}
BENCHMARK(BM_CommandRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
