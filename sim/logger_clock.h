// logger_clock.h - the simulated logger's real-time clock: set to a calendar time, it
// runs on with the host's monotonic time (faster or slower by a rate error, when given
// one), and reads out as a clock record or as the two time-stamp words of a receive
// record.
#pragma once

#include <cstdint>

namespace kelposim {

struct CalendarTime {
    int64_t year;
    uint32_t month, day, hour, minute, second;
    uint32_t microsecond;
};

// Seconds since 1970-01-01 00:00:00 of a calendar time; fields beyond their range roll
// over as a calendar does (month 13 is January of the next year, day 0 the last day of
// the month before, 31 February three days into March in a common year).
int64_t CalendarSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second);
CalendarTime CalendarFromSeconds(int64_t seconds, uint32_t microsecond);

// Time-stamp words of a receive record: year<<20 | month<<16 | day<<11 | hour<<6 |
// minute, and second<<24 | microsecond (the sub-second count is in microseconds).
uint32_t StampMinute(const CalendarTime &time);
uint32_t StampSecond(const CalendarTime &time);

class LoggerClock {
public:
    // Starts at this calendar time (seconds since 1970), counted from the first time the
    // clock is read or set, so that it needs no clock of its own.
    explicit LoggerClock(int64_t startSeconds);

    void Set(int64_t seconds, uint64_t nowNs);
    // From nowNs on the clock reads timeNs (nanoseconds since 1970) and runs ratePpb
    // parts per billion faster than the host's monotonic clock (negative: slower); a
    // later Set keeps the rate.
    void SetError(int32_t ratePpb, int64_t timeNs, uint64_t nowNs);
    CalendarTime Read(uint64_t nowNs);

private:
    void Bind(uint64_t nowNs);

    int64_t baseSeconds_;
    uint32_t baseFractionNs_ = 0;
    uint64_t baseNs_ = 0;
    int32_t ratePpb_ = 0;
    bool bound_ = false;
};

}  // namespace kelposim
