// cpp_receive_bench.cpp - frames a second taken through quorix::kelpo::Logger::receive
// beside the C loop of KELPO_GetCANRxMsg, in the same run, each draining a receive buffer
// the simulated logger filled to the brim: what the C++ interface costs per frame (frames a
// second of the receiving thread's CPU time).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include "quorix_kelpo.hpp"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

namespace kelpo = quorix::kelpo;

constexpr uint32_t kRing = 102399 / 42 * 42;  // whole packets of 42 that the buffer holds

// The calling thread's CPU time: what the loop costs, without the time the machine's other
// work took the core from it.
double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Fills port 2's receive buffer with kRing frames.
bool Fill(int32_t device, const kelpo::Logger &logger) {
    std::vector<uint8_t> records(24 * 42, 0);
    for (int i = 0; i < 42; i++) {
        records[24 * i] = (uint8_t)i;
        records[24 * i + 4] = 8;
    }
    for (uint32_t i = 0; i < kRing / 42; i++) KELPOSIM_Receive(device, 2, records.data(), 42);
    return support::WaitFor([&] { return logger.pending(2) == kRing; }, std::chrono::seconds(20));
}

// The C loop; decoding each stamp with KELPO_CANTimeToDateTime, as a program does that
// wants what a Frame holds, or not.
uint32_t DrainC(uint16_t slot, bool decode) {
    uint8_t aux, extended, remote, length, data[8];
    uint32_t identifier, stampMinute, stampSecond;
    uint32_t taken = 0;
    while (taken < kRing) {
        if (KELPO_GetCANRxMsg(slot, 2, &aux, &extended, &identifier, &remote, &length, data, &stampMinute,
                              &stampSecond) == RC_OK) {
            taken++;
            benchmark::DoNotOptimize(data);
            if (decode) {
                uint16_t year;
                uint8_t month, day, hour, minute, second;
                uint32_t subsecond;
                KELPO_CANTimeToDateTime(stampMinute, stampSecond, &year, &month, &day, &hour, &minute, &second,
                                        &subsecond);
                benchmark::DoNotOptimize(year);
                benchmark::DoNotOptimize(subsecond);
            }
        } else if (KELPO_WaitCANRxMsg(slot, 2, 2000) != RC_OK) {
            break;
        }
    }
    return taken;
}

uint32_t DrainCpp(const kelpo::Logger &logger) {
    uint32_t taken = 0;
    std::error_code code;
    while (taken < kRing) {
        std::optional<kelpo::Frame> frame = logger.receive(2, std::chrono::milliseconds(2000), code);
        if (!frame) break;
        taken++;
        benchmark::DoNotOptimize(frame);
    }
    return taken;
}

enum class Loop { bareC, decodingC, cpp };

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ratio: the frames a second of the C loop that decodes the stamps, as a Frame holds them,
// over those of the C++ interface's receive(), to a bound of 1.05; beside it the bare C
// loop (fetch only) over the C++ one. Twenty-five rounds, the three loops in each run one
// after the other (each first in turn), so that they share the machine's conditions;
// the median of the rounds' ratios.
void BM_CppReceiveRate(benchmark::State &state) {
    std::vector<double> rates[3], decodingOverCpp, bareOverCpp;
    for (auto _ : state) {
        KELPOSIM_Reset();
        int32_t device = KELPOSIM_Plug(0x0C41, 0xBE7C);
        kelpo::scan();
        kelpo::Logger logger = kelpo::Logger::open(kelpo::Device{0x0C41, 0xBE7C});
        for (int round = 0; round < 25; round++) {
            double rate[3] = {};
            for (int i = 0; i < 3; i++) {
                Loop loop = static_cast<Loop>((round + i) % 3);
                if (!Fill(device, logger)) {
                    state.SkipWithError("the receive buffer did not fill");
                    return;
                }
                double start = ThreadCpuSeconds();
                uint32_t taken = loop == Loop::cpp ? DrainCpp(logger) : DrainC(logger.slot(), loop == Loop::decodingC);
                rate[static_cast<int>(loop)] = taken / (ThreadCpuSeconds() - start);
                if (taken != kRing) {
                    state.SkipWithError("frames went missing");
                    return;
                }
            }
            for (int l = 0; l < 3; l++) rates[l].push_back(rate[l]);
            bareOverCpp.push_back(rate[0] / rate[2]);
            decodingOverCpp.push_back(rate[1] / rate[2]);
        }
        logger.close();
        KELPOSIM_Reset();
    }
    state.counters["bare_c_frames_per_s"] = Median(rates[0]);
    state.counters["decoding_c_frames_per_s"] = Median(rates[1]);
    state.counters["cpp_frames_per_s"] = Median(rates[2]);
    state.counters["bare_c_over_cpp"] = Median(bareOverCpp);
    state.counters["decoding_c_over_cpp"] = Median(decodingOverCpp);
    state.counters["ratio"] = Median(decodingOverCpp) / 1.05;
}
BENCHMARK(BM_CppReceiveRate)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
