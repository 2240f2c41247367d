// sim_fixture.h - a simulator with freshly plugged loggers, scanned, and helpers to see
// what the loggers received.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

using Bytes = std::vector<uint8_t>;
using support::WaitFor;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { KELPOSIM_Reset(); }
    void TearDown() override {
        for (uint16_t s = 0; s < 8; s++) KELPO_CloseDevice(s);
        KELPOSIM_Reset();
        KELPO_ScanDevice();
    }

    // Plugs a logger, scans and opens it; returns the slot.
    uint16_t PlugAndOpen(uint32_t serial = 0xA1B2C3D4, uint16_t product = 0x0C41) {
        support::PluggedLogger logger = support::PlugScanOpen(product, serial);
        device = logger.device;
        EXPECT_GE(device, 0);
        EXPECT_EQ(RC_OK, logger.scanned);
        EXPECT_EQ(RC_OK, logger.opened);
        return logger.slot;
    }

    // The packet of the next output report the logger received (waits for it), or
    // empty when none comes.
    Bytes NextSent(int32_t id = -1) {
        if (id < 0) id = device;
        uint8_t report[1025] = {};
        Bytes packet;
        if (WaitFor([&] { return KELPOSIM_TakeReceived(id, report, nullptr) == 1; })) {
            EXPECT_EQ(0, report[0]);  // output reports carry report ID 0
            packet.assign(report + 1, report + 1025);
        }
        return packet;
    }

    void DrainSent(int32_t id = -1) {
        uint8_t report[1025];
        while (KELPOSIM_TakeReceived(id < 0 ? device : id, report, nullptr) == 1) {
        }
    }

    int32_t device = -1;
};

// The first n bytes of a packet.
inline Bytes Head(const Bytes &packet, size_t n) {
    return Bytes(packet.begin(), packet.begin() + (long)std::min(n, packet.size()));
}
