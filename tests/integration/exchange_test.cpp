// exchange_test.cpp - the request/response exchange: timeout, late answers, stale
// answers, refusals, and a full output queue.
#include "sim_fixture.h"

namespace {

using Exchange = SimTest;
using Clock = std::chrono::steady_clock;

TEST_F(Exchange, TimeoutThenTheLateAnswerIsTakenByTheNextRequest) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetAnswer(device, 3, 2600));
    uint16_t version = 0xAAAA;
    auto start = Clock::now();
    EXPECT_EQ(RC_TIMEOUT, KELPO_GetFwVer(slot, &version));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1999));
    EXPECT_EQ(0xAAAA, version);
    // The firmware answer arrives while the status request waits and is taken for its
    // answer: the library matches answers to requests only by time.
    uint32_t status = 0;
    EXPECT_EQ(RC_OK, KELPO_GetModuleStatus(slot, &status));
    ASSERT_EQ(0, KELPOSIM_SetAnswer(device, 0, 0));
    EXPECT_EQ(RC_OK, KELPO_GetFwVer(slot, &version));
    EXPECT_EQ(version, status);
}

TEST_F(Exchange, SlowAnswerWithinTheTimeoutIsTaken) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetAnswer(device, 3, 1900));
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(RC_OK, KELPO_GetModuleStatus(slot, &status));
    EXPECT_NE(0xFFFFFFFFu, status);
}

TEST_F(Exchange, AnswerStoredBeforeTheRequestIsNotItsAnswer) {
    uint16_t slot = PlugAndOpen();
    uint16_t expected = 0;
    ASSERT_EQ(RC_OK, KELPO_GetFwVer(slot, &expected));
    ASSERT_NE(0xEFBE, expected);
    const uint8_t stale[8] = {0x21, 0, 0, 0, 2, 0, 0xBE, 0xEF};
    ASSERT_EQ(0, KELPOSIM_Inject(device, stale, sizeof stale));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint16_t version = 0;
    EXPECT_EQ(RC_OK, KELPO_GetFwVer(slot, &version));
    EXPECT_EQ(expected, version);
}

TEST_F(Exchange, RefusalPassesTheStatusByteAndWritesNothing) {
    uint16_t slot = PlugAndOpen();
    struct Case {
        uint32_t value;
        int32_t result;
    } cases[] = {{5, 5}, {0x1FF, 0xFF}, {0, RC_OK}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, KELPOSIM_SetAnswer(device, 1, c.value));
        uint16_t w = 0x1111, y = 0x2222;
        uint8_t b[6] = {9, 9, 9, 9, 9, 9};
        uint32_t d1 = 0x3333, d2 = 0x4444;
        float f = -1.0f;
        EXPECT_EQ(c.result, KELPO_GetFwVer(slot, &w));
        EXPECT_EQ(c.result, KELPO_GetRTCTime(slot, &y, b, b + 1, b + 2, b + 3, b + 4));
        EXPECT_EQ(c.result, KELPO_GetRTCBattery(slot, &f));
        EXPECT_EQ(c.result, KELPO_GetModuleStatus(slot, &d1));
        EXPECT_EQ(c.result, KELPO_GetCANBaudSW(slot, 2, b + 5));
        EXPECT_EQ(c.result, KELPO_GetCANOPMode(slot, 1, &w, &y));
        EXPECT_EQ(c.result, KELPO_GetCANStatus(slot, 2, &d1, &d2));
        EXPECT_EQ(c.result, KELPO_GetCANUDefBaudSP(slot, 1, &d1, &d2));
        EXPECT_EQ(c.result, KELPO_GetCANBaudSP(slot, 2, &d1, &d2));
        EXPECT_EQ(c.result, KELPO_GetCANFilter(slot, 1, b, &d1, &d2));
        EXPECT_EQ(c.result, KELPO_SetLED(slot, 1));
        EXPECT_EQ(c.result, KELPO_SetCANFilter(slot, 2, 1, 2, 3));
        EXPECT_EQ(0x1111, w);
        EXPECT_EQ(0x2222, y);
        EXPECT_EQ(Bytes(6, 9), Bytes(b, b + 6));
        EXPECT_EQ(0x3333u, d1);
        EXPECT_EQ(0x4444u, d2);
        EXPECT_EQ(-1.0f, f);
    }
}

TEST_F(Exchange, FullOutputQueueRefusesCommandsAtOnce) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
    ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    ASSERT_FALSE(NextSent().empty());  // its write is in progress and stays so
    for (int i = 0; i < 8; i++) ASSERT_EQ(RC_OK, KELPO_ResetModule(slot)) << i;
    EXPECT_EQ(RC_LINK_BASE + LINK_QUEUE_FULL, KELPO_ResetModule(slot));
    uint16_t version = 0x5A5A;
    EXPECT_EQ(RC_LINK_BASE + LINK_QUEUE_FULL, KELPO_GetFwVer(slot, &version));
    EXPECT_EQ(RC_LINK_BASE + LINK_QUEUE_FULL, KELPO_SetCANOPMode(slot, 1, 1, 1));
    EXPECT_EQ(0x5A5A, version);
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
    for (int i = 0; i < 8; i++) EXPECT_EQ(Bytes({0x3A, 0, 0xE0, 0, 0, 0}), Head(NextSent(), 6)) << i;
    EXPECT_EQ(RC_OK, KELPO_GetFwVer(slot, &version));
}

}  // namespace
