// capture_time.cpp - local calendar fields through the C library's time zone.
#include "formats/capture_time.h"

#include <ctime>

#include "formats/local_time.h"

namespace kelpo {

CalendarTime LocalCalendar(int64_t stampUs) {
    const int64_t ms = FloorToMillisecond(stampUs) / 1000;
    const int64_t seconds = (ms >= 0 ? ms : ms - 999) / 1000;
    const std::tm local = LocalTime(static_cast<std::time_t>(seconds));
    CalendarTime fields;
    fields.year = local.tm_year + 1900;
    fields.month = local.tm_mon + 1;
    fields.day = local.tm_mday;
    fields.weekday = local.tm_wday;
    fields.hour = local.tm_hour;
    fields.minute = local.tm_min;
    fields.second = local.tm_sec;
    fields.millisecond = static_cast<int>(ms - seconds * 1000);
    return fields;
}

bool CalendarMoment(const CalendarTime &fields, int64_t &stampUs) {
    if (fields.year < 1900 || fields.year > 9999 || fields.month < 1 || fields.month > 12 || fields.day < 1 ||
        fields.day > 31 || fields.hour < 0 || fields.hour > 23 || fields.minute < 0 || fields.minute > 59 ||
        fields.second < 0 || fields.second > 60 || fields.millisecond < 0 || fields.millisecond > 999) {
        return false;
    }
    std::tm local{};
    local.tm_year = fields.year - 1900;
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    local.tm_isdst = -1;  // as the zone has it on that day
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1) && !(local.tm_year == 69 && local.tm_mon == 11)) return false;
    stampUs = (static_cast<int64_t>(seconds) * 1000 + fields.millisecond) * 1000;
    return true;
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

namespace {

const int64_t kDays1899 = DaysFromCivil(1899, 12, 30);

}  // namespace

// The civil date of a day counted from 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t days, CalendarTime &t) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    t.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(static_cast<int64_t>(yearOfEra) + era * 400 + (t.month <= 2));
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

CalendarTime UtcCalendar(int64_t stampUs) {
    const int64_t ms = FloorToMillisecond(stampUs) / 1000;
    const int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
    const int64_t msOfDay = ms - days * 86400000;
    CalendarTime t;
    CivilFromDays(days, t);
    t.hour = static_cast<int>(msOfDay / 3600000);
    t.minute = static_cast<int>(msOfDay / 60000 % 60);
    t.second = static_cast<int>(msOfDay / 1000 % 60);
    t.millisecond = static_cast<int>(msOfDay % 1000);
    return t;
}

bool LocalDayMoment(int64_t daysSince1899, int64_t millisecondOfDay, int64_t &stampUs) {
    if (daysSince1899 < 0 || daysSince1899 > 3000000 || millisecondOfDay < 0 || millisecondOfDay >= 86400000)
        return false;
    CalendarTime t;
    CivilFromDays(daysSince1899 + kDays1899, t);
    t.hour = static_cast<int>(millisecondOfDay / 3600000);
    t.minute = static_cast<int>(millisecondOfDay / 60000 % 60);
    t.second = static_cast<int>(millisecondOfDay / 1000 % 60);
    t.millisecond = static_cast<int>(millisecondOfDay % 1000);
    return CalendarMoment(t, stampUs);
}

void LocalDayOf(int64_t stampUs, int64_t &daysSince1899, int64_t &millisecondOfDay) {
    const CalendarTime t = LocalCalendar(stampUs);
    daysSince1899 = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) - kDays1899;
    millisecondOfDay = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.millisecond;
}

}  // namespace kelpo
