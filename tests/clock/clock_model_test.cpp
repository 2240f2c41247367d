// clock_model_test.cpp - the clock model against generated frames: a logger clock with
// a rate error and an offset stamps each frame at its true send time on the host
// clock; the host sees it after a delay that jitters and now and then stalls.
#include "clock/clock_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kDeviceEpoch = 1718000000 * kSecond;  // the logger believes it is June 2024
constexpr int64_t kHostStart = 5000 * kSecond;          // the host's monotonic clock at the start

// One simulated logger and the path to the host.
struct Logger {
    double ratePpm;    // how much faster its clock runs than the host's
    int64_t offsetNs;  // how far its clock is off at the start
    double framesPerSecond;
    int64_t baseDelayNs = 80000;  // the fastest a frame reaches the host
    uint64_t seed = 1;
};

struct Frame {
    uint8_t port;
    int64_t trueNs;    // host clock when the logger stamped it
    int64_t deviceNs;  // the logger's stamp
    int64_t arrivalNs;
};

int64_t DeviceTime(const Logger &l, int64_t hostNs) {
    double elapsed = (double)(hostNs - kHostStart);
    return kDeviceEpoch + l.offsetNs + (int64_t)(elapsed * (1.0 + l.ratePpm * 1e-6));
}

// Frames of both ports, alternating, from fromNs to toNs of host time, in the order the
// host fetches them: by arrival, port 1 before port 2 when both wait.
std::vector<Frame> Generate(const Logger &l, int64_t fromNs, int64_t toNs) {
    std::mt19937_64 random(l.seed);
    std::exponential_distribution<double> jitter(1.0 / 400e3);  // mean 0.4 ms
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Frame> frames;
    int64_t lastArrival[2] = {INT64_MIN, INT64_MIN};
    const double period = 1e9 / l.framesPerSecond;
    int i = 0;
    for (double t = (double)fromNs; t < (double)toNs; t += period, i++) {
        Frame f;
        f.port = (uint8_t)(1 + i % 2);
        f.trueNs = (int64_t)t;
        f.deviceNs = DeviceTime(l, f.trueNs);
        double delay = (double)l.baseDelayNs + jitter(random);
        if (unit(random) < 0.02) delay += 5e6 + 25e6 * unit(random);  // the host was busy
        // Each port's frames reach the host in order: one held up holds up the rest.
        f.arrivalNs = std::max(f.trueNs + (int64_t)delay, lastArrival[f.port - 1]);
        lastArrival[f.port - 1] = f.arrivalNs;
        frames.push_back(f);
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame &a, const Frame &b) { return a.arrivalNs < b.arrivalNs; });
    return frames;
}

struct Stamped {
    std::vector<KelpoClockStamp> stamps;
    KelpoClockQuality quality;
};

Stamped Feed(KelpoClock &clock, const std::vector<Frame> &frames) {
    Stamped run;
    for (const Frame &f : frames) {
        KelpoClockStamp s;
        EXPECT_EQ(KELPOCLOCK_Map(&clock, f.port, f.arrivalNs, f.deviceNs, &s), KELPOCLOCK_OK);
        run.stamps.push_back(s);
    }
    KELPOCLOCK_Quality(&clock, &run.quality);
    return run;
}

// The worst distance of a synced stamp from the true send time, over the frames sent
// from fromNs on.
int64_t WorstError(const std::vector<Frame> &frames, const Stamped &run, int64_t fromNs) {
    int64_t worst = 0;
    size_t unsynced = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if (frames[i].trueNs < fromNs) continue;
        unsynced += (run.stamps[i].flags & KELPOCLOCK_SYNCED) ? 0 : 1;
        worst = std::max(worst, (int64_t)std::llabs(run.stamps[i].hostNs - frames[i].trueNs));
    }
    EXPECT_EQ(unsynced, 0u) << "frames not synced";
    return worst;
}

void ExpectMonotonicPerPort(const std::vector<Frame> &frames, const Stamped &run) {
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    for (size_t i = 0; i < frames.size(); i++) {
        int p = frames[i].port - 1;
        ASSERT_GE(run.stamps[i].hostNs, last[p]) << "frame " << i << " of port " << p + 1 << " went back";
        last[p] = run.stamps[i].hostNs;
    }
}

class ClockModel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KELPOCLOCK_Init(&clock, 1000000), KELPOCLOCK_OK); }
    KelpoClock clock;
};

