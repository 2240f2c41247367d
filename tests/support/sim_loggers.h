// sim_loggers.h - simulated loggers for a test or a benchmark, through the exports of
// the simulator build: plugged into the simulator, found by a scan and opened; and a
// wait for a condition that another thread (the library's, the simulator's) makes true.
// Shared by the unit, simulator and integration tests and by the benchmarks.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "quorix_kelpo_sim.h"

namespace support {

// Polls the condition every `every` until it holds (true) or `limit` has passed (false).
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::microseconds limit = std::chrono::seconds(5),
             std::chrono::microseconds every = std::chrono::milliseconds(1)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// A logger plugged in, scanned and opened, with what each step returned.
struct PluggedLogger {
    int32_t device = -1;   // KELPOSIM_Plug's id (negative: refused)
    int32_t scanned = -1;  // KELPO_ScanDevice's result
    int32_t opened = -1;   // KELPO_OpenDevice's result
    uint16_t slot = 0xFFFF;
};

// Plugs a logger into the simulator (its ports wired to each other unless wired is
// false), scans and opens it by its IDs. Each step is taken whatever the one before
// returned, so that the caller checks them all.
inline PluggedLogger PlugScanOpen(uint16_t product, uint32_t serial, bool wired = true) {
    PluggedLogger logger;
    logger.device = KELPOSIM_Plug(product, serial);
    if (!wired) KELPOSIM_SetWired(logger.device, 0);
    logger.scanned = KELPO_ScanDevice();
    logger.opened = KELPO_OpenDevice(&logger.slot, product, serial);
    return logger;
}

// count loggers of one product, with the serial numbers firstSerial, firstSerial + 1,
// ..., plugged into an emptied simulator (wired or not), found by one scan and opened
// in that order. At the end they are closed and the simulator is emptied again.
class SimLoggers {
public:
    explicit SimLoggers(int count, uint32_t firstSerial, bool wired = true, uint16_t product = 0x0C41) {
        KELPOSIM_Reset();
        for (int i = 0; i < count; i++) {
            devices.push_back(KELPOSIM_Plug(product, firstSerial + (uint32_t)i));
            if (!wired) KELPOSIM_SetWired(devices.back(), 0);
        }
        KELPO_ScanDevice();
        for (int i = 0; i < count; i++) {
            uint16_t slot = 0;
            KELPO_OpenDevice(&slot, product, firstSerial + (uint32_t)i);
            slots.push_back(slot);
        }
    }
    ~SimLoggers() {
        for (uint16_t slot : slots) KELPO_CloseDevice(slot);
        KELPOSIM_Reset();
    }
    SimLoggers(const SimLoggers &) = delete;
    SimLoggers &operator=(const SimLoggers &) = delete;

    // The first (or only) logger.
    int32_t device() const { return devices.at(0); }
    uint16_t slot() const { return slots.at(0); }

    std::vector<int32_t> devices;  // the simulator's ids
    std::vector<uint16_t> slots;   // the slots they are open in
};

}  // namespace support
