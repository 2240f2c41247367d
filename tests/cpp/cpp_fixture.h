// cpp_fixture.h - a virtual logger of the simulator build, plugged, scanned and open as a
// quorix::kelpo::Logger, and what the tests of the C++ interface share.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "quorix_kelpo.hpp"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace kelpo = quorix::kelpo;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Record = std::array<uint8_t, 24>;

constexpr uint16_t kProduct = 0x0C41;
constexpr uint32_t kSerial = 0xC0FFEE01;

class CppTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELPOSIM_Reset();
        device = KELPOSIM_Plug(kProduct, kSerial);
        ASSERT_GE(device, 0);
        ASSERT_EQ(1u, kelpo::scan().size());
        logger = kelpo::Logger::open(kelpo::Device{kProduct, kSerial});
        ASSERT_TRUE(logger.is_open());
    }
    void TearDown() override {
        logger.close();
        KELPOSIM_Reset();
        KELPO_ScanDevice();
    }

    // Every output report the logger has received since the last call, as packets.
    std::vector<std::vector<uint8_t>> TakeSent() {
        std::vector<std::vector<uint8_t>> packets;
        uint8_t report[1025];
        while (KELPOSIM_TakeReceived(device, report, nullptr) == 1) packets.emplace_back(report + 1, report + 1025);
        return packets;
    }

    int32_t device = -1;
    kelpo::Logger logger;
};

// A receive record: idWord, lenWord, data, the two stamp words.
inline Record MakeRecord(uint32_t idWord, uint32_t lenWord, std::array<uint8_t, 8> data, uint32_t stampMinute,
                         uint32_t stampSecond) {
    Record r{};
    const uint32_t words[2] = {idWord, lenWord};
    for (int w = 0; w < 2; w++) {
        for (int b = 0; b < 4; b++) r[w * 4 + b] = (uint8_t)(words[w] >> (8 * b));
    }
    std::memcpy(r.data() + 8, data.data(), 8);
    for (int b = 0; b < 4; b++) {
        r[16 + b] = (uint8_t)(stampMinute >> (8 * b));
        r[20 + b] = (uint8_t)(stampSecond >> (8 * b));
    }
    return r;
}
