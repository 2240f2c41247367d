// sim_hub_settings.cpp - the KELPOSIM_ controls that change how one virtual logger
// behaves: its opens, its answers, its writes (stalled, failing), its bus (wired, wire
// timing), its clock and its background traffic.
#include "sim/sim_hub.h"

namespace kelposim {

int32_t Hub::SetOpenable(int32_t id, bool openable) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->openable = openable;
    return 0;
}

int32_t Hub::SetAnswer(int32_t id, int32_t mode, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr || !device->model.SetAnswerMode(mode, value)) return -1;
    return 0;
}

int32_t Hub::StallWrites(int32_t id, bool stall) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->stalled = stall;
    if (!stall) {
        for (HidOverlapped *write : device->stalledWrites) CompleteWrite(write, true);
        device->stalledWrites.clear();
    }
    return 0;
}

int32_t Hub::FailWrites(int32_t id, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->failWrites = count;
    return 0;
}

int32_t Hub::FailWriteCompletions(int32_t id, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->failCompletions = count;
    return 0;
}

int32_t Hub::SetWired(int32_t id, bool wired) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->model.SetWired(wired);
    return 0;
}

int32_t Hub::SetClockError(int32_t id, int32_t ratePpb, int64_t offsetNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    return device->model.SetClockError(ratePpb, offsetNs, MonotonicNs()) ? 0 : -1;
}

int32_t Hub::SetBackgroundTraffic(int32_t id, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    if (device->backgroundTraffic == on) return 0;
    device->backgroundTraffic = on;
    if (device->exclusive != 0 && device->plugged) {
        // Started or stopped as an open or a close does.
        uint64_t now = MonotonicNs();
        std::vector<Packet> packets;
        device->model.SetBackgroundTraffic(on, now);
        uint64_t next = device->model.OnTime(now, packets);
        if (on) Deliver(*device, packets);
        Reschedule(*device, next);
    }
    return 0;
}

int32_t Hub::SetWireTiming(int32_t id, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    device->model.SetWireTiming(on);
    return 0;
}

}  // namespace kelposim
