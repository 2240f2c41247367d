// synced_stamps.cpp - the clock model behind --stamps synced.
#include "base/synced_stamps.h"

#include <cmath>
#include <cstdio>

namespace kelpo {

SyncedClock::SyncedClock(uint32_t subsecondHz) {
    KELPOCLOCK_Init(&clock_, subsecondHz != 0 ? subsecondHz : 1000000);
}

int64_t SyncedClock::StampMicroseconds(const Received &received, bool &synced) {
    KelpoClockStamp stamp{};
    if (KELPOCLOCK_Stamp(&clock_, received.port, received.arrivalMonotonicNs, received.stampMinute,
                         received.stampSecond, &stamp) != KELPOCLOCK_OK) {
        synced = false;
        return received.hostMicroseconds;
    }
    synced = (stamp.flags & KELPOCLOCK_SYNCED) != 0;
    // Both clocks were read at the fetch: their difference carries the stamp from the
    // monotonic clock, which the model follows, onto the wall clock.
    wallMinusMonotonicNs_ = received.hostMicroseconds * 1000 - received.arrivalMonotonicNs;
    const int64_t wallNs = stamp.hostNs + wallMinusMonotonicNs_;
    return wallNs / 1000 - (wallNs % 1000 < 0 ? 1 : 0);
}

KelpoClockQuality SyncedClock::Quality() const {
    KelpoClockQuality quality{};
    KELPOCLOCK_Quality(&clock_, &quality);
    return quality;
}

std::string SyncedClock::QualityText() const {
    const KelpoClockQuality q = Quality();
    char text[160];
    if (!q.synced) {
        std::snprintf(text, sizeof text, "not synced yet (stamps are the host's time at fetch)");
    } else {
        const double aheadNs = -static_cast<double>(q.offsetNs + wallMinusMonotonicNs_);
        std::snprintf(text, sizeof text, "synced: %.6f s %s, %.1f ppm %s, residual %.3f ms over %.1f s",
                      std::fabs(aheadNs) / 1e9, aheadNs >= 0 ? "ahead" : "behind", std::fabs(q.driftPpm),
                      q.driftPpm >= 0 ? "fast" : "slow", q.residualNs / 1e6, q.spanNs / 1e9);
    }
    std::string result = text;
    if (q.resets != 0) result += ", restarted " + std::to_string(q.resets) + " times after the clock jumped";
    return result;
}

}  // namespace kelpo
