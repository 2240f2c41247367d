// port_bridge_linux.cpp - the port threads of the bridge and their start and stop.
#include "bridge/port_bridge_linux.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/frame_transfer.h"
#include "formats/socketcan_frame.h"
#include "host/can_socket_linux.h"
#include "host/tool_errors.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

// A frame from an interface waits this long for room in the port's transmit buffer.
constexpr auto kQueueTimeout = std::chrono::milliseconds(1000);
// At the end: how long a frame in hand may wait for room, how long the transmit
// buffers get after the last frame queued, and how long the receive buffers get to be
// emptied; the tool's other senders give their queued frames as long.
constexpr auto kDrainTime = std::chrono::milliseconds(100);
// A sender waits for room in the library (KELPO_WaitCANTxRoom, which the writer wakes
// when it takes frames) this long at a time, so that a stop, which brings its deadline
// forward, is seen in time. With a library that lacks the wait, a full buffer is tried
// again after one writer turn (the writer moves up to 60 frames a millisecond).
constexpr long long kRoomWaitSliceMs = 20;
constexpr auto kWriterTurn = std::chrono::milliseconds(1);

std::string Errno(int error) {
    return std::strerror(error);
}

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
    draining_.store(false);
    gone_.store(false);
    drainUntil_.store(Clock::time_point::max());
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

void PortBridge::RequestStop(Clock::time_point until) {
    if (drainUntil_.load() != Clock::time_point::max()) return;  // asked already
    drainUntil_.store(until);
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) std::perror("kelpo: stopping the bridge");
}

