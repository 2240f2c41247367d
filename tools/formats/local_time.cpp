// local_time.cpp - std::localtime fills one static record, so calls take turns and
// each hands out its own copy; the tool's code is the only caller of it in the process.
#include "formats/local_time.h"

#include <mutex>

namespace kelpo {

std::tm LocalTime(std::time_t moment) {
    static std::mutex turn;
    std::lock_guard<std::mutex> lock(turn);
    const std::tm *fields = std::localtime(&moment);
    return fields != nullptr ? *fields : std::tm{};
}

}  // namespace kelpo
