// frame_transfer.cpp - fetching and queueing frames through the library's arguments.
#include "base/frame_transfer.h"

#include <chrono>

namespace kelpo {

int64_t HostMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t MonotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t FetchReceived(const KelpoApi &api, uint16_t slot, uint8_t port, Received &received) {
    Frame frame;
    uint8_t aux = 0, extended = 0, remote = 0;
    uint32_t stampMinute = 0, stampSecond = 0;
    const int32_t result = api.GetCANRxMsg(slot, port, &aux, &extended, &frame.identifier, &remote, &frame.length,
                                           frame.data, &stampMinute, &stampSecond);
    if (result != RC_OK) return result;
    frame.extended = extended != 0;
    frame.remote = remote != 0;
    received.port = port;
    received.aux = aux;
    received.frame = frame;
    received.stampMinute = stampMinute;
    received.stampSecond = stampSecond;
    received.arrivalMonotonicNs = MonotonicNanoseconds();
    received.hostMicroseconds = HostMicroseconds();
    return RC_OK;
}

int32_t QueueTxFrame(const KelpoApi &api, uint16_t slot, uint8_t port, const Frame &frame) {
    return api.SetCANTxMsg(slot, port, frame.extended ? 1 : 0, frame.identifier, frame.remote ? 1 : 0, frame.length,
                           frame.data);
}

}  // namespace kelpo
