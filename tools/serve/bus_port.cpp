// bus_port.cpp - a logger port's receiver and room threads, and its transmit calls.
#include "serve/bus_port.h"

#include <chrono>
#include <iterator>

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
    : api_(api), slot_(slot), port_(port), name_(std::move(name)), wake_(wake) {}

BusPort::~BusPort() {
    StopFetching();
    Join();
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
}

void BusPort::Join() {
    if (receiver_.joinable()) receiver_.join();
    if (roomWaiter_.joinable()) roomWaiter_.join();
}

// One wait for either port, one thread a logger, fetching both ports after each wake.
void BusPort::Receive() {
    std::vector<Received> mine, theirs;
    for (;;) {
        const int32_t result = api_.WaitCANRxMsg(slot_, other_ != nullptr ? 0 : port_, KELPO_WAIT_FOREVER);
        if (result != RC_OK) return;  // the slot closed (or failed: nothing more comes)
        if (!Fetch(mine) || (other_ != nullptr && !other_->Fetch(theirs))) return;
        Hand(mine);
        if (other_ != nullptr) other_->Hand(theirs);
    }
}

// Up to a batch of the port's waiting frames; false once the slot is closing.
bool BusPort::Fetch(std::vector<Received> &batch) {
    batch.clear();
    while (batch.size() < kBatch) {
        Received r;
        {
            // No fetch may run while the slot closes; the wait may.
            std::lock_guard<std::mutex> lock(lock_);
            if (stopping_) return false;
            if (FetchReceived(api_, slot_, port_, r) != RC_OK) return true;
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
    int32_t result = QueueTxFrame(api_, slot_, port_, frame);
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
        roomWanted_.wait(lock, [this] { return wantRoom_ || stopping_; });
        if (stopping_) return;
        lock.unlock();
        const int32_t result = api_.WaitCANTxRoom(slot_, port_, kRoomWaitMs);
        lock.lock();
        if (result == RC_TX_FULL) continue;  // still full: wait again
        if (result != RC_OK) return;         // the slot closed
        wantRoom_ = false;
        roomCame_ = true;
        lock.unlock();
        wake_.Wake();
        lock.lock();
    }
}

uint32_t BusPort::NewlyLost() {
    uint32_t count = 0;
    if (api_.GetCANRxLostCount == nullptr || api_.GetCANRxLostCount(slot_, port_, &count) != RC_OK) return 0;
    const uint32_t fresh = count - lostSeen_;
    lostSeen_ = count;
    lost += fresh;
    return fresh;
}

}  // namespace kelpo::serve
