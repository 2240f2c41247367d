// received_frames.cpp - fetching and formatting received frames.
#include "received_frames.h"

#include <chrono>
#include <cstdio>

#include "result_text.h"

namespace kelpo {

bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received) {
    Received r;
    uint8_t extended = 0, remote = 0;
    int32_t result = session.Api().GetCANRxMsg(slot, port, &r.aux, &extended, &r.frame.identifier, &remote,
                                               &r.frame.length, r.frame.data, &r.stampMinute, &r.stampSecond);
    if (result == RC_RX_EMPTY) return false;
    CheckResult(result, "fetching a received frame of port " + std::to_string(port));
    r.hostMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    r.port = port;
    r.frame.extended = extended != 0;
    r.frame.remote = remote != 0;
    received = r;
    return true;
}

std::string FormatReceived(KelpoApi &api, const Received &received) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t subSecond = 0;
    api.CANTimeToDateTime(received.stampMinute, received.stampSecond, &year, &month, &day, &hour, &minute, &second,
                          &subSecond);
    const Frame &f = received.frame;
    char id[16];
    std::snprintf(id, sizeof id, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.identifier));
    char head[96];
    std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u +%-8u port %u  %-8s  [%u]  ", year, month, day,
                  hour, minute, second, static_cast<unsigned>(subSecond), received.port, id, f.length);
    std::string line = head + FormatDataBytes(f);
    if (received.aux != 0) {
        char aux[16];
        std::snprintf(aux, sizeof aux, "  aux 0x%02X", received.aux);
        line += aux;
    }
    return line;
}

std::string FormatReceivedLog(const Received &received) {
    LogLine entry;
    entry.seconds = received.hostMicroseconds / 1000000;
    entry.microseconds = static_cast<uint32_t>(received.hostMicroseconds % 1000000);
    entry.interface = "can" + std::to_string(received.port);
    entry.frame = received.frame;
    return FormatLogLine(entry);
}

}  // namespace kelpo
