// bus_port.cpp - a logger port's receiver and room threads, and its transmit calls.
#include "serve/bus_port.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "base/frame_transfer.h"

namespace kelpo::serve {

namespace {

// A fetch takes at most this many frames before handing them over, so that the
// server's thread sees the first of a burst soon.
constexpr int kBatch = 64;
// The room thread's wait is bounded so that a logger that stopped taking frames
// cannot keep it past the end of the server.
constexpr uint32_t kRoomWaitMs = 1000;

}  // namespace

BusPort::BusPort(KelpoApi &api, uint16_t slot, uint8_t port, std::string name, net::Waker &wake)
    : api_(api),
      firstSlot_(slot),
      port_(port),
      name_(std::move(name)),
      wake_(wake),
      shared_(std::make_shared<SharedSlot>()) {
    shared_->slot = slot;
}

BusPort::~BusPort() {
    StopFetching();
    Join();
}

void BusPort::Pair(BusPort *other) {
    other_ = other;
    other->shared_ = shared_;
}

uint16_t BusPort::Slot() const {
    std::lock_guard<std::mutex> lock(shared_->lock);
    return shared_->slot;
}

bool BusPort::Gone() const {
    std::lock_guard<std::mutex> lock(shared_->lock);
    return shared_->gone;
}

void BusPort::Start() {
    if (other_ != nullptr) other_->receives_ = false;
    if (receives_) receiver_ = std::thread([this] { Receive(); });
    roomWaiter_ = std::thread([this] { WaitForRoom(); });
}

void BusPort::StopFetching() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    roomWanted_.notify_all();
    if (return_.cancel) return_.cancel();
}

void BusPort::Join() {
    if (receiver_.joinable()) receiver_.join();
    if (roomWaiter_.joinable()) roomWaiter_.join();
}

// One wait for either port, one thread a logger, fetching both ports after each wake.
void BusPort::Receive() {
    std::vector<Received> mine, theirs;
    for (;;) {
        const uint16_t slot = Slot();
        const int32_t result = api_.WaitCANRxMsg(slot, other_ != nullptr ? 0 : port_, KELPO_WAIT_FOREVER);
        if (stopping_) return;
        if (result == RC_LINK_BASE + LINK_DEVICE_GONE) {
            // Everything received before the loss has been fetched: the wait says gone
            // only once nothing is left.
            if (!AwaitReturn()) return;
            continue;
        }
        if (result != RC_OK) return;  // the slot closed (or failed: nothing more comes)
        if (!Fetch(mine) || (other_ != nullptr && !other_->Fetch(theirs))) return;
        Hand(mine);
        if (other_ != nullptr) other_->Hand(theirs);
    }
}

// The logger went: both buses say so, and the receiver waits for it to be listed again
// and reopens it (the slot is closed meanwhile, with no call on it). False when the
// server ends first, or when no return is awaited.
bool BusPort::AwaitReturn() {
    uint16_t gone;
    uint32_t counts[2] = {}, opens;
    BusPort *const buses[2] = {this, other_};
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        shared_->gone = true;
        gone = shared_->slot;
        opens = shared_->opens;
        for (int i = 0; i < 2; ++i) {
            if (buses[i] != nullptr && api_.GetCANTxLostCount != nullptr)
                api_.GetCANTxLostCount(gone, buses[i]->port_, &counts[i]);
        }
    }
    // (Each bus's own lock is never taken while the slot's lock is held.)
    for (int i = 0; i < 2; ++i) {
        if (buses[i] == nullptr) continue;
        {
            std::lock_guard<std::mutex> own(buses[i]->lock_);
            buses[i]->txLostAtLoss_ = counts[i];
            buses[i]->opensAtLoss_ = opens;
        }
        buses[i]->MarkPresence(true);
    }
    uint16_t slot = 0;
    if (!return_.await || !return_.await(gone, slot)) return false;
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        shared_->slot = slot;
        shared_->gone = false;
        ++shared_->opens;
    }
    MarkPresence(false);
    if (other_ != nullptr) other_->MarkPresence(false);
    return true;
}

void BusPort::MarkPresence(bool gone) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Gone and back before the server looked: it still hears of both.
        (gone ? wentAway_ : cameBack_) = true;
    }
    roomWanted_.notify_all();
    wake_.Wake();
}

