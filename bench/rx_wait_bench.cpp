// rx_wait_bench.cpp - delivery of received frames to an application thread that blocks
// in KELPO_WaitCANRxMsg, beside one that polls KELPO_GetCANRxMsg with 1 ms sleeps: wake
// latency from the logger sending a frame to the thread holding it, and the CPU the
// thread uses while nothing arrives; and how soon a wait is released when its logger
// goes.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bound.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct OpenLogger : support::SimLoggers {
    OpenLogger() : SimLoggers(1, 0xBE7D) {}
};

double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool FetchOne(uint16_t slot) {
    uint8_t aux, ext, remote, length, data[8];
    uint32_t id, minute, second;
    return KELPO_GetCANRxMsg(slot, 1, &aux, &ext, &id, &remote, &length, data, &minute, &second) == RC_OK;
}

// Blocks until a frame is held: by waiting, or by polling every millisecond.
void Receive(uint16_t slot, bool waits) {
    for (;;) {
        if (FetchOne(slot)) return;
        if (waits) KELPO_WaitCANRxMsg(slot, 1, KELPO_WAIT_FOREVER);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Delivery {
    double medianUs, p99Us, idleCpuShare;
};

// rounds frames, each sent at a moment the receiving thread does not expect, then a
// quiet second for the receiving thread's CPU.
Delivery Measure(bool waits, int rounds) {
    OpenLogger logger;
    std::vector<uint8_t> record(24, 0);
    record[4] = 8;
    std::atomic<int64_t> sentNs{0};
    std::vector<double> latencies;  // receiver's own until it has joined
    std::atomic<int> delivered{0};
    std::atomic<bool> quiet{false};
    double idleCpu = 0, idleWall = 0;
    std::thread receiver([&] {
        for (int i = 0; i < rounds; i++) {
            Receive(logger.slot(), waits);
            latencies.push_back((double)(Clock::now().time_since_epoch().count() - sentNs.load()) / 1000.0);
            delivered++;
        }
        quiet = true;
        double cpu = ThreadCpuSeconds();
        auto start = Clock::now();
        Receive(logger.slot(), waits);  // the last frame comes after a quiet second
        idleWall = std::chrono::duration<double>(Clock::now() - start).count();
        idleCpu = ThreadCpuSeconds() - cpu;
    });
    for (int i = 0; i < rounds; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(1500 + 370 * (i % 7)));
        sentNs = Clock::now().time_since_epoch().count();
        KELPOSIM_Receive(logger.device(), 1, record.data(), 1);
        while (delivered.load() == i && !quiet) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    while (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    KELPOSIM_Receive(logger.device(), 1, record.data(), 1);
    receiver.join();
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], idleCpu / idleWall};
}

// Ratio: the waiting thread's median wake latency to a bound of 100 us.
void BM_WaitWakeLatency(benchmark::State &state) {
    Delivery waited{}, polled{};
    for (auto _ : state) {
        waited = Measure(true, 400);
        polled = Measure(false, 400);
    }
    state.counters["wait_median_us"] = waited.medianUs;
    state.counters["wait_p99_us"] = waited.p99Us;
    state.counters["poll_median_us"] = polled.medianUs;
    state.counters["poll_p99_us"] = polled.p99Us;
    state.counters["wait_idle_cpu_pct"] = 100 * waited.idleCpuShare;
    state.counters["poll_idle_cpu_pct"] = 100 * polled.idleCpuShare;
    state.counters["ratio"] = waited.medianUs / 100.0;
}
BENCHMARK(BM_WaitWakeLatency)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Ratio: the waiting thread's CPU while nothing arrives, to a bound of 0.1% of a core.
void BM_WaitIdleCpu(benchmark::State &state) {
    Delivery waited{}, polled{};
    for (auto _ : state) {
        waited = Measure(true, 20);
        polled = Measure(false, 20);
    }
    state.counters["wait_idle_cpu_pct"] = 100 * waited.idleCpuShare;
    state.counters["poll_idle_cpu_pct"] = 100 * polled.idleCpuShare;
    state.counters["ratio"] = waited.idleCpuShare / 0.001;
}
BENCHMARK(BM_WaitIdleCpu)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A logger pulled while a thread waits for its frames, 100 times: from the unplug to
// the wait's return with 0x1000C, median and p99. Ratio: the median to a bound of 1 ms.
void BM_GoneWaitRelease(benchmark::State &state) {
    std::vector<double> releases;
    for (auto _ : state) {
        for (int i = 0; i < 100; i++) {
            OpenLogger logger;
            std::atomic<int64_t> returnedNs{0};
            std::atomic<int32_t> result{-1};
            std::thread waiter([&] {
                result = KELPO_WaitCANRxMsg(logger.slot(), 0, KELPO_WAIT_FOREVER);
                returnedNs = Clock::now().time_since_epoch().count();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            int64_t unpluggedNs = Clock::now().time_since_epoch().count();
            KELPOSIM_Unplug(logger.device());
            waiter.join();
            if (result == RC_LINK_BASE + LINK_DEVICE_GONE)
                releases.push_back((double)(returnedNs.load() - unpluggedNs) / 1000.0);
        }
    }
    std::sort(releases.begin(), releases.end());
    double median = releases.empty() ? 1e9 : releases[releases.size() / 2];
    state.counters["released"] = (double)releases.size();
    state.counters["release_median_us"] = median;
    state.counters["release_p99_us"] = releases.empty() ? 1e9 : releases[releases.size() * 99 / 100];
    state.counters["ratio"] = releases.size() == 100 ? median / 1000.0 : 1e9;
}
BENCHMARK(BM_GoneWaitRelease)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
