// port_bridge_linux.h - the threads that carry frames between a logger's ports and
// their SocketCAN interfaces (Linux only). Each bridged port has two: a receiver waits
// in the library for frames the logger received and writes them to the interface's
// raw socket, a sender waits in poll for frames other programs sent on the interface
// and queues them for the logger. They report to the main thread through an eventfd;
// nothing wakes while no frame moves.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "core/kelpo_library.h"
#include "formats/frame_text.h"

namespace kelpo {

// What one bridged port counts; written by its threads, read by the main thread.
struct PortCounts {
    std::atomic<uint64_t> toInterface{0}, fromInterface{0}, dropped{0};
};

struct BridgedPort {
    Mapping mapping;
    int socket = -1;
    uint32_t kernelDrops = 0;  // the socket's overflow count last seen (its thread's)
    uint64_t lostBefore = 0;   // lost frames of earlier opens of the logger
    PortCounts counts;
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
    // Stops the port threads and closes the slot; the lost counts are kept first.
    void Stop();

    // Frames of the port the logger dropped for want of room, over every open so far.
    uint64_t LostCount(const BridgedPort &port);

    // Readable when a port thread has something to say.
    int WakeFd() const { return wake_; }
    // After a wake: the first failure a port thread reported, or empty.
    std::string Failure();
    // After a wake: whether a write to the logger failed since the last call.
    bool WriteFailed() { return writeFailed_.exchange(false); }

    // Frames that came from an interface while no logger was there: dropped.
    void DiscardWaiting();

private:
    void Report(const std::string &failure);
    void Wake();
    // Logger to interface.
    void Receive(BridgedPort &port);
    // False after a failure that ends the bridge.
    bool WriteFrame(BridgedPort &port, const can_frame &frame);
    // Reads one frame, counting what the kernel dropped for want of room. Returns the
    // bytes read, or -1 with errno set.
    ssize_t ReadFrame(BridgedPort &port, can_frame &frame, int flags);
    // Interface to logger.
    void Send(BridgedPort &port);
    // Queues one frame, waiting a bounded time for room. False when the bridge stops.
    bool Queue(BridgedPort &port, const Frame &frame, bool &stalled);

    KelpoApi &api_;
    std::vector<std::unique_ptr<BridgedPort>> ports_;
    uint16_t slot_ = 0;
    bool running_ = false;
    int wake_ = -1;  // port threads to the main thread
    int stop_ = -1;  // the main thread to the senders; stays readable until Start
    std::mutex fetchLock_;  // a receiver's fetch against the close
    std::atomic<bool> stopping_{false};
    std::mutex reportLock_;
    std::string failure_;  // guarded by reportLock_
    std::atomic<bool> writeFailed_{false};
};

}  // namespace kelpo
