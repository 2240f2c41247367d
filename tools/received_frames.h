// received_frames.h - fetching received frames from a slot and showing them, shared by
// dump and demo: the human view with the logger's time stamp, and candump's log line
// stamped with the host's clock.
#pragma once

#include <cstdint>
#include <string>

#include "frame_text.h"
#include "session.h"

namespace kelpo {

struct Received {
    uint8_t port = 0;
    uint8_t aux = 0;
    Frame frame;
    uint32_t stampMinute = 0, stampSecond = 0;
    int64_t hostMicroseconds = 0;  // host's clock when fetched, since 1970
};

// Takes the oldest frame waiting on the port; false when none waits. Fails on any
// other result.
bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received);

// "2024-12-24 13:45:30 +500      port 1  123       [4]  DE AD BE EF".
std::string FormatReceived(KelpoApi &api, const Received &received);

// "(1735000000.123456) can1 123#DEADBEEF".
std::string FormatReceivedLog(const Received &received);

}  // namespace kelpo
