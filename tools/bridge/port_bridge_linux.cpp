// port_bridge_linux.cpp - the port threads of the bridge and their start and stop.
#include "bridge/port_bridge_linux.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/tool_errors.h"
#include "formats/socketcan_frame.h"
#include "platform/can_socket_linux.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

// A frame from an interface waits this long for room in the port's transmit buffer.
constexpr auto kQueueTimeout = std::chrono::milliseconds(1000);
// The library's writer moves up to 60 frames out of a transmit buffer per turn, a turn
// a millisecond at most, and tells nobody when it has: a full buffer is tried again
// after one turn.
constexpr int kWriterTurnMs = 1;

std::string Errno(int error) { return std::strerror(error); }

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

PortBridge::PortBridge(KelpoApi &api, const std::vector<Mapping> &mappings) : api_(api) {
    for (const Mapping &mapping : mappings) {
        ports_.push_back(std::make_unique<BridgedPort>());
        ports_.back()->mapping = mapping;
    }
}

PortBridge::~PortBridge() {
    Stop();
    for (auto &port : ports_) CloseFd(port->socket);
    CloseFd(wake_);
    CloseFd(stop_);
}

void PortBridge::Prepare() {
    for (auto &port : ports_) {
        int index = CheckInterface(port->mapping.interface);
        port->socket = OpenCanSocket(port->mapping.interface, index);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || stop_ < 0) throw ToolFailure("making the bridge's events: " + Errno(errno));
}

void PortBridge::Start(uint16_t slot) {
    slot_ = slot;
    uint64_t value;
    while (read(stop_, &value, sizeof value) > 0) {
    }
    stopping_.store(false);
    running_ = true;
    for (auto &port : ports_) {
        BridgedPort *p = port.get();
        const std::string number = std::to_string(p->mapping.port);
        p->receiver = std::thread([this, p] { Receive(*p); });
        p->sender = std::thread([this, p] { Send(*p); });
        // Named for top -H and the like: "kelpo-rx1" takes port 1's frames to its interface.
        pthread_setname_np(p->receiver.native_handle(), ("kelpo-rx" + number).c_str());
        pthread_setname_np(p->sender.native_handle(), ("kelpo-tx" + number).c_str());
    }
}

void PortBridge::Stop() {
    if (!running_) return;
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) std::perror("kelpo: stopping the bridge");
    for (auto &port : ports_) {
        if (port->sender.joinable()) port->sender.join();
    }
    // A receiver is either waiting in the library, which the close wakes, or sees
    // the flag before its next fetch: no fetch runs while the slot closes.
    {
        std::lock_guard<std::mutex> lock(fetchLock_);
        stopping_.store(true);
    }
    for (auto &port : ports_) port->lostBefore = LostCount(*port);
    api_.CloseDevice(slot_);
    for (auto &port : ports_) {
        if (port->receiver.joinable()) port->receiver.join();
    }
    running_ = false;
}

uint64_t PortBridge::LostCount(const BridgedPort &port) {
    uint32_t lost = 0;
    if (!running_ || api_.GetCANRxLostCount(slot_, port.mapping.port, &lost) != RC_OK) return port.lostBefore;
    return port.lostBefore + lost;
}

std::string PortBridge::Failure() {
    uint64_t value;
    while (read(wake_, &value, sizeof value) > 0) {
    }
    std::lock_guard<std::mutex> lock(reportLock_);
    return failure_;
}

void PortBridge::DiscardWaiting() {
    for (auto &port : ports_) {
        can_frame frame;
        while (ReadFrame(*port, frame, MSG_DONTWAIT) > 0) port->counts.dropped.fetch_add(1);
    }
}

void PortBridge::Report(const std::string &failure) {
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        if (failure_.empty()) failure_ = failure;
    }
    Wake();
}

void PortBridge::Wake() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) std::perror("kelpo: waking the bridge");
}

