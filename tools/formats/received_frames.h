// received_frames.h - a frame the logger received, and its text, shared by dump, demo
// and stat: the time stamps (the host's clock at fetch, or the logger's own converted
// to seconds since 1970), the human view and candump's log line.
#pragma once

#include <cstdint>
#include <string>

#include "formats/frame_text.h"

namespace kelpo {

struct Received {
    uint8_t port = 0;
    uint8_t aux = 0;
    Frame frame;
    uint32_t stampMinute = 0, stampSecond = 0;  // the logger's time stamp words
    int64_t hostMicroseconds = 0;               // host's clock when fetched, since 1970
    int64_t arrivalMonotonicNs = 0;             // the monotonic clock at the same moment
    // With several loggers in one capture, the serial number (eight hexadecimal digits)
    // that names the logger's interfaces (0000000A-can1) and shows in the human view;
    // else empty.
    std::string logger;
};

// The interface of the frame's port in logs and captures: can1, can2, or with several
// loggers 0000000A-can1.
std::string InterfaceName(const std::string &logger, uint8_t port);

// Which clock stamps the logs, and the unit of the logger's sub-second count.
struct StampChoice {
    bool device = false;             // false: the host's clock at fetch
    bool synced = false;             // the logger's stamp mapped onto the host's clock
    uint32_t subsecondHz = 1000000;  // counts of the logger's sub-second field a second
};

// The logger's date and time fields, read from its two stamp words.
struct DeviceTime {
    unsigned year, month, day, hour, minute, second;
    uint32_t subSecond;
};

// Seconds since 1970 of the logger's clock (read as the host's local time, which is
// what kelpo set clock now sets), in microseconds. Fields out of range roll over as
// the C library's mktime rolls them.
int64_t DeviceMicroseconds(const DeviceTime &time, uint32_t subsecondHz);

// The sub-second count as the human view shows it: ".097747" for a unit that is a
// power of ten (here microseconds), else the raw count at the width of its largest
// value ("+01234" for 32768 Hz).
std::string FormatSubSecond(uint32_t subSecond, uint32_t subsecondHz);

// candump's time-stamp modes of the human view.
enum class TimeMode { Logger, Absolute, Delta, Zero, AbsoluteDate };

struct ViewChoice {
    TimeMode time = TimeMode::Logger;  // Logger: the logger's decoded date and time
    bool aux = false;                  // always show the aux byte (else only when not 0)
    bool ascii = false;                // the data bytes as ASCII too
    bool color = false;                // one colour a port
};

// "2024-12-24 13:45:30.000500  port 1  123       [4]  DE AD BE EF" (with several
// loggers "... 0000000A port 1  ..."; Logger, with the
// frame's decoded stamp as loggerTime), or a candump stamp in parentheses (the others;
// stampUs the chosen stamp in microseconds since 1970, referenceUs the first frame's
// stamp for Zero and the previous one's for Delta).
std::string FormatReceived(const Received &received, const DeviceTime &loggerTime, const ViewChoice &view,
                           const StampChoice &stamps, int64_t stampUs, int64_t referenceUs);

// "(1735000000.123456) can1 123#DEADBEEF" with the given stamp (the interface as
// InterfaceName names it).
std::string FormatReceivedLog(const Received &received, int64_t stampUs);

}  // namespace kelpo
