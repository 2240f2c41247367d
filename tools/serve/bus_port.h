// bus_port.h - one logger port served as a socketcand bus. A receiver thread per
// logger waits in the library for frames of either port and hands them to the server's
// thread in batches, each to its port's bus;
// a room thread waits for room in the port's transmit buffer while a client's frame is
// held for want of it. Everything else (the clients, their output) belongs to the
// server's thread, which alone calls Queue, TakeReceived and TakeRoom.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelpo_library.h"
#include "formats/received_frames.h"
#include "host/sockets.h"

namespace kelpo::serve {

class BusPort {
public:
    BusPort(KelpoApi &api, uint16_t slot, uint8_t port, std::string name, net::Waker &wake);
    ~BusPort();
    BusPort(const BusPort &) = delete;
    BusPort &operator=(const BusPort &) = delete;

    const std::string &Name() const { return name_; }
    uint16_t Slot() const { return slot_; }
    uint8_t Port() const { return port_; }

    // The bus of the same logger's other port, whose frames this one's receiver fetches too.
    void Pair(BusPort *other) { other_ = other; }
    // Starts the receiver (on the first port of a pair) and the room thread.
    void Start();
    // Before the slot closes: no fetch starts from here on.
    void StopFetching();
    // After the slot closed (which ends the threads' waits in the library).
    void Join();

    // The frames received since the last call, oldest first.
    void TakeReceived(std::vector<Received> &frames);
    // The library's result for queueing the frame: RC_OK, RC_TX_FULL, or a failure.
    int32_t Queue(const Frame &frame);
    // Asks to be woken (through the waker) once the transmit buffer has room again;
    // then TakeRoom is true once. The wait is the room thread's, in KELPO_WaitCANTxRoom.
    void AwaitRoom();
    bool TakeRoom();
    // Frames of the port lost for a full receive buffer since the last call (0 when
    // the library cannot count them).
    uint32_t NewlyLost();

    // What the bus carried, for statistics, status lines and the summary.
    uint64_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0, lost = 0;

private:
    void Receive();
    bool Fetch(std::vector<Received> &batch);
    void Hand(std::vector<Received> &batch);
    void WaitForRoom();

    KelpoApi &api_;
    const uint16_t slot_;
    const uint8_t port_;
    const std::string name_;
    net::Waker &wake_;
    uint32_t lostSeen_ = 0;
    BusPort *other_ = nullptr;
    bool receives_ = true;  // false for the second port of a pair

    std::mutex lock_;
    std::condition_variable roomWanted_;
    std::vector<Received> inbox_;  // guarded by lock_
    bool wantRoom_ = false;        // guarded by lock_
    bool roomCame_ = false;        // guarded by lock_
    bool stopping_ = false;        // guarded by lock_; also keeps fetches from a closing slot
    std::thread receiver_, roomWaiter_;
};

}  // namespace kelpo::serve
