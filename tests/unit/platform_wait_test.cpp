// platform_wait_test.cpp - the waits of the OS services the link threads block in: timed
// waits on events and sleeps to a deadline of the counter.
#include <gtest/gtest.h>

#include <thread>

#include "link/hid_platform.h"

namespace {

struct Events {
    PlatformEvent a{}, b{};
    PlatformEvent *list[2] = {&a, &b};
    Events() {
        EXPECT_EQ(0, PlatformEventCreate(&a));
        EXPECT_EQ(0, PlatformEventCreate(&b));
    }
    ~Events() {
        PlatformEventClose(&a);
        PlatformEventClose(&b);
    }
};

TEST(PlatformWaits, TimedWaitReportsTheSignalOrTheTimeout) {
    Events e;
    EXPECT_EQ(PLATFORM_WAIT_TIMEOUT, PlatformWaitEventsTimeout(e.list, 2, 0));  // only looks
    int64_t before = PlatformCounter();
    EXPECT_EQ(PLATFORM_WAIT_TIMEOUT, PlatformWaitEventsTimeout(e.list, 2, 20));
    EXPECT_GE(PlatformCounter() - before, PlatformCounterFrequency() * 20 / 1000);  // never early
    // A signal given before the wait is kept for it, and consumed by it.
    PlatformEventSet(&e.b);
    EXPECT_EQ(1, PlatformWaitEventsTimeout(e.list, 2, 0));
    EXPECT_EQ(PLATFORM_WAIT_TIMEOUT, PlatformWaitEventsTimeout(e.list, 2, 0));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PlatformEventSet(&e.a);
    });
    EXPECT_EQ(0, PlatformWaitEventsTimeout(e.list, 2, PLATFORM_WAIT_FOREVER));
    setter.join();
    PlatformEvent none{};
    PlatformEventSet(&none);  // an event never made: nothing happens
}

TEST(PlatformWaits, SleepUntilTheDeadlineNeverEndsEarly) {
    PlatformTimer timer{};
    EXPECT_EQ(0, PlatformTimerCreate(&timer));
    int64_t step = PlatformCounterFrequency() / 1000;
    for (int i = 0; i < 20; i++) {
        int64_t deadline = PlatformCounter() + step * (i % 3) + step / 7 * i;
        PlatformSleepUntil(&timer, deadline);
        EXPECT_GE(PlatformCounter(), deadline) << i;
    }
    PlatformSleepUntil(&timer, PlatformCounter() - step);  // past: returns at once
    PlatformTimerClose(&timer);
    EXPECT_EQ(0u, timer.handle);
    PlatformTimerClose(&timer);
}

}  // namespace
