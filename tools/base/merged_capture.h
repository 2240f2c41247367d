// merged_capture.h - the frames of several loggers on one time line, for kelpo dump
// -d A -d B: a reader thread per logger waits for its frames, fetches them and stamps
// them on the host's clock (the host's time at fetch, or synced stamps through a clock
// model per logger); a merge hands them out in the order of their stamps.
//
// A frame is handed out once every reader still running has looked for frames after
// its stamp (with a margin for frames still on their way from a logger), or when it
// has waited kHoldBack: a logger that sends nothing never holds the others back for
// longer. A frame that comes later than that with an earlier stamp is still handed
// out, never dropped, and counted (LateFrames).
//
// A logger that goes away stops holding the others back; its reader tells it as an
// event and ends, or (reconnect) waits for the logger to come back and goes on, telling
// that too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/logger_return.h"
#include "base/session.h"
#include "base/synced_stamps.h"
#include "formats/received_frames.h"

namespace kelpo {

struct MergedFrame {
    Received received;    // received.logger names the logger
    int64_t stampUs = 0;  // microseconds since 1970 on the host's wall clock
    bool synced = false;  // a synced stamp (else the host's time at fetch)
    size_t source = 0;    // which logger, in the order given
};

// A logger gone (back false) or back again.
struct LoggerEvent {
    size_t source = 0;
    bool back = false;
    int64_t atUs = 0;     // host's clock when the reader saw it
    uint64_t frames = 0;  // the logger's frames fetched so far
};

class MergedCapture {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kHoldBack = std::chrono::milliseconds(250);

    struct Logger {
        uint16_t slot;
        std::string name;  // its serial number, eight hexadecimal digits
    };

    // Starts a reader for each logger (open in the session's slots): frames of onlyPort
    // (0: both), stamped as stamps says (host or synced), until end, Ctrl-C or Stop;
    // with reconnect a reader whose logger has gone waits for it to come back.
    MergedCapture(Session &session, const std::vector<Logger> &loggers, uint8_t onlyPort, const StampChoice &stamps,
                  Clock::time_point end, bool reconnect);
    // Stops and joins the readers (a reader's failure is then dropped: call Stop).
    ~MergedCapture();
    MergedCapture(const MergedCapture &) = delete;
    MergedCapture &operator=(const MergedCapture &) = delete;

    // Waits until frames are due, a logger event came or until `until`, and appends the
    // due frames in stamp order and the events. Returns false once every reader has
    // ended and every frame and event was handed out.
    bool Take(std::vector<MergedFrame> &out, std::vector<LoggerEvent> &events, Clock::time_point until);

    // Ends the readers and joins them; the session's waits on their slots work again
    // afterwards. Throws the first reader's failure, if one failed.
    void Stop();

    // The received frames of the logger's port lost for want of room, as its reader
    // last read them; false when the library cannot count them.
    bool Lost(size_t source, uint32_t perPort[3]) const;
    // After Stop: the clock model's fit of the logger (--stamps synced).
    std::string ClockText(size_t source) const;
    // Whether the logger was away (gone, not back) when its reader ended.
    bool Away(size_t source) const;
    // Frames handed out after a frame with a later stamp.
    uint64_t LateFrames() const;

private:
    struct Source {
        Logger logger;
        std::unique_ptr<SyncedClock> clock;
        int64_t watermarkUs = INT64_MIN;  // every frame that reached the library before it was fetched
        bool done = false;
        bool away = false;  // gone, waiting to come back
        uint64_t fetched = 0;
        bool lostKnown = true;
        uint32_t lost[3] = {};
        std::unique_ptr<LoggerReturn> wait;
    };
    struct Held {
        MergedFrame frame;
        Clock::time_point since;
        uint64_t order;
        bool operator>(const Held &other) const {
            return frame.stampUs != other.frame.stampUs ? frame.stampUs > other.frame.stampUs : order > other.order;
        }
    };

    void Read(size_t index);
    // One round of fetching the source's frames into the merge; false when it left
    // frames behind (a full batch).
    bool FetchRound(size_t index, uint16_t slot, std::vector<MergedFrame> &got);
    // The source's logger has gone: tells it and, with reconnect, waits for it to come
    // back into slot. False when the reader ends.
    bool Rejoin(size_t index, uint16_t &slot);
    bool Due(const Held &held, Clock::time_point now) const;  // with mutex_ held
    void Join();

    Session &session_;
    const uint8_t onlyPort_;
    const StampChoice stamps_;
    const Clock::time_point end_;
    const bool reconnect_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Source> sources_;  // guarded by mutex_ but for clock, which only its reader uses
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;  // guarded by mutex_
    uint64_t nextOrder_ = 0;
    int64_t lastOutUs_ = INT64_MIN;
    uint64_t late_ = 0;
    std::vector<LoggerEvent> events_;  // guarded by mutex_
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> readers_;
};

}  // namespace kelpo
