// sim_schedule.cpp - the thread that unplugs and replugs virtual loggers on time.
#include "base/sim_schedule.h"

#include <algorithm>
#include <cstdio>

#include "host/tool_errors.h"

namespace kelpo {

SimSchedule::~SimSchedule() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SimSchedule::Add(const std::string &text, bool unplug) {
    const char *option = unplug ? "--sim-unplug-at" : "--sim-replug-at";
    unsigned serial = 0;
    double seconds = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%8x:%lf%n", &serial, &seconds, &used) != 2 ||
        used != static_cast<int>(text.size()) || text.find(':') > 8 || !(seconds >= 0 && seconds < 1e7)) {
        throw UsageError(std::string("bad ") + option + " '" + text + "' (SERIAL:SECONDS, as 12345678:2.5)");
    }
    Find(serial, option, text);
    changes_.push_back({seconds, serial, unplug});
}

const SimLogger &SimSchedule::Find(uint32_t serialNumber, const std::string &option, const std::string &text) const {
    for (const SimLogger &logger : loggers_) {
        if (logger.serialNumber == serialNumber) return logger;
    }
    throw UsageError(option + " '" + text +
                     "': no virtual logger has that serial number (the one at load is 12345678; --sim-plug adds "
                     "others)");
}

void SimSchedule::FailWrites(KelpoApi &api, const std::string &text) {
    unsigned serial = 0, count = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%8x:%u%n", &serial, &count, &used) != 2 || used != static_cast<int>(text.size()) ||
        text.find(':') > 8 || text.find('-') != std::string::npos) {
        throw UsageError("bad --sim-fail-writes '" + text + "' (SERIAL:COUNT, as 12345678:1)");
    }
    const SimLogger &logger = Find(serial, "--sim-fail-writes", text);
    if (api.SimFailWriteCompletions == nullptr) throw UsageError("--sim-fail-writes needs the simulator build (--sim)");
    api.SimFailWriteCompletions(logger.id, count);
}

void SimSchedule::Start(KelpoApi &api) {
    if (changes_.empty()) return;
    if (api.SimUnplug == nullptr || api.SimPlug == nullptr) {
        throw UsageError("--sim-unplug-at and --sim-replug-at need the simulator build (--sim)");
    }
    api_ = &api;
    // In time order; at the same time, in the order given.
    std::stable_sort(changes_.begin(), changes_.end(),
                     [](const Change &a, const Change &b) { return a.seconds < b.seconds; });
    thread_ = std::thread(&SimSchedule::Run, this, Clock::now());
}

void SimSchedule::Run(Clock::time_point start) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Change &change : changes_) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(change.seconds));
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
        Apply(change);
    }
}

void SimSchedule::Apply(const Change &change) {
    for (SimLogger &logger : loggers_) {
        if (logger.serialNumber != change.serialNumber) continue;
        if (change.unplug) {
            if (logger.id >= 0) api_->SimUnplug(logger.id);
            logger.id = -1;
            continue;
        }
        if (logger.id >= 0) continue;  // plugged in already
        logger.id = api_->SimPlug(logger.productId, logger.serialNumber);
        if (logger.id < 0) continue;
        if (logger.traffic && api_->SimSetBackgroundTraffic != nullptr) api_->SimSetBackgroundTraffic(logger.id, 1);
        if (logger.silent && api_->SimSetAnswer != nullptr) api_->SimSetAnswer(logger.id, 2, 0);
        if (logger.wireTiming && api_->SimSetWireTiming != nullptr) api_->SimSetWireTiming(logger.id, 1);
        if (logger.clockError && api_->SimSetClockError != nullptr) {
            api_->SimSetClockError(logger.id, logger.ratePpb, logger.offsetNs);
        }
    }
}

}  // namespace kelpo
