// merged_capture.cpp - the reader threads and the merge of kelpo dump -d A -d B.
#include "base/merged_capture.h"

#include <algorithm>

#include "base/frame_fetch.h"
#include "base/frame_transfer.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

// A frame reaches the library this long after the logger stamped it, at most (the
// logger's report period and the USB transfer), so a reader that found no frame at
// time T has seen every frame stamped before T - kInTransit.
constexpr int64_t kInTransitUs = 20000;
constexpr int kBatch = 256;  // frames a port per round, so that a busy port does not starve the other

}  // namespace

MergedCapture::MergedCapture(Session &session, const std::vector<Logger> &loggers, uint8_t onlyPort,
                             const StampChoice &stamps, Clock::time_point end, bool reconnect)
    : session_(session), onlyPort_(onlyPort), stamps_(stamps), end_(end), reconnect_(reconnect) {
    for (const Logger &logger : loggers) {
        Source source;
        source.logger = logger;
        source.wait = std::make_unique<LoggerReturn>();
        if (stamps.synced) source.clock = std::make_unique<SyncedClock>(stamps.subsecondHz);
        sources_.push_back(std::move(source));
    }
    try {
        for (size_t i = 0; i < sources_.size(); ++i) readers_.emplace_back(&MergedCapture::Read, this, i);
    } catch (...) {
        Join();
        throw;
    }
}

MergedCapture::~MergedCapture() {
    Join();
}

bool MergedCapture::FetchRound(size_t index, uint16_t slot, std::vector<MergedFrame> &got) {
    Source &source = sources_[index];
    const int64_t roundUs = HostMicroseconds();
    bool more = false;
    got.clear();
    for (uint8_t port : onlyPort_ != 0 ? std::vector<uint8_t>{onlyPort_} : std::vector<uint8_t>{1, 2}) {
        MergedFrame frame;
        int batch = 0;
        for (; batch < kBatch && FetchFrame(session_, slot, port, frame.received); ++batch) {
            frame.received.logger = source.logger.name;
            frame.source = index;
            frame.synced = true;  // the host's time needs no mark; a clock model tells its own
            frame.stampUs = source.clock ? source.clock->StampMicroseconds(frame.received, frame.synced)
                                         : frame.received.hostMicroseconds;
            got.push_back(frame);
        }
        more = more || batch == kBatch;
    }
    uint32_t lost[3] = {source.lost[0], source.lost[1], source.lost[2]};  // kept once the slot is closed
    bool lostKnown = true;
    for (uint8_t port = 1; port <= 2; ++port) {
        if (onlyPort_ == 0 || port == onlyPort_) lostKnown = lostKnown && session_.LostCount(slot, port, lost[port]);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        source.fetched += got.size();
        for (MergedFrame &frame : got) held_.push({std::move(frame), now, nextOrder_++});
        // A round that left frames behind says nothing about the ones it left.
        if (!more) source.watermarkUs = roundUs;
        source.lostKnown = lostKnown;
        std::copy(lost, lost + 3, source.lost);
    }
    changed_.notify_all();
    return !more;
}

bool MergedCapture::Rejoin(size_t index, uint16_t &slot) {
    Source &source = sources_[index];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source.away = true;
        events_.push_back({index, false, HostMicroseconds(), source.fetched});
    }
    changed_.notify_all();
    if (!reconnect_) return false;
    uint16_t fresh = 0;
    if (!source.wait->Await(session_, slot, fresh, end_)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Join reads the slot to end its waits; once it is stopping, none starts.
        source.logger.slot = fresh;
        if (stopping_) return false;
        source.away = false;
        source.watermarkUs = HostMicroseconds();
        events_.push_back({index, true, source.watermarkUs, source.fetched});
    }
    changed_.notify_all();
    slot = fresh;
    return true;
}

void MergedCapture::Read(size_t index) {
    Source &source = sources_[index];
    uint16_t slot = source.logger.slot;
    std::vector<MergedFrame> got;
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
            }
            const bool all = FetchRound(index, slot, got);
            if (!all || !got.empty()) continue;  // look once more before waiting
            if (Clock::now() >= end_) break;
            const Session::Waited waited = session_.WaitForFrames(slot, onlyPort_, end_);
            if (waited == Session::Waited::Gone) {
                if (!Rejoin(index, slot)) break;
            } else if (waited != Session::Waited::Frames) {
                break;
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source.done = true;
    }
    changed_.notify_all();
}

bool MergedCapture::Due(const Held &held, Clock::time_point now) const {
    if (now - held.since >= kHoldBack) return true;
    for (const Source &source : sources_) {
        if (!source.done && !source.away && source.watermarkUs - kInTransitUs < held.frame.stampUs) return false;
    }
    return true;
}

bool MergedCapture::Take(std::vector<MergedFrame> &out, std::vector<LoggerEvent> &events, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool allDone = std::all_of(sources_.begin(), sources_.end(), [](const Source &s) { return s.done; });
        const size_t before = out.size();
        while (!held_.empty() && (allDone || Due(held_.top(), now))) {
            const Held &top = held_.top();
            if (top.frame.stampUs < lastOutUs_) ++late_;
            lastOutUs_ = std::max(lastOutUs_, top.frame.stampUs);
            out.push_back(top.frame);
            held_.pop();
        }
        const bool told = !events_.empty();
        events.insert(events.end(), events_.begin(), events_.end());
        events_.clear();
        if (out.size() != before || told) return true;
        if (allDone) return false;
        if (now >= until) return true;
        // Woken by a reader's frames or end; the oldest frame is due after its hold-back.
        Clock::time_point wake = until;
        if (!held_.empty()) wake = std::min(wake, held_.top().since + kHoldBack);
        changed_.wait_until(lock, wake);
    }
}

void MergedCapture::Join() {
    std::vector<uint16_t> slots;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && readers_.empty()) return;
        stopping_ = true;
        for (const Source &source : sources_) slots.push_back(source.logger.slot);
    }
    for (size_t i = 0; i < sources_.size(); ++i) {
        session_.EndWaits(slots[i]);
        sources_[i].wait->Cancel();
    }
    for (std::thread &reader : readers_) {
        if (reader.joinable()) reader.join();
    }
    readers_.clear();
    for (const Source &source : sources_) session_.ResumeWaits(source.logger.slot);
}

void MergedCapture::Stop() {
    Join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

bool MergedCapture::Lost(size_t source, uint32_t perPort[3]) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(sources_[source].lost, sources_[source].lost + 3, perPort);
    return sources_[source].lostKnown;
}

std::string MergedCapture::ClockText(size_t source) const {
    const Source &s = sources_[source];
    return s.clock ? s.clock->QualityText() : std::string();
}

bool MergedCapture::Away(size_t source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_[source].away;
}

uint64_t MergedCapture::LateFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return late_;
}

}  // namespace kelpo