TEST_F(ClockModel, FollowsLoggersThatRunFastOrSlowAndStartOff) {
    struct Case {
        Logger logger;
        double minutes;
    } cases[] = {
        {{100.0, 3 * kSecond, 1000.0, 80000, 1}, 1.2},
        {{-50.0, -2 * kSecond, 1000.0, 80000, 2}, 1.2},
        {{100.0, 3 * kSecond, 20.0, 80000, 3}, 5.0},  // sparse traffic
        {{-50.0, -2 * kSecond, 20.0, 80000, 4}, 5.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.logger.ratePpm << " ppm, " << c.logger.framesPerSecond << " frames/s");
        KELPOCLOCK_Init(&clock, 1000000);
        std::vector<Frame> frames = Generate(c.logger, kHostStart, kHostStart + (int64_t)(c.minutes * 60 * kSecond));
        Stamped run = Feed(clock, frames);
        EXPECT_LE(WorstError(frames, run, kHostStart + 10 * kSecond), 200000);
        ExpectMonotonicPerPort(frames, run);
        EXPECT_TRUE(run.quality.synced);
        EXPECT_NEAR(run.quality.driftPpm, c.logger.ratePpm, 2.0);
        EXPECT_NEAR((double)run.quality.offsetNs, (double)(frames.back().trueNs - frames.back().deviceNs), 200e3);
        EXPECT_LT(run.quality.residualNs, 300e3);
        EXPECT_GT(run.quality.spanNs, 55e9);
        EXPECT_EQ(run.quality.resets, 0u);
    }
}

TEST_F(ClockModel, UsesArrivalTimeMarkedUntilItHasSeenTwoSeconds) {
    Logger l{100.0, 3 * kSecond, 200.0};
    std::vector<Frame> frames = Generate(l, kHostStart, kHostStart + 6 * kSecond);
    KelpoClockQuality before;
    KELPOCLOCK_Quality(&clock, &before);
    EXPECT_FALSE(before.synced);
    Stamped run = Feed(clock, frames);
    size_t firstSynced = frames.size();
    for (size_t i = 0; i < frames.size(); i++) {
        if (run.stamps[i].flags & KELPOCLOCK_SYNCED) {
            if (firstSynced == frames.size()) firstSynced = i;
        } else {
            ASSERT_EQ(firstSynced, frames.size()) << "frame " << i << " fell out of sync";
            EXPECT_EQ(run.stamps[i].hostNs, frames[i].arrivalNs);
        }
    }
    ASSERT_LT(firstSynced, frames.size());
    double seen = (double)(frames[firstSynced].deviceNs - frames[0].deviceNs);
    EXPECT_GE(seen, 2e9);
    EXPECT_LE(seen, 3.5e9);
}

TEST_F(ClockModel, StaysMonotonicThroughARefitThatLowersTheOffset) {
    // For the first 8 s every frame takes 3 ms more (a slow path), then the fast path
    // appears: the envelope drops and the refits pull the mapping down by 3 ms.
    Logger slow{100.0, 3 * kSecond, 1000.0, 3080000, 5};
    Logger fast{100.0, 3 * kSecond, 1000.0, 80000, 6};
    std::vector<Frame> frames = Generate(slow, kHostStart, kHostStart + 8 * kSecond);
    std::vector<Frame> later = Generate(fast, kHostStart + 8 * kSecond, kHostStart + 80 * kSecond);
    frames.insert(frames.end(), later.begin(), later.end());
    Stamped run = Feed(clock, frames);
    ExpectMonotonicPerPort(frames, run);
    // Once the slow half seconds have left the window the mapping is as good as ever.
    EXPECT_LE(WorstError(frames, run, kHostStart + 70 * kSecond), 200000);
    EXPECT_EQ(run.quality.resets, 0u);
}

TEST_F(ClockModel, StartsOverWhenTheLoggerClockJumps) {
    struct Case {
        const char *what;
        int64_t jumpNs;
    } cases[] = {
        {"set an hour ahead", 3600 * kSecond}, {"set 10 s back", -10 * kSecond}, {"set 2 s back", -2 * kSecond}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KELPOCLOCK_Init(&clock, 1000000);
        Logger l{-50.0, -2 * kSecond, 500.0, 80000, 7};
        std::vector<Frame> frames = Generate(l, kHostStart, kHostStart + 40 * kSecond);
        const int64_t jumpAt = kHostStart + 15 * kSecond;
        for (Frame &f : frames) {
            if (f.trueNs >= jumpAt) f.deviceNs += c.jumpNs;
        }
        Stamped run = Feed(clock, frames);
        ExpectMonotonicPerPort(frames, run);
        EXPECT_EQ(run.quality.resets, 1u);
        // The frames after the jump go unsynced on arrival time for a while, then the
        // model follows the clock as it now reads.
        bool sawUnsynced = false;
        for (size_t i = 0; i < frames.size(); i++) {
            if (frames[i].trueNs >= jumpAt && frames[i].trueNs < jumpAt + 1 * kSecond) {
                sawUnsynced |= !(run.stamps[i].flags & KELPOCLOCK_SYNCED);
            }
        }
        EXPECT_TRUE(sawUnsynced);
        EXPECT_LE(WorstError(frames, run, jumpAt + 15 * kSecond), 200000);
    }
}