void PortBridge::Receive(BridgedPort &port) {
    const uint8_t number = port.mapping.port;
    for (;;) {
        int32_t result = api_.WaitCANRxMsg(slot_, number, KELPO_WAIT_FOREVER);
        if (result == RC_LINK_BASE + LINK_NOT_OPEN) return;  // closed
        if (result != RC_OK) {
            Report("waiting for frames of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
            return;
        }
        for (;;) {
            Frame frame;
            uint8_t aux = 0, extended = 0, remote = 0;
            uint32_t stampMinute = 0, stampSecond = 0;
            {
                std::lock_guard<std::mutex> lock(fetchLock_);
                if (stopping_.load()) return;
                result = api_.GetCANRxMsg(slot_, number, &aux, &extended, &frame.identifier, &remote,
                                          &frame.length, frame.data, &stampMinute, &stampSecond);
            }
            if (result == RC_RX_EMPTY) break;
            if (result != RC_OK) {
                Report("fetching a frame of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
                return;
            }
            frame.extended = extended != 0;
            frame.remote = remote != 0;
            if (!WriteFrame(port, ToSocketCan(frame))) return;
        }
    }
}

bool PortBridge::WriteFrame(BridgedPort &port, const can_frame &frame) {
    for (;;) {
        if (write(port.socket, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
            port.counts.toInterface.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // Refused by a full queue, a send buffer that stayed full, or an interface
        // that was taken down: the frame is dropped.
        if (error == ENOBUFS || error == EAGAIN || error == ENETDOWN) {
            port.counts.dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        Report("sending on " + port.mapping.interface + ": " + Errno(error) + InterfaceGoneHint(error));
        return false;
    }
}

ssize_t PortBridge::ReadFrame(BridgedPort &port, can_frame &frame, int flags) {
    uint64_t dropped = 0;
    const ssize_t length = ReadCanFrame(port.socket, frame, flags, port.kernelDrops, dropped);
    if (dropped != 0) port.counts.dropped.fetch_add(dropped, std::memory_order_relaxed);
    return length;
}

void PortBridge::Send(BridgedPort &port) {
    pollfd waits[2] = {{port.socket, POLLIN, 0}, {stop_, POLLIN, 0}};
    bool stalled = false;
    for (;;) {
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            Report("waiting for frames on " + port.mapping.interface + ": " + Errno(errno));
            return;
        }
        if (waits[1].revents != 0) return;
        can_frame incoming;
        ssize_t length;
        // A bounded batch, so that a steady stream does not keep the stop unseen.
        for (int batch = 0; batch < 64 && (length = ReadFrame(port, incoming, MSG_DONTWAIT)) != 0; ++batch) {
            if (length < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EINTR) break;
                if (error == ENETDOWN) continue;  // taken down; it may come up again
                Report("receiving on " + port.mapping.interface + ": " + Errno(error) + InterfaceGoneHint(error));
                return;
            }
            Frame frame;
            if (length != static_cast<ssize_t>(sizeof incoming) || !FromSocketCan(incoming, frame)) continue;
            if (!Queue(port, frame, stalled)) return;
        }
    }
}

bool PortBridge::Queue(BridgedPort &port, const Frame &frame, bool &stalled) {
    const Clock::time_point deadline = Clock::now() + kQueueTimeout;
    for (;;) {
        int32_t result = api_.SetCANTxMsg(slot_, port.mapping.port, frame.extended ? 1 : 0, frame.identifier,
                                          frame.remote ? 1 : 0, frame.length, frame.data);
        if (result == RC_OK || result == RC_LINK_BASE + LINK_WRITE_FAILED) {
            // After a failed write the frame is queued if there was room; the main
            // thread finds out whether the logger is still there.
            if (result != RC_OK && !writeFailed_.exchange(true)) Wake();
            port.counts.fromInterface.fetch_add(1, std::memory_order_relaxed);
            stalled = false;
            return true;
        }
        if (result != RC_TX_FULL) {
            Report("queueing a frame from " + port.mapping.interface + " for port " +
                   std::to_string(port.mapping.port) + ": " + DescribeResult(api_, result));
            return false;
        }
        // Once a frame has waited in vain, the ones behind it get one try each
        // until the buffer takes frames again.
        if (stalled || Clock::now() >= deadline) {
            port.counts.dropped.fetch_add(1, std::memory_order_relaxed);
            stalled = true;
            return true;
        }
        pollfd stop = {stop_, POLLIN, 0};
        if (poll(&stop, 1, kWriterTurnMs) > 0) return false;
    }
}
}  // namespace kelpo
