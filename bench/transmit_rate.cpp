// transmit_rate.cpp - a plain program that measures the transmit rate of one logger of
// the simulator build at full rate, so that the Windows DLL under Wine and the Linux
// library can be compared in one run (scripts/bench runs both). Prints
// "frames_per_s <rate> reports_per_s <rate>" on one line.
//   kelpo_transmit_rate [seconds]   (default 2)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quorix_kelpo_sim.h"

int main(int argc, char **argv) {
    using Clock = std::chrono::steady_clock;
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    KELPOSIM_Reset();
    int32_t device = KELPOSIM_Plug(0x0C41, 0xB0B0);
    KELPOSIM_SetWired(device, 0);
    uint16_t slot = 0;
    if (KELPO_ScanDevice() != RC_OK || KELPO_OpenDevice(&slot, 0x0C41, 0xB0B0) != RC_OK) {
        fprintf(stderr, "kelpo_transmit_rate: the simulated logger cannot be opened\n");
        return 1;
    }
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> records(16 * 4096);
    uint8_t report[1025];
    uint64_t frames = 0, reports = 0;
    // The ring is topped up every 100 us, so that every report can carry 60 frames; the
    // first 0.2 s only fill it and let the link settle.
    auto run = [&](double length, bool count) {
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length));
        while (Clock::now() < end) {
            while (KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, 8, data) == RC_OK) {
            }
            int32_t n;
            while ((n = KELPOSIM_TakeTransmitted(device, 1, records.data(), 4096)) > 0) {
                if (count) frames += (uint64_t)n;
            }
            while (KELPOSIM_TakeReceived(device, report, nullptr) == 1) {
                if (count) reports++;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    run(0.2, false);
    auto start = Clock::now();
    run(seconds, true);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    KELPO_CloseDevice(slot);
    KELPOSIM_Reset();
    printf("frames_per_s %.0f reports_per_s %.1f\n", (double)frames / elapsed, (double)reports / elapsed);
    return 0;
}
