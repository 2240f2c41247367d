// port_bridge_linux.h - the threads that carry frames between a logger's ports and
// their SocketCAN interfaces (Linux only). Each bridged port has two: a receiver waits
// in the library for frames the logger received and writes them to the interface's
// raw socket, a sender waits in poll for frames other programs sent on the interface
// and queues them for the logger. They report to the main thread through an eventfd;
// nothing wakes while no frame moves. A stop either drains (the frames in hand are
// still carried, the transmit buffers get the drain time to empty, the receive buffers
// are emptied onto the interfaces) or not, and then counts what it leaves behind.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelpo_library.h"
#include "bridge/bridge.h"
#include "formats/bridge_text.h"
#include "formats/frame_text.h"

namespace kelpo {

// What one bridged port counts (as PortTally names them, whose lost count is the
// library's); written by its threads and by Stop, read by the main thread.
struct PortCounts {
    std::atomic<uint64_t> written{0}, refused{0}, left{0};
    std::atomic<uint64_t> queued{0}, full{0}, overflow{0}, unsendable{0}, unread{0}, gone{0};
};

struct BridgedPort {
    Mapping mapping;
    int socket = -1;
    uint32_t kernelDrops = 0;   // the socket's overflow count last seen (its thread's)
    uint64_t lostBefore = 0;    // lost frames of earlier opens of the logger
    uint64_t txLostBefore = 0;  // likewise, transmit losses
    PortCounts counts;
    std::atomic<bool> sawCanFd{false}, warnedCanFd{false};
    std::thread receiver, sender;
};

class PortBridge {
public:
    PortBridge(KelpoApi &api, const std::vector<Mapping> &mappings);
    ~PortBridge();
    PortBridge(const PortBridge &) = delete;
    PortBridge &operator=(const PortBridge &) = delete;

    std::vector<std::unique_ptr<BridgedPort>> &Ports() { return ports_; }

    // Checks and opens the interfaces and makes the events; throws ToolFailure.
    void Prepare();
    // Starts the port threads on a freshly opened slot.
    void Start(uint16_t slot);
    // For an orderly end: the senders queue the frames they hold, waiting for room at
    // most the drain time, and count the frames left unread in their sockets; the
    // transmit buffers get the drain time after the last frame queued; the receivers
    // go on writing received frames to the interfaces until the receive buffers are
    // empty or the drain time since the call has passed. Call Stop next.
    void Drain();
    // Stops the port threads (at once where Drain did not run first), counts the
    // frames left in the receive buffers, keeps the lost counts and closes the slot.
    void Stop();

    // Frames of the port the logger dropped for want of room, over every open so far.
    uint64_t LostCount(const BridgedPort &port);
    // Frames queued for the port that the library could not write to the logger, over
    // every open so far (0 where it cannot count them).
    uint64_t TxLostCount(const BridgedPort &port);
    // The port's counts so far.
    PortTally Tally(const BridgedPort &port);

    // Readable when a port thread has something to say.
    int WakeFd() const { return wake_; }
    // After a wake: the first failure a port thread reported, or empty.
    std::string Failure();
    // After a wake: whether a write to the logger failed since the last call.
    bool WriteFailed() { return writeFailed_.exchange(false); }
    // After a wake: whether a port thread found the logger gone.
    bool Gone() const { return gone_.load(); }

    // Frames that came from an interface while the logger was gone: read and dropped,
    // and counted so.
    void DiscardWaiting();

private:
    void Report(const std::string &failure);
    void Wake();
    // Logger to interface.
    void Receive(BridgedPort &port);
    // False after a failure that ends the bridge.
    bool WriteFrame(BridgedPort &port, const can_frame &frame);
    // Reads one frame, counting what the kernel dropped for want of room. Returns the
    // bytes read (CAN_MTU or CANFD_MTU), or -1 with errno set.
    ssize_t ReadFrame(BridgedPort &port, canfd_frame &frame, int flags);
    // Interface to logger.
    void Send(BridgedPort &port);
    // Queues one frame, waiting a bounded time for room (up to the drain time once a
    // stop has come); a frame that finds none is counted. False after a failure that
    // ends the bridge.
    bool Queue(BridgedPort &port, const Frame &frame, bool &stalled);
    // Waits until the port's transmit buffer may have room, at most until the time (in
    // slices). False after a failure that ends the bridge.
    bool AwaitRoom(BridgedPort &port, std::chrono::steady_clock::time_point until);
    // Reads out the frames waiting in the port's socket and counts them (unread, or
    // gone while the logger was gone).
    void CountUnread(BridgedPort &port, std::atomic<uint64_t> &count);
    // A port thread found the logger gone: the main thread hears of it.
    void TellGone();
    // Asks the senders to stop, their frames in hand waiting for room until the time.
    void RequestStop(std::chrono::steady_clock::time_point until);

    KelpoApi &api_;
    std::vector<std::unique_ptr<BridgedPort>> ports_;
    uint16_t slot_ = 0;
    bool running_ = false;
    int wake_ = -1;         // port threads to the main thread
    int stop_ = -1;         // the main thread to the senders; stays readable until Start
    std::mutex fetchLock_;  // a receiver's fetch against the close
    std::atomic<bool> stopping_{false};
    // Until a stop: the latest time a frame in hand may wait for room; max before.
    std::atomic<std::chrono::steady_clock::time_point> drainUntil_{std::chrono::steady_clock::time_point::max()};
    std::atomic<std::chrono::steady_clock::time_point> lastQueued_{};
    std::atomic<bool> draining_{false};  // receivers report each empty receive buffer
    std::mutex reportLock_;
    std::string failure_;  // guarded by reportLock_
    std::atomic<bool> writeFailed_{false};
    std::atomic<bool> gone_{false};
};

}  // namespace kelpo
