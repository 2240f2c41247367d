// logger_return.cpp - the words for a gone logger and the wait for its return.
#include "base/logger_return.h"

#include <algorithm>
#include <cstdio>

#include "formats/local_time.h"

namespace kelpo {

namespace {

constexpr auto kScanEvery = std::chrono::milliseconds(1000);

}  // namespace

std::string TimeOfDay(int64_t hostMicroseconds) {
    const std::tm local = LocalTime(static_cast<std::time_t>(hostMicroseconds / 1000000));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(hostMicroseconds % 1000000 / 1000));
    return text;
}

std::string GoneLine(const std::string &loggerName, int64_t goneUs, uint64_t frames, const char *done) {
    return loggerName + " gone at " + TimeOfDay(goneUs) + "; " + std::to_string(frames) +
           (frames == 1 ? " frame " : " frames ") + done + " before it";
}

std::string GapText(const Gap &gap) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", gap.Seconds());
    return "gone from " + TimeOfDay(gap.fromUs) + " to " + TimeOfDay(gap.toUs) + " (" + seconds + ")";
}

bool LoggerReturn::Await(Session &session, uint16_t goneSlot, uint16_t &slot, Clock::time_point deadline) {
    for (;;) {
        if (session.ReopenGone(goneSlot, slot)) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const auto most = std::min<Clock::duration>(kScanEvery, deadline - now);
        if (!arrivals_.Wait(std::chrono::ceil<std::chrono::milliseconds>(most))) return false;
    }
}

}  // namespace kelpo
