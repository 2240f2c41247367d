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

}  // namespace
