/*
 * clock_model.h - one logger's clock mapped onto the host's clock.
 *
 * Each received frame carries the logger's own time stamp, far steadier than the
 * moment the host fetched it, but on the logger's clock: off by however far that
 * clock was set wrong, and drifting. A KelpoClock takes, frame by frame, the pair
 * (host arrival time, device stamp) and maps the device stamp onto the host's clock:
 *
 *   - it keeps the lowest (arrival - device) of every half second of device time over
 *     the last 60 seconds: the lower envelope, where the frames that reached the host
 *     fastest lie, since the transport only ever adds delay;
 *   - on every new half second it fits offset and drift to that envelope (the line
 *     below every point that lies closest to them all: the edge of their lower convex
 *     hull over the points' mean device time);
 *   - it maps each device stamp through the fit; a refit is blended in over one
 *     second and the stamps of each port never go backwards;
 *   - until it has seen two seconds of device time it is not synced and hands out
 *     the arrival time, marked so; a device clock that jumps (set while capturing, a
 *     stamp going backwards on one port) or a host clock that does starts it over;
 *   - so does a mapping the frames no longer bear out, beyond a bound of a few
 *     milliseconds that grows with the fit's residual: a stamp mapped later than its
 *     frame arrived (a clock set forward), or frames arriving ever later after their
 *     mapped stamps, over several fetches (a clock that stopped or slowed; a host that
 *     was busy makes frames late too, but less so as it catches up). A stopped clock
 *     then stays not synced: it gives the model no device time to fit.
 *
 * Host times are nanoseconds of one clock the caller chooses; the result is on that
 * clock. Callers feed the monotonic clock, so that the fit never sees the wall clock
 * stepped, and add (wall clock - monotonic clock) to the result to write it down.
 *
 * Plain C: the state is one fixed-size record the caller owns (no heap, no threads,
 * no locks); one KelpoClock per open logger, used by one thread at a time. Built into
 * the kelpo tool and as the shared library kelpo_clock (libkelpo_clock.so.1,
 * kelpo_clock.dll) that the Python package loads.
 */
#ifndef KELPO_CLOCK_MODEL_H
#define KELPO_CLOCK_MODEL_H

#include <stdint.h>

#if defined(_WIN32)
#define KELPOCLOCK_API
#else
#define KELPOCLOCK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KELPOCLOCK_OK 0
#define KELPOCLOCK_BAD_ARGUMENT (-1) /* null record, port not 1 or 2, sub-second rate 0 */

#define KELPOCLOCK_PORTS 2
#define KELPOCLOCK_BUCKETS 120 /* half seconds of device time: a 60 s window */
#define KELPOCLOCK_BUCKET_NS 500000000LL

/* KelpoClockStamp.flags */
#define KELPOCLOCK_SYNCED 1u /* hostNs is the mapped device stamp; else the arrival time */
#define KELPOCLOCK_BAD_STAMP                                  \
    2u /* the device stamp is no time the model can use (year \
          before 1678 or after 2261): arrival time, not fed */

/* One half second of device time: its lowest (arrival - device) and where it lay. */
typedef struct KelpoClockBucket {
    int64_t index;   /* half seconds since the reference; INT64_MIN: empty */
    double deviceNs; /* relative to the reference */
    double offsetNs; /* arrival - device, relative to the reference's */
} KelpoClockBucket;

