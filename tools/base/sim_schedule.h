// sim_schedule.h - the simulator's loggers unplugged and plugged back at set times
// while the commands run (--sim-unplug-at SERIAL:SECONDS, --sim-replug-at
// SERIAL:SECONDS), for tests and demonstrations of a logger that goes away. A logger
// plugged back is the same logger again: its product, serial number, background
// traffic, answers and clock error as the tool plugged it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelpo_library.h"

namespace kelpo {

// A virtual logger as the tool knows it.
struct SimLogger {
    int32_t id = -1;  // the simulator's current id of it
    uint16_t productId = 0;
    uint32_t serialNumber = 0;
    bool traffic = false, silent = false, clockError = false;
    int32_t ratePpb = 0;
    int64_t offsetNs = 0;
    bool wireTiming = false;
};

class SimSchedule {
public:
    using Clock = std::chrono::steady_clock;

    ~SimSchedule();

    // The loggers the changes may name.
    void AddLogger(const SimLogger &logger) { loggers_.push_back(logger); }
    // "SERIAL:SECONDS" of --sim-unplug-at (unplug true) or --sim-replug-at; throws
    // UsageError for a bad text or a serial number of no known logger.
    void Add(const std::string &text, bool unplug);
    bool Empty() const { return changes_.empty(); }
    // "SERIAL:COUNT" of --sim-fail-writes: the logger's next COUNT report writes start
    // and then fail, so that what they carried is lost on the way. Throws UsageError.
    void FailWrites(KelpoApi &api, const std::string &text);

    // Starts the thread that makes the changes, at their times after now.
    void Start(KelpoApi &api);

private:
    struct Change {
        double seconds;
        uint32_t serialNumber;
        bool unplug;
    };
    void Run(Clock::time_point start);
    void Apply(const Change &change);
    // The logger of the serial number the option names; throws UsageError.
    const SimLogger &Find(uint32_t serialNumber, const std::string &option, const std::string &text) const;

    KelpoApi *api_ = nullptr;
    std::vector<SimLogger> loggers_;  // the thread's once started
    std::vector<Change> changes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kelpo
