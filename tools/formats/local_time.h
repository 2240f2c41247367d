// local_time.h - the calendar fields of a moment in the local time zone, safe to call
// from any of the tool's threads.
#pragma once

#include <ctime>

namespace kelpo {

std::tm LocalTime(std::time_t moment);

}  // namespace kelpo
