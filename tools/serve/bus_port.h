// bus_port.h - one logger port served as a socketcand bus. A receiver thread per
// logger waits in the library for frames of either port and hands them to the server's
// thread in batches, each to its port's bus;
// a room thread waits for room in the port's transmit buffer while a client's frame is
// held for want of it. When the logger goes the receiver says so and waits for it to
// come back, then reopens it and goes on, the bus keeping its name. Everything else (the clients, their output) belongs
// to the server's thread, which alone calls Queue, TakeReceived and TakeRoom.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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
    // For a logger that has gone: waits until it is open again (true, with its new slot)
    // or until the server ends (false); Cancel ends the wait.
    struct Return {
        std::function<bool(uint16_t goneSlot, uint16_t &slot)> await;
        std::function<void()> cancel;
    };
    // What happened to the logger since the server last looked.
    struct Presence {
        bool wentAway = false, cameBack = false;
    };

    BusPort(KelpoApi &api, uint16_t slot, uint8_t port, std::string name, net::Waker &wake);
    ~BusPort();
    BusPort(const BusPort &) = delete;
    BusPort &operator=(const BusPort &) = delete;

    const std::string &Name() const { return name_; }
    // The logger's slot now (it changes when a logger that went comes back).
    uint16_t Slot() const;
    // The slot it was first opened in, which names the logger for as long as it is served.
    uint16_t FirstSlot() const { return firstSlot_; }
    uint8_t Port() const { return port_; }

    // The bus of the same logger's other port, whose frames this one's receiver fetches
    // too, and which shares its slot.
    void Pair(BusPort *other);
    // How the receiver waits for a logger that went (without one it stops at the loss).
    void SetReturn(Return comeBack) { return_ = std::move(comeBack); }
    // Starts the receiver (on the first port of a pair) and the room thread.
    void Start();
    // Before the slot closes: no fetch starts from here on.
    void StopFetching();
    // After the slot closed (which ends the threads' waits in the library).
    void Join();

    // The frames received since the last call, oldest first.
    void TakeReceived(std::vector<Received> &frames);
    // The library's result for queueing the frame: RC_OK, RC_TX_FULL, or a failure
    // (RC_LINK_BASE + LINK_DEVICE_GONE while the logger is gone, without a try).
    int32_t Queue(const Frame &frame);
    // Whether the logger went or came back since the last call (each told once).
    Presence TakePresence();
    bool Gone() const;
    // Asks to be woken (through the waker) once the transmit buffer has room again;
    // then TakeRoom is true once. The wait is the room thread's, in KELPO_WaitCANTxRoom.
    void AwaitRoom();
    bool TakeRoom();
    // Frames of the port lost for a full receive buffer since the last call (0 when
    // the library cannot count them).
    uint32_t NewlyLost();
    // Frames queued for the port that the logger never got (failed writes, or still
    // queued when it went) since the last call; 0 when the library cannot count them.
    uint32_t NewlyTxLost();

    // What the bus carried, for statistics, status lines and the summary.
    uint64_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0, lost = 0, txLost = 0;
    uint64_t goneCount = 0;  // times its logger went

private:
    // The slot both ports of a logger use. Every call on it but the blocking waits runs
    // under its lock, and none while the logger is gone: the slot is closed and
    // reopened meanwhile.
    struct SharedSlot {
        std::mutex lock;
        uint16_t slot;
        bool gone = false;
        uint32_t opens = 0;  // reopens: a new slot counts its losses from 0
    };
    // Reads a loss count under the slot's lock: the change since the last reading in
    // the same slot (seen), or all of it in a new one.
    uint32_t FreshCount(int32_t (*count)(uint16_t, uint8_t, uint32_t *), uint32_t &seen, uint32_t &opensSeen);

    void Receive();
    bool AwaitReturn();
    void MarkPresence(bool gone);
    bool Fetch(std::vector<Received> &batch);
    void Hand(std::vector<Received> &batch);
    void WaitForRoom();

    KelpoApi &api_;
    const uint16_t firstSlot_;
    const uint8_t port_;
    const std::string name_;
    net::Waker &wake_;
    std::shared_ptr<SharedSlot> shared_;
    uint32_t lostSeen_ = 0, txLostSeen_ = 0, lostOpens_ = 0, txLostOpens_ = 0;  // the server's thread's
    BusPort *other_ = nullptr;
    bool receives_ = true;  // false for the second port of a pair
    Return return_;

    mutable std::mutex lock_;
    std::condition_variable roomWanted_;
    std::vector<Received> inbox_;                  // guarded by lock_
    bool wantRoom_ = false;                        // guarded by lock_
    bool roomCame_ = false;                        // guarded by lock_
    bool wentAway_ = false, cameBack_ = false;     // guarded by lock_
    uint32_t txLostAtLoss_ = 0, opensAtLoss_ = 0;  // guarded by lock_: the count when the logger went
    // Set under lock_ (for the room thread's wait); also keeps fetches from a closing slot.
    std::atomic<bool> stopping_{false};
    std::thread receiver_, roomWaiter_;
};

}  // namespace kelpo::serve