void PortBridge::Drain() {
    if (!running_) return;
    const Clock::time_point start = Clock::now();
    RequestStop(start + kDrainTime);
    for (auto &port : ports_) {
        if (port->sender.joinable()) port->sender.join();
    }
    // The library's writer sends what the transmit buffers hold; the receivers carry on
    // meanwhile.
    const Clock::time_point sent = lastQueued_.load() + kDrainTime;
    if (sent > Clock::now()) std::this_thread::sleep_until(sent);
    // Each receiver wakes this thread when it finds its receive buffer empty.
    draining_.store(true);
    const Clock::time_point until = start + kDrainTime;
    for (;;) {
        bool empty = true;
        for (auto &port : ports_) {
            uint32_t waiting = 0;
            if (api_.GetCANRxMsgCount(slot_, port->mapping.port, &waiting) == RC_OK && waiting != 0) empty = false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (empty || left <= 0) return;
        pollfd wake = {wake_, POLLIN, 0};
        // A failure reported meanwhile stays for Failure() to give.
        if (poll(&wake, 1, static_cast<int>(left)) > 0) {
            uint64_t value;
            while (read(wake_, &value, sizeof value) > 0) {
            }
        }
    }
}

void PortBridge::Stop() {
    if (!running_) return;
    RequestStop(Clock::now());
    for (auto &port : ports_) {
        if (port->sender.joinable()) port->sender.join();
    }
    // A receiver is either waiting in the library, which the close wakes, or sees
    // the flag before its next fetch: no fetch runs while the slot closes.
    {
        std::lock_guard<std::mutex> lock(fetchLock_);
        stopping_.store(true);
    }
    for (auto &port : ports_) {
        uint32_t waiting = 0;
        if (api_.GetCANRxMsgCount(slot_, port->mapping.port, &waiting) == RC_OK) port->counts.left += waiting;
        port->lostBefore = LostCount(*port);
        port->txLostBefore = TxLostCount(*port);
    }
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

uint64_t PortBridge::TxLostCount(const BridgedPort &port) {
    uint32_t lost = 0;
    if (!running_ || api_.GetCANTxLostCount == nullptr ||
        api_.GetCANTxLostCount(slot_, port.mapping.port, &lost) != RC_OK) {
        return port.txLostBefore;
    }
    return port.txLostBefore + lost;
}

PortTally PortBridge::Tally(const BridgedPort &port) {
    PortTally tally;
    tally.port = port.mapping.port;
    tally.interface = port.mapping.interface;
    tally.written = port.counts.written.load();
    tally.lost = LostCount(port);
    tally.refused = port.counts.refused.load();
    tally.left = port.counts.left.load();
    tally.queued = port.counts.queued.load();
    tally.full = port.counts.full.load();
    tally.overflow = port.counts.overflow.load();
    tally.unsendable = port.counts.unsendable.load();
    tally.unread = port.counts.unread.load();
    tally.gone = port.counts.gone.load();
    tally.txLost = TxLostCount(port);
    return tally;
}

std::string PortBridge::Failure() {
    uint64_t value;
    while (read(wake_, &value, sizeof value) > 0) {
    }
    std::lock_guard<std::mutex> lock(reportLock_);
    return failure_;
}

void PortBridge::DiscardWaiting() {
    for (auto &port : ports_) CountUnread(*port, port->counts.gone);
}

void PortBridge::CountUnread(BridgedPort &port, std::atomic<uint64_t> &count) {
    canfd_frame frame;
    while (ReadFrame(port, frame, MSG_DONTWAIT) > 0) count.fetch_add(1, std::memory_order_relaxed);
}

void PortBridge::TellGone() {
    if (!gone_.exchange(true)) Wake();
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
        if (result == kLoggerGone) {
            TellGone();  // every frame it left has been written
            return;
        }
        if (result != RC_OK) {
            Report("waiting for frames of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
            return;
        }
        for (;;) {
            Received received;
            {
                std::lock_guard<std::mutex> lock(fetchLock_);
                if (stopping_.load()) return;
                result = FetchReceived(api_, slot_, number, received);
            }
            if (result == RC_RX_EMPTY || result == kLoggerGone) break;
            if (result != RC_OK) {
                Report("fetching a frame of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
                return;
            }
            if (!WriteFrame(port, ToSocketCan(received.frame))) return;
        }
        if (draining_.load()) Wake();
    }
}

bool PortBridge::WriteFrame(BridgedPort &port, const can_frame &frame) {
    for (;;) {
        if (write(port.socket, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
            port.counts.written.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // Refused by a full queue, a send buffer that stayed full, or an interface
        // that was taken down: the frame is not carried.
        if (error == ENOBUFS || error == EAGAIN || error == ENETDOWN) {
            port.counts.refused.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        Report("sending on " + port.mapping.interface + ": " + Errno(error) + InterfaceGoneHint(error));
        return false;
    }
}

ssize_t PortBridge::ReadFrame(BridgedPort &port, canfd_frame &frame, int flags) {
    uint64_t dropped = 0;
    const ssize_t length = ReadCanFrame(port.socket, frame, flags, port.kernelDrops, dropped);
    if (dropped != 0) port.counts.overflow.fetch_add(dropped, std::memory_order_relaxed);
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
        if (waits[1].revents != 0) {
            CountUnread(port, gone_.load() ? port.counts.gone : port.counts.unread);
            return;
        }
        canfd_frame incoming;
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
            can_frame classic;
            std::memcpy(&classic, &incoming, sizeof classic);  // the two share their first 16 bytes
            Frame frame;
            // CAN FD frames, and error frames (which this socket is not sent), a logger
            // cannot send; the first CAN FD frame is told of once.
            if (length != static_cast<ssize_t>(CAN_MTU) || !FromSocketCan(classic, frame)) {
                port.counts.unsendable.fetch_add(1, std::memory_order_relaxed);
                if (length == static_cast<ssize_t>(CANFD_MTU) && !port.sawCanFd.exchange(true)) Wake();
                continue;
            }
            if (!Queue(port, frame, stalled)) return;
            if (drainUntil_.load() != Clock::time_point::max()) break;  // stopped: the rest stays unread
        }
    }
}

bool PortBridge::Queue(BridgedPort &port, const Frame &frame, bool &stalled) {
    const Clock::time_point deadline = Clock::now() + kQueueTimeout;
    for (;;) {
        int32_t result = QueueTxFrame(api_, slot_, port.mapping.port, frame);
        if (result == RC_OK || result == RC_LINK_BASE + LINK_WRITE_FAILED) {
            // Both mean the frame is queued (a refused one comes back as RC_TX_FULL);
            // after a failed write the main thread finds out whether the logger is
            // still there.
            if (result != RC_OK && !writeFailed_.exchange(true)) Wake();
            port.counts.queued.fetch_add(1, std::memory_order_relaxed);
            lastQueued_.store(Clock::now());
            stalled = false;
            return true;
        }
        if (result == kLoggerGone) {
            port.counts.gone.fetch_add(1, std::memory_order_relaxed);
            TellGone();
            return true;
        }
        if (result != RC_TX_FULL) {
            Report("queueing a frame from " + port.mapping.interface + " for port " +
                   std::to_string(port.mapping.port) + ": " + DescribeResult(api_, result));
            return false;
        }
        // Once a frame has waited in vain, the ones behind it get one try each
        // until the buffer takes frames again.
        const Clock::time_point until = std::min(deadline, drainUntil_.load());
        if (stalled || Clock::now() >= until) {
            port.counts.full.fetch_add(1, std::memory_order_relaxed);
            stalled = true;
            return true;
        }
        if (!AwaitRoom(port, until)) return false;
    }
}

bool PortBridge::AwaitRoom(BridgedPort &port, Clock::time_point until) {
    if (api_.WaitCANTxRoom == nullptr) {
        std::this_thread::sleep_for(kWriterTurn);
        return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const auto slice = static_cast<uint32_t>(std::clamp<long long>(left, 1, kRoomWaitSliceMs));
    const int32_t room = api_.WaitCANTxRoom(slot_, port.mapping.port, slice);
    if (room == kLoggerGone) return true;  // the next try counts the frame dropped
    if (room != RC_OK && room != RC_TX_FULL) {
        Report("waiting for room for a frame from " + port.mapping.interface + " on port " +
               std::to_string(port.mapping.port) + ": " + DescribeResult(api_, room));
        return false;
    }
    return true;
}

}  // namespace kelpo
