// session.h - what the commands of one kelpo run share: the loaded library, the
// device list of its scan and the loggers opened so far. Commands joined with "+"
// run in one session, so a logger stays open from one to the next (with the
// simulator build, whose loggers live as long as the process, that is how one command
// sees what another did). Closing waits a moment for queued frames to leave.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/kelpo_library.h"

namespace kelpo {

struct ListedLogger {
    uint16_t productId = 0;
    uint32_t serialNumber = 0;
};

// "logger 12345678" as the messages name it.
std::string LoggerName(const ListedLogger &logger);

// The failure when the scan listed no logger: names the logger nodes this user may not
// open, and how to fix that, when there are such.
ToolFailure NoLoggerFound();

class Session {
public:
    explicit Session(KelpoApi &api) : api_(api) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    KelpoApi &Api() { return api_; }

    // Scans (once per session, or again when rescan is set) and returns the list.
    const std::vector<ListedLogger> &Loggers(bool rescan = false);

    // Opens the logger DEVICE names (list position, serial number in hexadecimal, or
    // empty for the first listed one) or returns the slot it is already open in.
    uint16_t Open(const std::string &device, ListedLogger *opened = nullptr);

    // Notes that frames were queued on the slot, so that closing waits for them.
    void NoteQueued(uint16_t slot);
    // Waits until frames queued on the slot have had the time to leave (as closing it
    // would wait).
    void AwaitQueued(uint16_t slot);
    // The frames of the port the library took and then could not write to the logger
    // since it was opened; false when the library cannot count them.
    bool TxLostCount(uint16_t slot, uint8_t port, uint32_t &lost);

    // Closes every slot this session opened.
    void CloseAll();

    enum class Waited { Frames, Timeout, Interrupted, Ended, Gone };
    // Blocks until a received frame waits on the port (1, 2, or 0 for either), the
    // deadline passes (time_point::max(): no limit), Ctrl-C comes or EndWaits ends it,
    // or the logger has gone and every frame it left was fetched (Gone).
    // Ctrl-C closes the slot to end the wait at once; the slot is then gone for the rest
    // of the run. Threads may wait at once on different slots, one thread a slot.
    Waited WaitForFrames(uint16_t slot, uint8_t port, std::chrono::steady_clock::time_point deadline);

    // For a thread that waits on the slot while another decides when to stop: the wait
    // running on the slot ends now (the slot is closed to end it, as the library wakes
    // a wait only so) and waits starting later return Waited::Ended at once, until
    // ResumeWaits. Any thread may call it while the waiting thread fetches frames: the
    // slot is closed only while that thread is inside the wait.
    void EndWaits(uint16_t slot);
    // Once the waiting thread has stopped: waits work again, and a slot that EndWaits
    // closed is forgotten, so that the next Open opens its logger again.
    void ResumeWaits(uint16_t slot);

    // The received frames of the port dropped for want of room since the logger was
    // opened, over its reopens after it had gone (left as it is once Ctrl-C closed the
    // slot); false when the library cannot count them.
    bool LostCount(uint16_t slot, uint8_t port, uint32_t &lost);

    // Call once, before any other thread starts: lets Ctrl-C end a wait.
    void CatchInterrupt();

    // Whether the slot's logger has gone (false where the library cannot tell).
    bool Gone(uint16_t slot);
    // The name of an open logger that has gone ("logger 12345678"), or empty: a failure
    // (a settings command's timeout) may be because of it.
    std::string GoneLogger();
    // For a logger that has gone: the first call closes its slot (discarding what it
    // still held); each call then scans once and, when the logger is listed again and
    // opens, gives its new slot and returns true. The session closes the new slot at the
    // end as it would have closed the old one. Threads may call it at once for
    // different slots.
    bool ReopenGone(uint16_t goneSlot, uint16_t &slot);

private:
    struct OpenLogger {
        ListedLogger logger;
        uint16_t slot;
        std::chrono::steady_clock::time_point lastQueued;
        bool queued;
        bool closed = false;          // gone, and its slot closed until it opens again
        uint32_t lostBefore[3] = {};  // received frames lost in the slots it had before
    };
    ListedLogger Resolve(const std::string &device);

    KelpoApi &api_;
    bool scanned_ = false;
    std::vector<ListedLogger> loggers_;
    std::mutex openMutex_;  // open_ against ReopenGone on other threads
    std::vector<OpenLogger> open_;
};

struct Frame;

enum class Queued { AtOnce, AfterFull, Interrupted, Gone };

// Queues one frame for the port. While the port's transmit buffer is full it waits for
// room (AfterFull tells it had to), until Ctrl-C (Interrupted) or for 2 s, after which
// it fails; so does any other result but success and an earlier report's failed write
// (the frame is queued; Session::TxLostCount counts what that report carried), except
// that a logger that has gone refuses the frame with Gone.
Queued QueueFrame(Session &session, uint16_t slot, uint8_t port, const Frame &frame);

}  // namespace kelpo
