// wait_bench.cpp - what the link threads cost and how well they keep time: CPU of the
// library per transmitting and per idle logger, transmit rate, report spacing, and
// command round trips spaced out and back to back. Each figure is a ratio to its goal.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "link_loggers.h"

namespace {

using namespace linkbench;

// One and eight loggers transmitting at full rate. CPU per logger: at most 5% of a core,
// and at most 1.3 times what a bare thread costs that sleeps to a deadline every 1 ms
// (measured in the same run, as many threads as loggers). Wake-ups (voluntary context
// switches of the library's threads and the simulated loggers) per report: 1.0, the
// writer's deadline. Frames per second per logger: at least 0.99 of the floor (60 frames
// per 1 ms plus the bare thread's median wake-up lateness) and at least 1.2 times the
// two ports' ceiling. Report spacing p99: 1.1 ms; and gaps under 1 ms as the simulated
// logger sees them: the logger stamps an arrival on the same clock just after the
// writer reads it, and when the machine stalls the thread in between (here two reads of
// the clock in a row came more than 5 us apart about 50 times in 2 million), the next
// gap looks that much shorter than the library's. So the ratio holds those to one in a
// hundred, and the minimum is printed; the unit tests check the rule itself, each report
// against the previous one's queuing, which no stall can shorten.
void BM_TransmitFullRate(benchmark::State &state) {
    int count = (int)state.range(0);
    BareSleep bare = MeasureBareSleep(count, 1.0);
    Loggers loggers(count);
    std::vector<std::vector<uint64_t>> arrivals;
    uint64_t sent = 0;
    TransmitAtFullRate(loggers, 0.2, arrivals, sent);  // the rings fill, the link settles
    for (auto _ : state) {
        OtherThreads others;
        auto start = Clock::now();
        TransmitAtFullRate(loggers, 2.0, arrivals, sent);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = others.CpuSeconds() / elapsed / (double)count;
        long wakeups = others.Wakeups();
        std::vector<double> spacings;
        for (auto &times : arrivals) {
            for (size_t k = 1; k < times.size(); k++) spacings.push_back((double)(times[k] - times[k - 1]) / 1e6);
        }
        double reports = (double)(spacings.size() + arrivals.size());
        double rate = (double)sent / elapsed / (double)count;
        double floor = FloorFramesPerS(bare);
        double minimum = spacings.empty() ? 0 : *std::min_element(spacings.begin(), spacings.end());
        double shortGaps = (double)std::count_if(spacings.begin(), spacings.end(), [](double ms) { return ms < 1.0; });
        SetRatio(state, "cpu", cpu / 0.05);
        SetRatio(state, "cpu_to_bare_sleep", bare.cpuShare > 0 ? cpu / bare.cpuShare / 1.3 : 99.0);
        SetRatio(state, "wakeups_per_report", (double)wakeups / reports / 1.0);
        SetRatio(state, "rate_to_floor", 0.99 * floor / rate);
        SetRatio(state, "rate_to_bus_ceiling", 1.2 * kBusCeilingFramesPerS / rate);
        SetRatio(state, "spacing_p99", Percentile(spacings, 0.99) / 1.1);
        SetRatio(state, "gaps_under_1ms", spacings.empty() ? 99.0 : shortGaps / (0.01 * (double)spacings.size()));
        state.counters["cpu_percent_per_logger"] = 100.0 * cpu;
        state.counters["bare_sleep_cpu_percent"] = 100.0 * bare.cpuShare;
        state.counters["bare_sleep_lateness_us"] = 1000.0 * bare.medianLatenessMs;
        state.counters["wakeups_per_report"] = (double)wakeups / reports;
        state.counters["floor_frames_per_s"] = floor;
        state.counters["frames_per_s_per_logger"] = rate;
        state.counters["rate_of_floor"] = rate / floor;
        state.counters["rate_of_bus_ceiling"] = rate / kBusCeilingFramesPerS;
        state.counters["frames_per_report"] = (double)sent / reports;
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
        OtherThreads others;
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double perSlot = others.CpuSeconds() / elapsed / (double)loggers.slots.size();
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