/* The state of one model. Its fields are the model's own: use the functions. */
typedef struct KelpoClock {
    uint32_t subsecondHz;
    int32_t started;
    int32_t synced;
    uint32_t resets;
    int64_t referenceDeviceNs; /* the first pair since the (re)start */
    int64_t referenceOffsetNs;
    int64_t currentIndex; /* the newest half second seen */
    double newestDeviceNs[KELPOCLOCK_PORTS];
    int32_t portSeen[KELPOCLOCK_PORTS];
    int64_t lastStampNs[KELPOCLOCK_PORTS];
    int32_t portStamped[KELPOCLOCK_PORTS];
    /* The fit: offset = intercept + slope * device; a refit's step blended out from
     * blendStartNs over one second. */
    double intercept, slope;
    double blendStartNs, blendStepNs;
    double residualNs, spanNs;
    int32_t points;
    /* The frames arriving later than the mapping allows since lateSinceNs (arrival
     * time), the first of them lateFirstNs late; lateFetches of them at arrival times
     * apart (the last at lateLastNs) and no less late than the first; 0: none. */
    int64_t lateSinceNs, lateLastNs;
    double lateFirstNs;
    int32_t lateFetches;
    /* Each port's device time when it last moved on, and the frame's arrival then (kept
     * over restarts); standing: the device clock stands still, its pairs are not fed. */
    int64_t movedDeviceNs[KELPOCLOCK_PORTS], movedArrivalNs[KELPOCLOCK_PORTS];
    int32_t moved[KELPOCLOCK_PORTS];
    int32_t standing;
    KelpoClockBucket buckets[KELPOCLOCK_BUCKETS];
} KelpoClock;

typedef struct KelpoClockStamp {
    int64_t hostNs; /* on the caller's host clock */
    uint32_t flags; /* KELPOCLOCK_SYNCED, KELPOCLOCK_BAD_STAMP */
} KelpoClockStamp;

typedef struct KelpoClockQuality {
    int32_t synced;    /* 1 once the model maps stamps */
    int32_t points;    /* half seconds in the last fit */
    int64_t offsetNs;  /* host - device at the newest device stamp */
    double driftPpm;   /* how much faster the logger's clock runs than the host's, in ppm */
    double residualNs; /* mean height of the envelope's points above the fit */
    double spanNs;     /* device time the last fit spans */
    uint32_t resets;   /* starts over after a clock jumped or the mapping failed */
} KelpoClockQuality;

/* sizeof(KelpoClock), for callers that allocate the record without this header. */
KELPOCLOCK_API uint32_t KELPOCLOCK_StateSize(void);

/* Readies a model for one logger whose sub-second count runs at subsecondHz counts a
 * second. Returns KELPOCLOCK_OK, or KELPOCLOCK_BAD_ARGUMENT (clock null, rate 0). */
KELPOCLOCK_API int32_t KELPOCLOCK_Init(KelpoClock *clock, uint32_t subsecondHz);

/* The device time of the two stamp words of a receive record (year << 20 | month << 16
 * | day << 11 | hour << 6 | minute, and second << 24 | sub-second count), read as UTC
 * calendar time in nanoseconds since 1970; fields out of range roll over as a calendar
 * does. Returns KELPOCLOCK_OK, or KELPOCLOCK_BAD_ARGUMENT (deviceNs null, rate 0, a
 * time beyond the nanosecond range: before 1678 or after 2261). */
KELPOCLOCK_API int32_t KELPOCLOCK_DeviceNs(uint32_t stampMinute, uint32_t stampSecond, uint32_t subsecondHz,
                                           int64_t *deviceNs);

/* Feeds one received frame of port 1 or 2 (its host arrival time and its stamp words)
 * and writes its stamp: the device stamp mapped onto the host clock once synced, else
 * the arrival time. Stamps of one port never go backwards. Returns KELPOCLOCK_OK, or
 * KELPOCLOCK_BAD_ARGUMENT with nothing written. */
KELPOCLOCK_API int32_t KELPOCLOCK_Stamp(KelpoClock *clock, uint8_t port, int64_t arrivalNs, uint32_t stampMinute,
                                        uint32_t stampSecond, KelpoClockStamp *stamp);

/* KELPOCLOCK_Stamp with the device time already in nanoseconds (see
 * KELPOCLOCK_DeviceNs); flags never has KELPOCLOCK_BAD_STAMP. */
KELPOCLOCK_API int32_t KELPOCLOCK_Map(KelpoClock *clock, uint8_t port, int64_t arrivalNs, int64_t deviceNs,
                                      KelpoClockStamp *stamp);

/* How good the model is now. Returns KELPOCLOCK_OK or KELPOCLOCK_BAD_ARGUMENT. */
KELPOCLOCK_API int32_t KELPOCLOCK_Quality(const KelpoClock *clock, KelpoClockQuality *quality);

#ifdef __cplusplus
}
#endif

#endif /* KELPO_CLOCK_MODEL_H */
