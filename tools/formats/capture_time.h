// capture_time.h - the calendar the capture formats write their start times in: the
// local time zone's fields of a moment to the millisecond, and back, as Vector's and
// PEAK's tools (and python-can) keep them.
#pragma once

#include <cstdint>

namespace kelpo {

struct CalendarTime {
    int year = 1970, month = 1, day = 1;  // month 1..12
    int weekday = 4;                      // 0 Sunday
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The local fields of a moment in microseconds since 1970; the microseconds below the
// millisecond are dropped (towards the past).
CalendarTime LocalCalendar(int64_t stampUs);
// The fields in UTC of a moment (the microseconds below the millisecond dropped).
CalendarTime UtcCalendar(int64_t stampUs);
// The moment, in microseconds since 1970, of local fields; false where the C library
// cannot place them (fields out of range are refused, not rolled over).
bool CalendarMoment(const CalendarTime &fields, int64_t &stampUs);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// The moment of a day counted from 1899-12-30 (as PEAK's and Microsoft's dates count
// them) and a millisecond of that local day; false where it cannot be placed.
bool LocalDayMoment(int64_t daysSince1899, int64_t millisecondOfDay, int64_t &stampUs);
// The same fields the other way: the local day and its millisecond of a moment.
void LocalDayOf(int64_t stampUs, int64_t &daysSince1899, int64_t &millisecondOfDay);

// The stamp floored to a whole millisecond.
inline int64_t FloorToMillisecond(int64_t stampUs) {
    return (stampUs >= 0 ? stampUs : stampUs - 999) / 1000 * 1000;
}

}  // namespace kelpo
