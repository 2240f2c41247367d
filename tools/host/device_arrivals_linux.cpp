// device_arrivals_linux.cpp - the wait for plugged-in devices on Linux: the kernel's
// device events, an eventfd for Wake and the Ctrl-C descriptor, in one poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "host/device_events_linux.h"
#include "host/tool_platform.h"

namespace kelpo {

struct DeviceArrivals::State {
    int events = -1;  // -1 where device events cannot be had: the time alone ends a wait
    int wake = -1;
    std::atomic<bool> woken{false};
};

DeviceArrivals::DeviceArrivals() : state_(std::make_unique<State>()) {
    state_->events = OpenDeviceEvents();
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DeviceArrivals::~DeviceArrivals() {
    if (state_->events >= 0) close(state_->events);
    if (state_->wake >= 0) close(state_->wake);
}

bool DeviceArrivals::Wait(std::chrono::milliseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    for (;;) {
        if (state_->woken.load() || Interrupted()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // Unused entries hold -1, which poll passes over.
        pollfd waits[3] = {{state_->events, POLLIN, 0}, {state_->wake, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
        const int ready = poll(waits, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return true;  // cannot wait: let the caller look again
        if (waits[0].revents & POLLIN) {
            // An unplugged logger's removal events come too; only an added node may be it.
            if (DeviceEvent(state_->events, "hidraw", "add")) return true;
        }
    }
}

void DeviceArrivals::Wake() {
    state_->woken.store(true);
    const uint64_t one = 1;
    if (state_->wake >= 0 && write(state_->wake, &one, sizeof one) < 0) {
        // The flag alone then ends the wait at its next look.
    }
}

}  // namespace kelpo
