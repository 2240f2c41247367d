// device_arrivals_elsewhere.cpp - the wait for plugged-in devices where the tool hears
// of none (Windows, other systems): the time passes, unless Wake comes first.
#include <condition_variable>
#include <mutex>

#include "host/tool_platform.h"

namespace kelpo {

struct DeviceArrivals::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
};

DeviceArrivals::DeviceArrivals() : state_(std::make_unique<State>()) {}

DeviceArrivals::~DeviceArrivals() = default;

bool DeviceArrivals::Wait(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->wake.wait_for(lock, most, [this] { return state_->woken; });
    return !state_->woken && !Interrupted();
}

void DeviceArrivals::Wake() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->woken = true;
    }
    state_->wake.notify_all();
}

}  // namespace kelpo
