// frame_fetch.cpp - fetching received frames.
#include "base/frame_fetch.h"

#include <chrono>

namespace kelpo {

bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received) {
    Received r;
    uint8_t extended = 0, remote = 0;
    int32_t result = session.Api().GetCANRxMsg(slot, port, &r.aux, &extended, &r.frame.identifier, &remote,
                                               &r.frame.length, r.frame.data, &r.stampMinute, &r.stampSecond);
    if (result == RC_RX_EMPTY) return false;
    CheckResult(session.Api(), result, "fetching a received frame of port " + std::to_string(port));
    r.arrivalMonotonicNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    r.hostMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    r.port = port;
    r.frame.extended = extended != 0;
    r.frame.remote = remote != 0;
    received = r;
    return true;
}

}  // namespace kelpo
