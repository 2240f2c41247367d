// output_drain.cpp - the thread that reads every pending output report of the device
// programs' loggers on each wake.
#include "output_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "logger_host.h"

namespace kelpohost {

namespace {

// At most this many events of one device per wake, so that a device which never runs
// dry cannot keep the others waiting.
constexpr int kEventsPerWake = 4096;

void Signal(int fd) {
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0 && errno != EAGAIN) perror("output drain: eventfd");
}

void Clear(int fd) {
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) perror("output drain: eventfd");
}

}  // namespace

OutputDrain::OutputDrain(Transport &transport) : transport_(transport) {
    controlFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread(&OutputDrain::Loop, this);
}

OutputDrain::~OutputDrain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Poke();
    thread_.join();
    close(controlFd_);
    close(wakeFd_);
}

void OutputDrain::Poke() {
    Signal(controlFd_);
}

void OutputDrain::Add(int id, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[id] = Device{fd};
    ++generation_;
    Poke();
}

void OutputDrain::Remove(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    devices_.erase(id);
    uint64_t generation = ++generation_;
    Poke();
    changed_.wait(lock, [&] { return seenGeneration_ >= generation; });
}

void OutputDrain::SetPaused(int id, bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.paused = paused;
    ++generation_;
    Poke();
}

std::deque<OutputReport> OutputDrain::Take() {
    Clear(wakeFd_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<OutputReport> taken;
    taken.swap(reports_);
    return taken;
}

bool OutputDrain::DrainDevice(int id, int fd, std::deque<OutputReport> &got) {
    std::vector<uint8_t> report;
    for (int i = 0; i < kEventsPerWake; ++i) {
        int read = transport_.ReadOutput(fd, report);
        if (read == kReadFailed) return false;
        if (read == kReadNothing) break;
        if (read == kReadReport) got.push_back({id, report});
    }
    return true;
}

void OutputDrain::Loop() {
    // Above the device program's main loop: what uhid holds is lost when it is full.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -15);
    for (;;) {
        std::vector<pollfd> fds = {{controlFd_, POLLIN, 0}};
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            for (auto &[id, device] : devices_) {
                if (device.paused || device.faulted) continue;
                fds.push_back({device.fd, POLLIN, 0});
                ids.push_back(id);
            }
            seenGeneration_ = generation_;
            changed_.notify_all();
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            perror("output drain: poll");
            return;
        }
        if (fds[0].revents) Clear(controlFd_);
        std::deque<OutputReport> got;
        std::vector<int> faulted;
        for (size_t i = 1; i < fds.size(); ++i) {
            bool readable = fds[i].revents & POLLIN;
            if (readable ? !DrainDevice(ids[i - 1], fds[i].fd, got) : fds[i].revents != 0)
                faulted.push_back(ids[i - 1]);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id : faulted) {
            // A device that only reports a fault, or whose reads fail, would make this
            // loop spin.
            fprintf(stderr, "output drain: logger %d reports a fault; no longer read\n", id);
            auto it = devices_.find(id);
            if (it != devices_.end()) it->second.faulted = true;
        }
        if (got.empty()) continue;
        for (OutputReport &report : got) reports_.push_back(std::move(report));
        Signal(wakeFd_);
    }
}

}  // namespace kelpohost
