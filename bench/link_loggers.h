// link_loggers.h - what the link benchmarks share: simulated loggers opened in slots,
// the CPU and voluntary context switches of the threads beside the benchmark's own,
// keeping transmit rings topped up, and the bare deadline-sleep loop that a writer
// which sleeps between reports is judged against.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bound.h"
#include "link/hid_platform.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace linkbench {

using Clock = std::chrono::steady_clock;

// Two CAN ports at 1 Mbit/s carry at most this many frames a second.
constexpr double kBusCeilingFramesPerS = 42553.0;

inline double CpuSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// CPU and voluntary context switches (waits that blocked: wake-ups) of every thread
// but the calling one: the library's slot threads (the simulated loggers run on them
// too). The benchmark drives everything from its one thread.
struct OtherThreads {
    double cpuStart = Cpu();
    long switchesStart = Switches();
    static double Cpu() {
        return linkbench::CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - linkbench::CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
    static long Switches() {
        rusage all, mine;
        getrusage(RUSAGE_SELF, &all);
        getrusage(RUSAGE_THREAD, &mine);
        return all.ru_nvcsw - mine.ru_nvcsw;
    }
    // The two clocks are read one after the other: an idle run may come out a hair
    // below zero.
    double CpuSeconds() const { return std::max(0.0, Cpu() - cpuStart); }
    long Wakeups() const { return Switches() - switchesStart; }
};

// count loggers, their ports not wired.
struct Loggers : support::SimLoggers {
    explicit Loggers(int count) : SimLoggers(count, 0xB000, false) {}
};

inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, (size_t)(fraction * (double)(values.size() - 1) + 0.5));
    return values[index];
}

inline void SetRatio(benchmark::State &state, const std::string &name, double ratio) {
    state.counters["ratio_" + name] = ratio;
}

// Keeps every logger's port-1 transmit ring topped up for the given time, so that every
// report can carry 60 frames, and collects the report arrival times and the frames sent.
inline void TransmitAtFullRate(Loggers &loggers, double seconds, std::vector<std::vector<uint64_t>> &arrivals,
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

// What a thread that only sleeps to a deadline 1 ms after each wake-up gets, started
// as the library starts its slot threads (same priority and timer slack): the median
// lateness of its wake-ups, and its CPU as a share of a core.
struct BareSleep {
    double medianLatenessMs = 0;
    double cpuShare = 0;
};

inline BareSleep MeasureBareSleep(int threads, double seconds) {
    struct Loop {
        double seconds;
        std::vector<double> lateness;
        double cpuShare = 0;
        static uint32_t Run(void *argument) {
            Loop *loop = static_cast<Loop *>(argument);
            PlatformTimer timer{};
            PlatformTimerCreate(&timer);
            int64_t frequency = PlatformCounterFrequency(), step = frequency / 1000;
            int64_t start = PlatformCounter(), end = start + (int64_t)(loop->seconds * (double)frequency);
            double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            for (int64_t now = start; now < end;) {
                int64_t deadline = now + step;
                PlatformSleepUntil(&timer, deadline);
                now = PlatformCounter();
                loop->lateness.push_back((double)(now - deadline) * 1e3 / (double)frequency);
            }
            loop->cpuShare = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / loop->seconds;
            PlatformTimerClose(&timer);
            return 0;
        }
    };
    std::vector<Loop> loops((size_t)threads);
    std::vector<PlatformThread> handles((size_t)threads);
    for (int i = 0; i < threads; i++) {
        loops[(size_t)i].seconds = seconds;
        PlatformThreadStart(&handles[(size_t)i], Loop::Run, &loops[(size_t)i]);
    }
    BareSleep result;
    std::vector<double> lateness;
    for (int i = 0; i < threads; i++) {
        PlatformThreadJoin(&handles[(size_t)i]);
        PlatformThreadClose(&handles[(size_t)i]);
        lateness.insert(lateness.end(), loops[(size_t)i].lateness.begin(), loops[(size_t)i].lateness.end());
        result.cpuShare += loops[(size_t)i].cpuShare / threads;
    }
    result.medianLatenessMs = Percentile(lateness, 0.5);
    return result;
}

// The most a writer that sleeps to each report's deadline can send: 60 frames per report,
// one report per 1 ms plus the machine's wake-up lateness.
inline double FloorFramesPerS(const BareSleep &bare) {
    return 60000.0 / (1.0 + bare.medianLatenessMs);
}

}  // namespace linkbench
