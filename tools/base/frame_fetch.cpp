// frame_fetch.cpp - fetching received frames for the commands.
#include "base/frame_fetch.h"

#include "base/frame_transfer.h"

namespace kelpo {

bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received) {
    const int32_t result = FetchReceived(session.Api(), slot, port, received);
    // A logger that has gone leaves nothing more to fetch; the wait then says it.
    if (result == RC_RX_EMPTY || result == kLoggerGone) return false;
    CheckResult(session.Api(), result, "fetching a received frame of port " + std::to_string(port));
    return true;
}

}  // namespace kelpo
