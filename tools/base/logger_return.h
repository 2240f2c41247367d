// logger_return.h - a logger that has gone, as the commands say it and wait for it:
// the line that tells it, the gaps a capture had while it was away, and the wait for
// it to be listed again and reopened (kelpo dump, stat and bridge with --reconnect).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/session.h"
#include "host/tool_platform.h"

namespace kelpo {

// "12:03:01.214": the host's local time of day of a moment in microseconds since 1970.
std::string TimeOfDay(int64_t hostMicroseconds);

// "logger 12345678 gone at 12:03:01.214; 12 frames fetched before it", with the
// command's own words for what it did before (here "fetched").
std::string GoneLine(const std::string &loggerName, int64_t goneUs, uint64_t frames, const char *done);

// The time a logger was away while a command waited for it.
struct Gap {
    int64_t fromUs = 0, toUs = 0;  // host's clock, microseconds since 1970
    double Seconds() const { return static_cast<double>(toUs - fromUs) / 1e6; }
};

// "gone from 12:03:01.214 to 12:03:31.500 (30.286 s)".
std::string GapText(const Gap &gap);

// The wait for a gone logger: it scans at most once a second, and at once when the
// system tells of a device plugged in.
class LoggerReturn {
public:
    using Clock = std::chrono::steady_clock;

    // Until the logger of goneSlot is open again in slot (true), or until the deadline,
    // Ctrl-C or Cancel (false).
    bool Await(Session &session, uint16_t goneSlot, uint16_t &slot, Clock::time_point deadline);
    // From any thread: ends the wait running now and every later one.
    void Cancel() { arrivals_.Wake(); }

private:
    DeviceArrivals arrivals_;
};

}  // namespace kelpo
