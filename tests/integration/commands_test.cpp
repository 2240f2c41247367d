// commands_test.cpp - the module and CAN port commands: their request bytes, the
// clock clamping, and how answers are decoded.
#include <functional>

#include "sim_fixture.h"

namespace {

class Commands : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        slot = PlugAndOpen();
    }

    // Runs call while the logger stays silent and answers it with answer once the
    // request has arrived.
    int32_t AnsweredWith(const Bytes &answer, const std::function<int32_t()> &call) {
        EXPECT_EQ(0, KELPOSIM_SetAnswer(device, 2, 0));
        std::thread logger([&] {
            if (!NextSent().empty()) KELPOSIM_Inject(device, answer.data(), (uint32_t)answer.size());
        });
        int32_t result = call();
        logger.join();
        return result;
    }

    uint16_t slot = 0;
};

struct RequestCase {
    const char *name;
    std::function<int32_t(uint16_t)> call;
    Bytes packet;
};

TEST_F(Commands, RequestBytes) {
    uint16_t w;
    uint8_t b[6];
    uint32_t d1, d2;
    float f;
    const RequestCase cases[] = {
        {"GetFwVer", [&](uint16_t s) { return KELPO_GetFwVer(s, &w); }, {0x24, 0, 0x00, 0, 0, 0}},
        {"GetRTCTime",
         [&](uint16_t s) { return KELPO_GetRTCTime(s, &w, b, b + 1, b + 2, b + 3, b + 4); },
         {0x24, 0, 0x01, 0, 0, 0}},
        {"GetRTCBattery", [&](uint16_t s) { return KELPO_GetRTCBattery(s, &f); }, {0x24, 0, 0x02, 0, 0, 0}},
        {"GetModuleStatus", [&](uint16_t s) { return KELPO_GetModuleStatus(s, &d1); }, {0x24, 0, 0x03, 0, 0, 0}},
        {"SetLED", [](uint16_t s) { return KELPO_SetLED(s, 0xA5); }, {0x23, 0, 0x00, 0, 1, 0, 0xA5}},
        {"SetRTCTime",
         [](uint16_t s) { return KELPO_SetRTCTime(s, 1980, 1, 1, 0, 0, 0); },
         {0x23, 0, 0x01, 0, 7, 0, 0xBC, 0x07, 1, 1, 0, 0, 0}},
        {"SetSN",
         [](uint16_t s) { return KELPO_SetSN(s, 0x12345678); },
         {0x23, 0, 0x02, 0, 4, 0, 0x78, 0x56, 0x34, 0x12}},
        {"SetQCLedFlag", [](uint16_t s) { return KELPO_SetQCLedFlag(s, 1); }, {0x23, 0, 0x03, 0, 1, 0, 1}},
        {"ResetModule", [](uint16_t s) { return KELPO_ResetModule(s); }, {0x3A, 0, 0xE0, 0, 0, 0}},
        {"GetCANBaudSW 1", [&](uint16_t s) { return KELPO_GetCANBaudSW(s, 1, b); }, {0x24, 0, 0x10, 0, 0, 0}},
        {"GetCANBaudSW 2", [&](uint16_t s) { return KELPO_GetCANBaudSW(s, 2, b); }, {0x24, 0, 0x11, 0, 0, 0}},
        {"GetCANOPMode 1", [&](uint16_t s) { return KELPO_GetCANOPMode(s, 1, &w, &w); }, {0x24, 0, 0x12, 0, 0, 0}},
        {"GetCANStatus 2", [&](uint16_t s) { return KELPO_GetCANStatus(s, 2, &d1, &d2); }, {0x24, 0, 0x15, 0, 0, 0}},
        {"GetCANUDefBaudSP 1",
         [&](uint16_t s) { return KELPO_GetCANUDefBaudSP(s, 1, &d1, &d2); },
         {0x24, 0, 0x16, 0, 0, 0}},
        {"GetCANBaudSP 2", [&](uint16_t s) { return KELPO_GetCANBaudSP(s, 2, &d1, &d2); }, {0x24, 0, 0x19, 0, 0, 0}},
        {"GetCANFilter 2", [&](uint16_t s) { return KELPO_GetCANFilter(s, 2, b, &d1, &d2); }, {0x24, 0, 0x1B, 0, 0, 0}},
        {"SetCANOPMode 1",
         [](uint16_t s) { return KELPO_SetCANOPMode(s, 1, 0x1234, 0xABCD); },
         {0x23, 0, 0x10, 0, 4, 0, 0x34, 0x12, 0xCD, 0xAB}},
        {"SetCANOPMode 2",
         [](uint16_t s) { return KELPO_SetCANOPMode(s, 2, 1, 2); },
         {0x23, 0, 0x11, 0, 4, 0, 1, 0, 2, 0}},
        {"SetCANBaudSP 2",
         [](uint16_t s) { return KELPO_SetCANBaudSP(s, 2, 0x11223344, 0x55667788); },
         {0x23, 0, 0x13, 0, 8, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {"SetCANFilter 1",
         [](uint16_t s) { return KELPO_SetCANFilter(s, 1, 0xF0, 0xA1B2C3D4, 0); },
         {0x23, 0, 0x14, 0, 9, 0, 0xF0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0}},
        {"SetCANFilter 2",
         [](uint16_t s) { return KELPO_SetCANFilter(s, 2, 1, 0x102, 3); },
         {0x23, 0, 0x15, 0, 9, 0, 0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
    };
    for (const RequestCase &c : cases) {
        DrainSent();
        EXPECT_EQ(RC_OK, c.call(slot)) << c.name;
        Bytes sent = NextSent();
        ASSERT_EQ(1024u, sent.size()) << c.name;
        EXPECT_EQ(c.packet, Head(sent, c.packet.size())) << c.name;
        EXPECT_EQ(Bytes(1024 - c.packet.size(), 0), Bytes(sent.begin() + (long)c.packet.size(), sent.end())) << c.name;
    }
}

TEST_F(Commands, ClockFieldsAreClampedOneByOne) {
    struct Case {
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        Bytes sent;
    } cases[] = {
        {1979, 5, 6, 7, 8, 9, {0xBC, 0x07, 5, 6, 7, 8, 9}},
        {2044, 5, 6, 7, 8, 9, {0xBC, 0x07, 5, 6, 7, 8, 9}},
        {65535, 5, 6, 7, 8, 9, {0xBC, 0x07, 5, 6, 7, 8, 9}},
        {2043, 12, 31, 23, 59, 59, {0xFB, 0x07, 12, 31, 23, 59, 59}},
        {1980, 0, 0, 24, 60, 60, {0xBC, 0x07, 1, 1, 0, 0, 0}},
        {2000, 13, 32, 255, 255, 255, {0xD0, 0x07, 1, 1, 0, 0, 0}},
        {2024, 2, 31, 0, 0, 0, {0xE8, 0x07, 2, 31, 0, 0, 0}},  // the day is not checked against the month
    };
    for (const Case &c : cases) {
        DrainSent();
        EXPECT_EQ(RC_OK, KELPO_SetRTCTime(slot, c.year, c.month, c.day, c.hour, c.minute, c.second));
        Bytes sent = NextSent();
        EXPECT_EQ(c.sent, Bytes(sent.begin() + 6, sent.begin() + 13)) << c.year << " " << int(c.month);
    }
}

TEST_F(Commands, SettingsReadBackAsTheLoggerKeepsThem) {
    ASSERT_EQ(RC_OK, KELPO_SetCANOPMode(slot, 1, 0x0102, 0x0304));
    ASSERT_EQ(RC_OK, KELPO_SetCANOPMode(slot, 2, 0x0506, 0x0708));
    ASSERT_EQ(RC_OK, KELPO_SetCANBaudSP(slot, 2, 0xDEADBEEF, 0x01020304));
    ASSERT_EQ(RC_OK, KELPO_SetCANFilter(slot, 1, 7, 0x7FF, 0x123));
    ASSERT_EQ(RC_OK, KELPO_SetRTCTime(slot, 2031, 7, 14, 9, 30, 0));
    uint16_t m1, m2, year;
    ASSERT_EQ(RC_OK, KELPO_GetCANOPMode(slot, 1, &m1, &m2));
    EXPECT_EQ(0x0102, m1);
    EXPECT_EQ(0x0304, m2);
    ASSERT_EQ(RC_OK, KELPO_GetCANOPMode(slot, 2, &m1, &m2));
    EXPECT_EQ(0x0506, m1);
    EXPECT_EQ(0x0708, m2);
    uint32_t w1, w2;
    ASSERT_EQ(RC_OK, KELPO_GetCANBaudSP(slot, 2, &w1, &w2));
    EXPECT_EQ(0xDEADBEEFu, w1);
    EXPECT_EQ(0x01020304u, w2);
    uint8_t filter, month, day, hour, minute, second;
    ASSERT_EQ(RC_OK, KELPO_GetCANFilter(slot, 1, &filter, &w1, &w2));
    EXPECT_EQ(7, filter);
    EXPECT_EQ(0x7FFu, w1);
    EXPECT_EQ(0x123u, w2);
    ASSERT_EQ(RC_OK, KELPO_GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second));
    EXPECT_EQ(2031, year);
    EXPECT_EQ(7, month);
    EXPECT_EQ(14, day);
    EXPECT_EQ(9, hour);
    EXPECT_EQ(30, minute);
    EXPECT_LE(second, 2);  // the clock runs on from the time set
}

TEST_F(Commands, AnswersAreDecodedAsTheyCome) {
    uint16_t year = 0;
    uint8_t month, day, hour, minute, second;
    ASSERT_EQ(RC_OK, AnsweredWith({0x21, 0, 0x01, 0, 7, 0, 0xBB, 0x07, 13, 32, 25, 61, 62}, [&] {
                  return KELPO_GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second);
              }));
    EXPECT_EQ(1979, year);  // passed through, not clamped
    EXPECT_EQ(Bytes({13, 32, 25, 61, 62}), Bytes({month, day, hour, minute, second}));

    struct Battery {
        uint16_t count;
        float value;
    } batteries[] = {{300, 3.0f}, {0, 0.0f}, {65535, (float)(65535 * 0.01)}, {1, (float)0.01}};
    for (const Battery &c : batteries) {
        float value = -1;
        ASSERT_EQ(RC_OK, AnsweredWith({0x21, 0, 0x02, 0, 2, 0, (uint8_t)c.count, (uint8_t)(c.count >> 8)},
                                      [&] { return KELPO_GetRTCBattery(slot, &value); }));
        EXPECT_EQ(c.value, value) << c.count;
    }

    uint8_t filter = 0;
    uint32_t w1 = 0, w2 = 0;
    ASSERT_EQ(RC_OK, AnsweredWith({0x21, 0, 0x1B, 0, 9, 0, 0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
                                  [&] { return KELPO_GetCANFilter(slot, 2, &filter, &w1, &w2); }));
    EXPECT_EQ(1, filter);
    EXPECT_EQ(0x102u, w1);
    EXPECT_EQ(3u, w2);

    // Fields an answer lacks read as 0; the answer's code is not looked at.
    uint32_t status = 0xFFFFFFFF;
    ASSERT_EQ(RC_OK,
              AnsweredWith({0x21, 0, 0x77, 0, 1, 0, 0x7F}, [&] { return KELPO_GetModuleStatus(slot, &status); }));
    EXPECT_EQ(0x7Fu, status);
    // An ACK with a payload still means success for a write.
    EXPECT_EQ(RC_OK, AnsweredWith({0x21, 0, 0, 0, 3, 0, 9, 9, 9}, [&] { return KELPO_SetLED(slot, 1); }));
}

}  // namespace