BusPort::Presence BusPort::TakePresence() {
    Presence presence;
    std::lock_guard<std::mutex> lock(lock_);
    presence.wentAway = wentAway_;
    presence.cameBack = cameBack_;
    wentAway_ = cameBack_ = false;
    if (presence.wentAway) {
        ++goneCount;
        // The transmit losses up to the loss (frames still queued among them), read
        // before the slot closed; a new slot counts from 0.
        txLost += txLostAtLoss_ - (txLostOpens_ == opensAtLoss_ ? txLostSeen_ : 0);
        txLostSeen_ = txLostAtLoss_;
        txLostOpens_ = opensAtLoss_;
    }
    return presence;
}

// Up to a batch of the port's waiting frames; false once the slot is closing.
bool BusPort::Fetch(std::vector<Received> &batch) {
    batch.clear();
    while (batch.size() < kBatch) {
        Received r;
        {
            // No fetch may run while the slot closes; the wait may.
            std::lock_guard<std::mutex> lock(shared_->lock);
            if (stopping_) return false;
            if (shared_->gone || FetchReceived(api_, shared_->slot, port_, r) != RC_OK) return true;
        }
        batch.push_back(std::move(r));
    }
    return true;
}
void BusPort::Hand(std::vector<Received> &batch) {
    if (batch.empty()) return;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(lock_);
        wasEmpty = inbox_.empty();
        if (wasEmpty) {
            inbox_.swap(batch);
        } else {
            inbox_.insert(inbox_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
    }
    if (wasEmpty) wake_.Wake();
}

void BusPort::TakeReceived(std::vector<Received> &frames) {
    frames.clear();
    std::lock_guard<std::mutex> lock(lock_);
    frames.swap(inbox_);
}

int32_t BusPort::Queue(const Frame &frame) {
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        if (stopping_) return RC_LINK_BASE + LINK_NOT_OPEN;
        result = shared_->gone ? RC_LINK_BASE + LINK_DEVICE_GONE : QueueTxFrame(api_, shared_->slot, port_, frame);
    }
    // After a failed report write the frame is queued all the same when there was
    // room; a logger that is gone shows in the frames that stop coming.
    if (result == RC_LINK_BASE + LINK_WRITE_FAILED) result = RC_OK;
    if (result == RC_OK) {
        ++txFrames;
        txBytes += frame.remote ? 0 : frame.DataBytes();
    }
    return result;
}

void BusPort::AwaitRoom() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        wantRoom_ = true;
    }
    roomWanted_.notify_one();
}

bool BusPort::TakeRoom() {
    std::lock_guard<std::mutex> lock(lock_);
    const bool came = roomCame_;
    roomCame_ = false;
    return came;
}

void BusPort::WaitForRoom() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // While the logger is gone there is no room to wait for: a held frame meets its
        // time limit instead.
        roomWanted_.wait(lock, [this] { return (wantRoom_ && !Gone()) || stopping_; });
        if (stopping_) return;
        lock.unlock();
        const int32_t result = api_.WaitCANTxRoom(Slot(), port_, kRoomWaitMs);
        lock.lock();
        if (result == RC_TX_FULL) continue;  // still full: wait again
        if (stopping_) return;
        if (result != RC_OK) continue;  // gone (or its slot closed): waits for the return
        wantRoom_ = false;
        roomCame_ = true;
        lock.unlock();
        wake_.Wake();
        lock.lock();
    }
}

uint32_t BusPort::FreshCount(int32_t (*count)(uint16_t, uint8_t, uint32_t *), uint32_t &seen, uint32_t &opensSeen) {
    uint32_t now = 0;
    std::lock_guard<std::mutex> lock(shared_->lock);
    if (shared_->gone || count == nullptr || count(shared_->slot, port_, &now) != RC_OK) return 0;
    if (opensSeen != shared_->opens) {
        seen = 0;
        opensSeen = shared_->opens;
    }
    const uint32_t fresh = now - seen;
    seen = now;
    return fresh;
}

uint32_t BusPort::NewlyLost() {
    const uint32_t fresh = FreshCount(api_.GetCANRxLostCount, lostSeen_, lostOpens_);
    lost += fresh;
    return fresh;
}

uint32_t BusPort::NewlyTxLost() {
    const uint32_t fresh = FreshCount(api_.GetCANTxLostCount, txLostSeen_, txLostOpens_);
    txLost += fresh;
    return fresh;
}

}  // namespace kelpo::serve
