// sim_hub_timer.cpp - the hub's timer thread: the simulated loggers' timed work
// (delayed answers, background traffic, frames leaving the bus and the writes they hold
// back under wire timing), started when a logger first has some and retired when none
// is left.
#include "sim/sim_hub.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace kelposim {

// Called with the lock held after the device's model told its next timed work.
void Hub::Reschedule(Device &device, uint64_t nextTimeNs) {
    if (!device.heldWrites.empty()) nextTimeNs = std::min(nextTimeNs, device.heldWrites.front().first);
    device.nextTimeNs = nextTimeNs;
    if (timerRunning_) {
        timerWake_.notify_all();
        return;
    }
    if (nextTimeNs == UINT64_MAX || shutDown_) return;
    // A timer thread that ran out of work has left its loop and released the lock for
    // good; joining it here waits only for its end.
    if (timer_.joinable()) timer_.join();
    try {
        timer_ = std::thread(&Hub::TimerLoop, this, timerGeneration_);
        timerRunning_ = true;
    } catch (const std::system_error &) {
        // No thread: timed work waits for the next reschedule.
    }
}

// When no timed work is left, the timer thread is retired and joined here, on the
// caller's thread, rather than when the library is unloaded: a Windows DLL cannot wait
// for a thread's end while it is being unloaded. Called without the lock.
void Hub::JoinIdleTimer() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!timer_.joinable()) return;
        for (auto &entry : devices_) {
            if (entry.second->plugged && entry.second->nextTimeNs != UINT64_MAX) return;
        }
        ending = std::move(timer_);
        timerGeneration_++;
        timerRunning_ = false;
        timerWake_.notify_all();
    }
    ending.join();
}

void Hub::TimerLoop(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<Packet> packets;
    while (!shutDown_ && generation == timerGeneration_) {
        uint64_t earliest = UINT64_MAX;
        for (auto &entry : devices_) {
            if (entry.second->plugged) earliest = std::min(earliest, entry.second->nextTimeNs);
        }
        if (earliest == UINT64_MAX) break;
        uint64_t now = MonotonicNs();
        if (now < earliest) {
            auto due = std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(earliest)));
            timerWake_.wait_until(lock, due);
            continue;
        }
        for (auto &entry : devices_) {
            Device &device = *entry.second;
            if (!device.plugged || device.nextTimeNs > now) continue;
            packets.clear();
            CompleteHeldWrites(device, now);
            device.nextTimeNs = device.model.OnTime(now, packets);
            if (!device.heldWrites.empty())
                device.nextTimeNs = std::min(device.nextTimeNs, device.heldWrites.front().first);
            Deliver(device, packets);
        }
    }
    if (generation == timerGeneration_) timerRunning_ = false;
}

// Called with the lock held: the writes whose frames the bus has begun to send by now.
void Hub::CompleteHeldWrites(Device &device, uint64_t nowNs) {
    while (!device.heldWrites.empty() && device.heldWrites.front().first <= nowNs) {
        CompleteWrite(device.heldWrites.front().second, true);
        device.heldWrites.pop_front();
    }
}

}  // namespace kelposim