// The worst distance of a synced stamp from the true send time, from fromNs on; and
// whether every frame from syncedFromNs on is synced.
struct SyncedRun {
    int64_t worstNs = 0;
    bool allSyncedLater = true;
};
SyncedRun SyncedError(const std::vector<Frame> &frames, const Stamped &run, int64_t fromNs, int64_t syncedFromNs) {
    SyncedRun r;
    for (size_t i = 0; i < frames.size(); i++) {
        bool synced = (run.stamps[i].flags & KELPOCLOCK_SYNCED) != 0;
        if (frames[i].trueNs >= syncedFromNs && !synced) r.allSyncedLater = false;
        if (frames[i].trueNs < fromNs || !synced) continue;
        r.worstNs = std::max(r.worstNs, (int64_t)std::llabs(run.stamps[i].hostNs - frames[i].trueNs));
    }
    return r;
}

TEST_F(ClockModel, StartsOverWhenTheMappingFails) {
    const int64_t at = kHostStart + 15 * kSecond;
    struct Case {
        const char *what;
        int64_t (*device)(int64_t deviceNs, int64_t trueNs, int64_t atNs);  // the logger's stamp from at on
        int64_t worstNs;                                                    // the most a synced stamp may be off
        int64_t notSyncedForNs;  // every frame from at for this long goes unsynced
        int64_t syncedAgainNs;   // and every frame this long after at is synced again (0: never)
    } cases[] = {
        {"clock stopped for 40 s",
         [](int64_t, int64_t trueNs, int64_t atNs) {
             Logger l{100.0, 3 * kSecond, 1000.0};
             int64_t stopped = DeviceTime(l, atNs);
             return trueNs < atNs + 40 * kSecond ? stopped : stopped + (trueNs - atNs - 40 * kSecond);
         },
         20 * kMs, 39 * kSecond, 45 * kSecond},
        {"set 90 ms ahead", [](int64_t d, int64_t, int64_t) { return d + 90 * kMs; }, 1 * kMs, 1 * kSecond,
         5 * kSecond},
        {"set 90 ms back", [](int64_t d, int64_t, int64_t) { return d - 90 * kMs; }, 1 * kMs, 1 * kSecond, 5 * kSecond},
        {"runs 2 % slow", [](int64_t d, int64_t trueNs, int64_t atNs) { return d - (trueNs - atNs) / 50; }, 10 * kMs, 0,
         5 * kSecond},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KELPOCLOCK_Init(&clock, 1000000);
        Logger l{100.0, 3 * kSecond, 1000.0, 80000, 8};
        std::vector<Frame> frames = Generate(l, kHostStart, kHostStart + 70 * kSecond);
        for (Frame &f : frames) {
            if (f.trueNs >= at) f.deviceNs = c.device(f.deviceNs, f.trueNs, at);
        }
        Stamped run = Feed(clock, frames);
        ExpectMonotonicPerPort(frames, run);
        EXPECT_GE(run.quality.resets, 1u);
        SyncedRun r =
            SyncedError(frames, run, kHostStart + 10 * kSecond, c.syncedAgainNs ? at + c.syncedAgainNs : INT64_MAX);
        EXPECT_LE(r.worstNs, c.worstNs) << "a synced stamp this far off";
        EXPECT_TRUE(r.allSyncedLater);
        size_t syncedTooSoon = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            if (frames[i].trueNs >= at + 100 * kMs && frames[i].trueNs < at + c.notSyncedForNs) {
                syncedTooSoon += (run.stamps[i].flags & KELPOCLOCK_SYNCED) ? 1 : 0;
            }
        }
        EXPECT_EQ(syncedTooSoon, 0u) << "frames synced before the model refitted";
    }
}

