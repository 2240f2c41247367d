// clock_bench.cpp - the clock model: its cost per frame, and how far its mapped stamps
// lie from the true send times at 1,000 frames/s once it has run 10 s and 60 s (the
// 99th percentile), for a logger 100 ppm fast and 3 s off behind a jittering host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bound.h"
#include "clock/clock_model.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr double kCostBoundNs = 100.0;      // per frame
constexpr double kErrorBoundNs = 200000.0;  // p99 of |mapped - true|

struct Pair {
    uint8_t port;
    int64_t trueNs, deviceNs, arrivalNs;
};

// seconds of frames at 1,000 a second on alternating ports: delay 80 us plus an
// exponential jitter of mean 0.4 ms, one frame in fifty held up 5 to 30 ms; each
// port's frames reach the host in order.
std::vector<Pair> Frames(int seconds, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::exponential_distribution<double> jitter(1.0 / 400e3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Pair> frames;
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    const int64_t start = 7000 * kSecond;
    for (int i = 0; i < seconds * 1000; i++) {
        Pair p;
        p.port = (uint8_t)(1 + i % 2);
        p.trueNs = start + (int64_t)i * 1000000;
        p.deviceNs = 1718000000 * kSecond + 3 * kSecond + (int64_t)((double)(p.trueNs - start) * (1.0 + 100e-6));
        double delay = 80e3 + jitter(random) + (unit(random) < 0.02 ? 5e6 + 25e6 * unit(random) : 0.0);
        p.arrivalNs = std::max(p.trueNs + (int64_t)delay, last[p.port - 1]);
        last[p.port - 1] = p.arrivalNs;
        frames.push_back(p);
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Pair &a, const Pair &b) { return a.arrivalNs < b.arrivalNs; });
    return frames;
}

void BM_ClockModelPerFrame(benchmark::State &state) {
    const std::vector<Pair> frames = Frames(120, 11);
    KelpoClock clock;
    KELPOCLOCK_Init(&clock, 1000000);
    size_t i = 0;
    KelpoClockStamp stamp;
    for (auto _ : state) {
        const Pair &p = frames[i];
        KELPOCLOCK_Map(&clock, p.port, p.arrivalNs, p.deviceNs, &stamp);
        benchmark::DoNotOptimize(stamp);
        if (++i == frames.size()) {
            i = 0;
            state.PauseTiming();
            KELPOCLOCK_Init(&clock, 1000000);
            state.ResumeTiming();
        }
    }
    ReportAgainstBound(state, 1.0, kCostBoundNs);
}
BENCHMARK(BM_ClockModelPerFrame);

// p99 of the errors of the frames sent in [fromS, fromS + 10 s), over a few seeds.
void BM_ClockModelErrorAt1000FramesPerSecond(benchmark::State &state) {
    double p99[2] = {};
    for (auto _ : state) {
        std::vector<double> errors[2];
        for (uint64_t seed = 1; seed <= 5; seed++) {
            const std::vector<Pair> frames = Frames(70, seed);
            KelpoClock clock;
            KELPOCLOCK_Init(&clock, 1000000);
            const int64_t start = frames.front().trueNs;
            for (const Pair &p : frames) {
                KelpoClockStamp stamp;
                KELPOCLOCK_Map(&clock, p.port, p.arrivalNs, p.deviceNs, &stamp);
                const int64_t sinceStart = (p.trueNs - start) / kSecond;
                const int window = sinceStart >= 10 && sinceStart < 20 ? 0 : sinceStart >= 60 ? 1 : -1;
                if (window < 0) continue;
                const bool synced = (stamp.flags & KELPOCLOCK_SYNCED) != 0;
                errors[window].push_back(synced ? std::fabs((double)(stamp.hostNs - p.trueNs)) : 1e12);
            }
        }
        for (int w = 0; w < 2; w++) {
            std::sort(errors[w].begin(), errors[w].end());
            p99[w] = errors[w][errors[w].size() * 99 / 100];
        }
    }
    state.counters["p99_after_10s_us"] = p99[0] / 1e3;
    state.counters["p99_after_60s_us"] = p99[1] / 1e3;
    state.counters["ratio_after_10s"] = p99[0] / kErrorBoundNs;
    state.counters["ratio_after_60s"] = p99[1] / kErrorBoundNs;
}
BENCHMARK(BM_ClockModelErrorAt1000FramesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
