// clock_model.cpp - the lower envelope of (arrival - device), its fit, and the mapping
// of device stamps onto the host clock; see clock_model.h.
#include "clock/clock_model.h"

#include "clock/civil_days.h"

#include <cmath>
#include <cstring>

namespace {

using civil::DaysFromCivil;
using civil::FloorDiv;

constexpr int64_t kEmpty = INT64_MIN;
constexpr double kSyncSpanNs = 2e9;        // device time seen before the model maps stamps
constexpr int32_t kSyncPoints = 4;         // half seconds with a frame, at the least
constexpr double kBlendNs = 1e9;           // a refit's step fades out over this much device time
constexpr double kMaxBlendStepNs = 0.5e9;  // a larger step is taken at once (the ports hold still)
constexpr double kBackNs = 1e6;            // one port's device time going back this far: a clock jumped
// How far a frame may arrive from its mapped stamp (before it: not at all; after it:
// not for long) before the mapping counts as failed: this floor plus the fit's residual
// this many times, so that a host that fetches late and unevenly widens it.
constexpr double kMismatchFloorNs = 3e6;
constexpr double kMismatchResiduals = 8.0;
// Late frames mean a stopped or slowed device clock once this many fetches (arrivals
// at least kFetchGapNs apart) have each found them no less late than the first, over
// at least kLateBounds bounds of arrival time.
constexpr int32_t kLateFetches = 6;
constexpr int64_t kFetchGapNs = 1000000;
constexpr double kLateBounds = 4.0;
// One port's device time not moving on over this much arrival time: the device clock
// stands still (a logger stamps its frames far finer than this).
constexpr int64_t kStillNs = 50000000;
constexpr int64_t kNsPerSecond = 1000000000;

// The bucket slot of a half second: the ring reuses a slot every KELPOCLOCK_BUCKETS.
KelpoClockBucket &Slot(KelpoClock *c, int64_t index) {
    return c->buckets[index - FloorDiv(index, KELPOCLOCK_BUCKETS) * KELPOCLOCK_BUCKETS];
}

void ClearBuckets(KelpoClock *c) {
    for (KelpoClockBucket &b : c->buckets) b = KelpoClockBucket{kEmpty, 0.0, 0.0};
}

// Starts the model over from this pair, keeping each port's last stamp so that stamps
// stay monotonic across the restart.
void Restart(KelpoClock *c, int64_t deviceNs, int64_t offsetNs) {
    c->started = 1;
    c->synced = 0;
    c->referenceDeviceNs = deviceNs;
    c->referenceOffsetNs = offsetNs;
    c->currentIndex = 0;
    for (int p = 0; p < KELPOCLOCK_PORTS; p++) c->portSeen[p] = 0;
    c->intercept = c->slope = 0.0;
    c->blendStartNs = c->blendStepNs = 0.0;
    c->residualNs = c->spanNs = 0.0;
    c->points = 0;
    c->lateFetches = 0;
    ClearBuckets(c);
}

// The mapped offset (host - device, relative to the reference's) at device time x.
double MappedOffset(const KelpoClock *c, double x) {
    double offset = c->intercept + c->slope * x;
    if (c->blendStepNs != 0.0) {
        double weight = x <= c->blendStartNs ? 1.0 : 1.0 - (x - c->blendStartNs) / kBlendNs;
        if (weight > 0.0) offset += c->blendStepNs * weight;
    }
    return offset;
}

// Whether a synced model's mapping has failed at this pair (see the header). The fit is
// the reference, without a refit's blend, which only smooths the stamps.
bool MappingFailed(KelpoClock *c, double x, double y, int64_t arrivalNs) {
    double late = y - (c->intercept + c->slope * x);  // arrival - mapped stamp
    double bound = kMismatchFloorNs + kMismatchResiduals * c->residualNs;
    if (late < -bound) return true;
    if (late <= bound) {
        c->lateFetches = 0;
        return false;
    }
    if (c->lateFetches == 0) {
        c->lateSinceNs = c->lateLastNs = arrivalNs;
        c->lateFirstNs = late;
        c->lateFetches = 1;
    } else if (arrivalNs - c->lateLastNs >= kFetchGapNs && late >= c->lateFirstNs) {
        c->lateLastNs = arrivalNs;
        c->lateFetches++;
    }
    return c->lateFetches >= kLateFetches && (double)(arrivalNs - c->lateSinceNs) >= kLateBounds * bound;
}

// Whether this pair comes from a device clock that stands still; the first such pair
// starts the model over, so that no pair from before the standstill outlives it.
bool StandsStill(KelpoClock *c, int p, int64_t arrivalNs, int64_t deviceNs) {
    if (!c->moved[p] || deviceNs > c->movedDeviceNs[p] || deviceNs < c->movedDeviceNs[p] - (int64_t)kBackNs) {
        c->movedDeviceNs[p] = deviceNs;
        c->movedArrivalNs[p] = arrivalNs;
        c->moved[p] = 1;
        c->standing = 0;
        return false;
    }
    if (c->standing) return true;
    if (arrivalNs - c->movedArrivalNs[p] < kStillNs) return false;
    if (c->started) {
        if (c->synced) c->resets++;
        Restart(c, deviceNs, arrivalNs - deviceNs);
    }
    c->standing = 1;
    return true;
}

struct Point {
    double x, y;
};

// (a - o) x (b - o): positive when o, a, b turn counter-clockwise.
double Cross(const Point &o, const Point &a, const Point &b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Fits offset and drift to the finished half seconds of the window; newestX is where
// the model stands now, where a changed fit starts to blend in.
void Refit(KelpoClock *c, double newestX) {
    Point points[KELPOCLOCK_BUCKETS];
    int32_t n = 0;
    double sumX = 0.0;
    for (int64_t i = c->currentIndex - KELPOCLOCK_BUCKETS + 1; i < c->currentIndex; i++) {
        const KelpoClockBucket &b = Slot(c, i);
        if (b.index != i) continue;
        points[n++] = Point{b.deviceNs, b.offsetNs};
        sumX += b.deviceNs;
    }
    // Too little seen (at the start, or after a long silence): the fit stays as it was.
    if (n < kSyncPoints || points[n - 1].x - points[0].x < kSyncSpanNs) return;

    // The lower convex hull (the points are in device-time order), then its edge over
    // the points' mean device time: of all lines below every point, the one whose
    // summed distance to them is least.
    Point hull[KELPOCLOCK_BUCKETS];
    int32_t h = 0;
    for (int32_t i = 0; i < n; i++) {
        while (h >= 2 && Cross(hull[h - 2], hull[h - 1], points[i]) <= 0.0) h--;
        hull[h++] = points[i];
    }
    double meanX = sumX / n;
    int32_t edge = 0;
    while (edge + 2 < h && hull[edge + 1].x < meanX) edge++;
    const Point &a = hull[edge], &b = hull[edge + 1];
    double slope = (b.y - a.y) / (b.x - a.x);
    double intercept = a.y - slope * a.x;

    double step = 0.0;
    if (c->synced) {
        step = MappedOffset(c, newestX) - (intercept + slope * newestX);
        if (std::fabs(step) > kMaxBlendStepNs) step = 0.0;
    }
    double above = 0.0;
    for (int32_t i = 0; i < n; i++) above += points[i].y - (intercept + slope * points[i].x);
    c->intercept = intercept;
    c->slope = slope;
    c->blendStartNs = newestX;
    c->blendStepNs = step;
    c->residualNs = above / n;
    c->spanNs = points[n - 1].x - points[0].x;
    c->points = n;
    c->synced = 1;
}

// Keeps the pair if it is the lowest of its half second. A pair older than the window,
// or than what its slot already holds, is left out.
void Keep(KelpoClock *c, int64_t index, double x, double y) {
    if (index <= c->currentIndex - KELPOCLOCK_BUCKETS) return;
    KelpoClockBucket &b = Slot(c, index);
    if (b.index > index) return;
    if (b.index < index || y < b.offsetNs) b = KelpoClockBucket{index, x, y};
}

void Hold(KelpoClock *c, int port, KelpoClockStamp *stamp) {
    if (c->portStamped[port] && stamp->hostNs < c->lastStampNs[port]) stamp->hostNs = c->lastStampNs[port];
    c->lastStampNs[port] = stamp->hostNs;
    c->portStamped[port] = 1;
}

}  // namespace

extern "C" {

uint32_t KELPOCLOCK_StateSize(void) {
    return (uint32_t)sizeof(KelpoClock);
}

int32_t KELPOCLOCK_Init(KelpoClock *clock, uint32_t subsecondHz) {
    if (clock == nullptr || subsecondHz == 0) return KELPOCLOCK_BAD_ARGUMENT;
    std::memset(clock, 0, sizeof *clock);
    clock->subsecondHz = subsecondHz;
    ClearBuckets(clock);
    return KELPOCLOCK_OK;
}

int32_t KELPOCLOCK_DeviceNs(uint32_t stampMinute, uint32_t stampSecond, uint32_t subsecondHz, int64_t *deviceNs) {
    if (deviceNs == nullptr || subsecondHz == 0) return KELPOCLOCK_BAD_ARGUMENT;
    int64_t month = (int64_t)(stampMinute >> 16 & 0xF) - 1;  // rolls over from 0 and past 12
    int64_t year = (int64_t)(stampMinute >> 20) + FloorDiv(month, 12);
    month = month - FloorDiv(month, 12) * 12 + 1;
    int64_t days = DaysFromCivil(year, month, 1) + (int64_t)(stampMinute >> 11 & 0x1F) - 1;
    int64_t seconds = days * 86400 + (int64_t)(stampMinute >> 6 & 0x1F) * 3600 + (int64_t)(stampMinute & 0x3F) * 60 +
                      (int64_t)(stampSecond >> 24 & 0x3F);
    uint64_t count = stampSecond & 0xFFFFFF;
    int64_t fraction = (int64_t)(count / subsecondHz * kNsPerSecond) +
                       (int64_t)(count % subsecondHz * (uint64_t)kNsPerSecond / subsecondHz);
    int64_t ns;
    if (__builtin_mul_overflow(seconds, kNsPerSecond, &ns) || __builtin_add_overflow(ns, fraction, &ns)) {
        return KELPOCLOCK_BAD_ARGUMENT;
    }
    *deviceNs = ns;
    return KELPOCLOCK_OK;
}

int32_t KELPOCLOCK_Map(KelpoClock *clock, uint8_t port, int64_t arrivalNs, int64_t deviceNs, KelpoClockStamp *stamp) {
    if (clock == nullptr || stamp == nullptr || port < 1 || port > KELPOCLOCK_PORTS || clock->subsecondHz == 0) {
        return KELPOCLOCK_BAD_ARGUMENT;
    }
    KelpoClock *c = clock;
    int p = port - 1;
    int64_t offset, xNs = 0, yNs = 0;
    // A pair too far from the reference to subtract (a clock jumped by centuries) is a
    // jump like any other.
    if (__builtin_sub_overflow(arrivalNs, deviceNs, &offset)) {
        stamp->hostNs = arrivalNs;
        stamp->flags = KELPOCLOCK_BAD_STAMP;
        Hold(c, p, stamp);
        return KELPOCLOCK_OK;
    }
    if (StandsStill(c, p, arrivalNs, deviceNs)) {
        stamp->hostNs = arrivalNs;
        stamp->flags = 0;
        Hold(c, p, stamp);
        return KELPOCLOCK_OK;
    }
    bool jumped = false;
    if (!c->started) {
        Restart(c, deviceNs, offset);
        xNs = yNs = 0;
    } else if (__builtin_sub_overflow(deviceNs, c->referenceDeviceNs, &xNs) ||
               __builtin_sub_overflow(offset, c->referenceOffsetNs, &yNs)) {
        jumped = true;
    }
    double x = (double)xNs, y = (double)yNs;
    if (jumped || (c->portSeen[p] && x < c->newestDeviceNs[p] - kBackNs) ||
        (c->synced && MappingFailed(c, x, y, arrivalNs))) {
        Restart(c, deviceNs, offset);
        c->resets++;
        xNs = 0;
        x = y = 0.0;
    }
    if (!c->portSeen[p] || x > c->newestDeviceNs[p]) c->newestDeviceNs[p] = x;
    c->portSeen[p] = 1;

    int64_t index = FloorDiv(xNs, KELPOCLOCK_BUCKET_NS);
    if (index > c->currentIndex) {
        c->currentIndex = index;
        Refit(c, x);
    }
    Keep(c, index, x, y);

    int64_t mapped;
    if (c->synced && !__builtin_add_overflow(deviceNs, c->referenceOffsetNs, &mapped) &&
        !__builtin_add_overflow(mapped, std::llround(MappedOffset(c, x)), &mapped)) {
        stamp->hostNs = mapped;
        stamp->flags = KELPOCLOCK_SYNCED;
    } else {
        stamp->hostNs = arrivalNs;
        stamp->flags = 0;
    }
    Hold(c, p, stamp);
    return KELPOCLOCK_OK;
}

int32_t KELPOCLOCK_Stamp(KelpoClock *clock, uint8_t port, int64_t arrivalNs, uint32_t stampMinute, uint32_t stampSecond,
                         KelpoClockStamp *stamp) {
    if (clock == nullptr || stamp == nullptr || port < 1 || port > KELPOCLOCK_PORTS) return KELPOCLOCK_BAD_ARGUMENT;
    int64_t deviceNs;
    if (KELPOCLOCK_DeviceNs(stampMinute, stampSecond, clock->subsecondHz, &deviceNs) != KELPOCLOCK_OK) {
        if (clock->subsecondHz == 0) return KELPOCLOCK_BAD_ARGUMENT;
        stamp->hostNs = arrivalNs;
        stamp->flags = KELPOCLOCK_BAD_STAMP;
        Hold(clock, port - 1, stamp);
        return KELPOCLOCK_OK;
    }
    return KELPOCLOCK_Map(clock, port, arrivalNs, deviceNs, stamp);
}

int32_t KELPOCLOCK_Quality(const KelpoClock *clock, KelpoClockQuality *quality) {
    if (clock == nullptr || quality == nullptr) return KELPOCLOCK_BAD_ARGUMENT;
    const KelpoClock *c = clock;
    KelpoClockQuality q{};
    q.synced = c->synced;
    q.points = c->points;
    q.resets = c->resets;
    q.residualNs = c->residualNs;
    q.spanNs = c->spanNs;
    double newest = c->portSeen[0] ? c->newestDeviceNs[0] : 0.0;
    if (c->portSeen[1] && (!c->portSeen[0] || c->newestDeviceNs[1] > newest)) newest = c->newestDeviceNs[1];
    q.offsetNs = c->referenceOffsetNs + (c->synced ? std::llround(MappedOffset(c, newest)) : 0);
    // host = device (1 + slope) + ...: the logger runs fast by -slope / (1 + slope).
    q.driftPpm = c->synced ? -c->slope / (1.0 + c->slope) * 1e6 : 0.0;
    *quality = q;
    return KELPOCLOCK_OK;
}

}  // extern "C"
