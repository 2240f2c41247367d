// logger_clock.cpp - calendar arithmetic (proleptic Gregorian, days counted from
// 1970-01-01) and the running clock of the simulated logger.
#include "sim/logger_clock.h"

#include "clock/civil_days.h"

namespace kelposim {

using civil::DaysFromCivil;
using civil::FloorDiv;

int64_t CalendarSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
    int64_t monthIndex = month - 1;
    int64_t y = year + FloorDiv(monthIndex, 12);
    int64_t m = monthIndex - FloorDiv(monthIndex, 12) * 12 + 1;
    int64_t days = DaysFromCivil(y, m, 1) + day - 1;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

CalendarTime CalendarFromSeconds(int64_t seconds, uint32_t microsecond) {
    int64_t days = FloorDiv(seconds, 86400);
    int64_t secondOfDay = seconds - days * 86400;
    int64_t z = days + 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t dayOfEra = z - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t mp = (5 * dayOfYear + 2) / 153;
    int64_t d = dayOfYear - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yearOfEra + era * 400 + (m <= 2 ? 1 : 0);
    return CalendarTime{y,
                        (uint32_t)m,
                        (uint32_t)d,
                        (uint32_t)(secondOfDay / 3600),
                        (uint32_t)(secondOfDay / 60 % 60),
                        (uint32_t)(secondOfDay % 60),
                        microsecond};
}

uint32_t StampMinute(const CalendarTime &t) {
    return ((uint32_t)t.year & 0xFFF) << 20 | (t.month & 0xF) << 16 | (t.day & 0x1F) << 11 | (t.hour & 0x1F) << 6 |
           (t.minute & 0x3F);
}

uint32_t StampSecond(const CalendarTime &t) {
    return (t.second & 0x3F) << 24 | (t.microsecond & 0xFFFFFF);
}

LoggerClock::LoggerClock(int64_t startSeconds) : baseSeconds_(startSeconds) {}

void LoggerClock::Bind(uint64_t nowNs) {
    if (bound_) return;
    baseNs_ = nowNs;
    bound_ = true;
}

void LoggerClock::Set(int64_t seconds, uint64_t nowNs) {
    baseSeconds_ = seconds;
    baseFractionNs_ = 0;
    baseNs_ = nowNs;
    bound_ = true;
}

void LoggerClock::SetError(int32_t ratePpb, int64_t timeNs, uint64_t nowNs) {
    baseSeconds_ = FloorDiv(timeNs, 1000000000);
    baseFractionNs_ = (uint32_t)(timeNs - baseSeconds_ * 1000000000);
    baseNs_ = nowNs;
    ratePpb_ = ratePpb;
    bound_ = true;
}

CalendarTime LoggerClock::Read(uint64_t nowNs) {
    Bind(nowNs);
    int64_t elapsed = nowNs > baseNs_ ? (int64_t)(nowNs - baseNs_) : 0;
    elapsed += (int64_t)((__int128)elapsed * ratePpb_ / 1000000000);
    int64_t sinceBase = elapsed + baseFractionNs_;  // not negative: rates stay above -100 %
    return CalendarFromSeconds(baseSeconds_ + sinceBase / 1000000000, (uint32_t)(sinceBase % 1000000000 / 1000));
}

}  // namespace kelposim