TEST_F(ClockModel, AHostThatFetchesLateIsNoFailure) {
    struct Case {
        const char *what;
        void (*fetch)(std::vector<Frame> &);  // changes the arrival times
    } cases[] = {
        {"fetches every 37 ms",
         [](std::vector<Frame> &frames) {
             for (Frame &f : frames) f.arrivalNs = (f.arrivalNs / (37 * kMs) + 1) * 37 * kMs;
         }},
        {"stalls 300 ms, then drains a frame every 0.2 ms",
         [](std::vector<Frame> &frames) {
             const int64_t from = kHostStart + 30 * kSecond, to = from + 300 * kMs;
             int64_t next = to;
             for (Frame &f : frames) {
                 if (f.arrivalNs < from) continue;
                 if (f.arrivalNs >= next) break;
                 f.arrivalNs = next;
                 next += 200000;
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KELPOCLOCK_Init(&clock, 1000000);
        Logger l{-50.0, 2 * kSecond, 1000.0, 80000, 9};
        std::vector<Frame> frames = Generate(l, kHostStart, kHostStart + 70 * kSecond);
        c.fetch(frames);
        Stamped run = Feed(clock, frames);
        EXPECT_EQ(run.quality.resets, 0u);
        // The model sees no delivery faster than the fastest fetch: a host that fetches
        // every 37 ms leaves some of that in the stamps.
        EXPECT_LE(WorstError(frames, run, kHostStart + 10 * kSecond), 1500000);
    }
}

TEST_F(ClockModel, DecodesStampWordsAsUtcCalendarTime) {
    auto words = [](uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t sub) {
        return std::pair<uint32_t, uint32_t>{y << 20 | mo << 16 | d << 11 | h << 6 | mi, s << 24 | sub};
    };
    struct Case {
        std::pair<uint32_t, uint32_t> stamp;
        uint32_t hz;
        int64_t expected;
    } cases[] = {
        {words(1970, 1, 1, 0, 0, 0, 0), 1000000, 0},
        {words(2024, 12, 24, 13, 45, 30, 500000), 1000000, 1735047930 * kSecond + 500 * kMs},
        {words(2024, 12, 24, 13, 45, 30, 16384), 32768, 1735047930 * kSecond + 500 * kMs},
        {words(2021, 2, 31, 0, 0, 0, 0), 1000000, 1614729600 * kSecond},                      // 3 March
        {words(2023, 13, 1, 0, 0, 0, 0), 1000000, 1704067200 * kSecond},                      // January 2024
        {words(2024, 1, 1, 0, 0, 0, 1500000), 1000000, 1704067201 * kSecond + 500 * kMs},     // count past a second
        {{words(2024, 1, 1, 0, 0, 0, 0).first, 0xC0000000u}, 1000000, 1704067200 * kSecond},  // bits 30, 31
    };
    for (const Case &c : cases) {
        int64_t ns = -1;
        ASSERT_EQ(KELPOCLOCK_DeviceNs(c.stamp.first, c.stamp.second, c.hz, &ns), KELPOCLOCK_OK);
        EXPECT_EQ(ns, c.expected) << std::hex << c.stamp.first << " " << c.stamp.second;
    }
    int64_t ns = 7;
    EXPECT_EQ(KELPOCLOCK_DeviceNs(words(4095, 1, 1, 0, 0, 0, 0).first, 0, 1000000, &ns), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_DeviceNs(words(0, 1, 1, 0, 0, 0, 0).first, 0, 1000000, &ns), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(ns, 7);
    EXPECT_EQ(KELPOCLOCK_DeviceNs(0, 0, 0, &ns), KELPOCLOCK_BAD_ARGUMENT);
}

TEST_F(ClockModel, UnusableStampsAndBadArguments) {
    KelpoClockStamp s{123, 99};
    // A stamp from year 0 goes on arrival time, marked, and is not fed.
    ASSERT_EQ(KELPOCLOCK_Stamp(&clock, 1, 42 * kSecond, 1u << 16 | 1u << 11, 0, &s), KELPOCLOCK_OK);
    EXPECT_EQ(s.hostNs, 42 * kSecond);
    EXPECT_EQ(s.flags, KELPOCLOCK_BAD_STAMP);
    EXPECT_EQ(clock.started, 0);

    s = KelpoClockStamp{123, 99};
    EXPECT_EQ(KELPOCLOCK_Map(&clock, 0, 0, 0, &s), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Map(&clock, 3, 0, 0, &s), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Stamp(&clock, 3, 0, 0, 0, &s), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Map(&clock, 1, 0, 0, nullptr), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Map(nullptr, 1, 0, 0, &s), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(s.hostNs, 123);
    EXPECT_EQ(KELPOCLOCK_Init(&clock, 0), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Init(nullptr, 1000000), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_Quality(&clock, nullptr), KELPOCLOCK_BAD_ARGUMENT);
    EXPECT_EQ(KELPOCLOCK_StateSize(), sizeof(KelpoClock));

    // Extreme pairs are no crash and no overflow: a device time centuries away from the
    // last restarts the model.
    ASSERT_EQ(KELPOCLOCK_Map(&clock, 1, kHostStart, INT64_MAX - 5, &s), KELPOCLOCK_OK);
    ASSERT_EQ(KELPOCLOCK_Map(&clock, 1, kHostStart + 1, INT64_MIN + 5, &s), KELPOCLOCK_OK);
    EXPECT_GE(s.hostNs, kHostStart);
}

}  // namespace
