// device_gone_test.cpp - the cases of a logger that goes away (device_gone_cases.h) on
// the simulator build, whose KELPOSIM_Unplug pulls a virtual logger's cable.
#include "sim_fixture.h"
#include "tests/support/device_gone_cases.h"

namespace {

class SimulatedLogger : public support::LoggerStandIn {
public:
    void Plug(uint32_t serial) override {
        id = KELPOSIM_Plug(0x0C41, serial);
        ASSERT_GE(id, 0);
        KELPOSIM_SetWired(id, 0);
    }
    void Unplug() override { ASSERT_EQ(0, KELPOSIM_Unplug(id)); }
    bool Receive(uint8_t port, const std::vector<uint8_t> &records) override {
        return KELPOSIM_Receive(id, port, records.data(), (uint32_t)(records.size() / 24)) == 0;
    }
    void HoldWrites(bool hold) override { KELPOSIM_StallWrites(id, hold ? 1 : 0); }

    int32_t id = -1;
};

class DeviceGone : public SimTest, public ::testing::WithParamInterface<support::GoneCase> {};

TEST_P(DeviceGone, OnTheSimulator) {
    SimulatedLogger logger;
    GetParam().run(logger);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceGone, ::testing::ValuesIn(support::GoneCases()), support::GoneCaseName);

// Windows gives a logger that comes back on the same port the path it had: it is
// another attachment all the same, listed anew and not in use, while the slot of the
// gone one is still open.
TEST_F(SimTest, LoggerBackUnderItsOldPathOpensAgain) {
    const char path[] = "\\\\?\\hid#vid_6e3d&pid_0c41#7&back&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    int32_t id = KELPOSIM_PlugRaw(path, "0BAC0001", 0xFF00, 1);
    ASSERT_GE(id, 0);
    uint16_t gone = support::ScanAndOpen(0x0BAC0001);
    ASSERT_EQ(0, KELPOSIM_Unplug(id));
    ASSERT_TRUE(support::SeenGone(gone));
    ASSERT_GE(KELPOSIM_PlugRaw(path, "0BAC0001", 0xFF00, 1), 0);
    uint16_t back = support::ScanAndOpen(0x0BAC0001);
    EXPECT_NE(gone, back);
    uint8_t state = 0xFF;
    EXPECT_EQ(RC_OK, KELPO_GetDeviceState(back, &state));
    EXPECT_EQ(KELPO_DEVICE_PRESENT, state);
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(gone));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(back));
}

}  // namespace
