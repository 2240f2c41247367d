// replay_timing.cpp - gap arithmetic of replay.
#include "formats/replay_timing.h"

#include <algorithm>

namespace kelpo {

int64_t GapMicroseconds(const LogLine &from, const LogLine &to, int64_t capUs) {
    const int64_t cap = std::min(capUs < 0 ? 0 : capUs, kLongestGapUs);
    // Seconds hold at most 18 digits, so their difference cannot overflow.
    const int64_t seconds = to.seconds - from.seconds;
    const int64_t micros = static_cast<int64_t>(to.microseconds) - static_cast<int64_t>(from.microseconds);
    if (seconds < 0 || (seconds == 0 && micros <= 0)) return 0;
    if (seconds > cap / 1000000 + 1) return cap;
    return std::min(seconds * 1000000 + micros, cap);
}

int64_t GapBetween(int64_t fromUs, int64_t toUs, int64_t capUs) {
    const int64_t cap = std::min(capUs < 0 ? 0 : capUs, kLongestGapUs);
    // The readers keep stamps within 2^62 us of 1970, so the difference cannot overflow.
    if (toUs <= fromUs) return 0;
    return std::min(toUs - fromUs, cap);
}

std::chrono::steady_clock::time_point NextDue(std::chrono::steady_clock::time_point due, int64_t gapUs,
                                              std::chrono::steady_clock::time_point now) {
    const auto latest = now + std::chrono::microseconds(kLongestGapUs);
    if (due >= latest) return latest;
    const auto room = latest - due;
    const auto gap = std::chrono::microseconds(gapUs < 0 ? 0 : gapUs);
    return gap >= room ? latest : due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
}

}  // namespace kelpo
