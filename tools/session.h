// session.h - what the commands of one kelpo run share: the loaded library, the
// device list of its scan and the loggers opened so far. Commands joined with "+"
// run in one session, so a logger stays open from one to the next (with the
// simulator build, whose loggers live as long as the process, that is how one command
// sees what another did). Closing waits a moment for queued frames to leave.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kelpo_library.h"

namespace kelpo {

struct ListedLogger {
    uint16_t productId = 0;
    uint32_t serialNumber = 0;
};

// "logger 12345678" as the messages name it.
std::string LoggerName(const ListedLogger &logger);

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

    // Closes every slot this session opened.
    void CloseAll();

private:
    struct OpenLogger {
        ListedLogger logger;
        uint16_t slot;
        std::chrono::steady_clock::time_point lastQueued;
        bool queued;
    };
    ListedLogger Resolve(const std::string &device);

    KelpoApi &api_;
    bool scanned_ = false;
    std::vector<ListedLogger> loggers_;
    std::vector<OpenLogger> open_;
};

// Sleeps for the duration unless Ctrl-C comes first; false when it did.
bool PauseUnlessInterrupted(std::chrono::steady_clock::duration pause);

struct Frame;

enum class Queued { AtOnce, AfterFull, Interrupted };

// Queues one frame for the port. While the port's transmit buffer is full it retries
// every millisecond (AfterFull tells it had to), until Ctrl-C (Interrupted) or for
// 2 s, after which it fails; so does any other result but success.
Queued QueueFrame(Session &session, uint16_t slot, uint8_t port, const Frame &frame);

}  // namespace kelpo
