// wire_timing_test.cpp - the simulator keeping to the wire: with wire timing on, each
// frame a logger sends holds the bus for its bits at the port's bit rate, after the
// frames before it, and a wired logger's two ports share one bus. The stamps a wired
// logger puts on what it hears are the times the frames left the bus, so they show the
// spacing without timing the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorix_kelpo_sim.h"
#include "sim/can_wire.h"
#include "tests/support/sim_loggers.h"

namespace {

TEST(CanFrameBits, WorstCaseStuffing) {
    struct Case {
        bool extended, remote;
        uint32_t length, bits;
    } cases[] = {
        {false, false, 0, 55}, {false, false, 8, 135}, {true, false, 0, 80},
        {true, false, 8, 160}, {false, true, 8, 55},   {false, false, 15, 135},  // length codes above 8 carry 8 bytes
        {false, false, 1, 65}, {true, false, 4, 120},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kelposim::CanFrameBits(c.extended, c.remote, c.length), c.bits)
            << c.extended << c.remote << " " << c.length;
    EXPECT_EQ(kelposim::CanFrameNs(55, 1000000), 55000u);
    EXPECT_EQ(kelposim::CanFrameNs(135, 500000), 270000u);
    EXPECT_EQ(kelposim::CanFrameNs(55, 0), 0u);
}

// A frame heard on a wired logger: the port it was heard on and its stamp in
// microseconds of the day.
struct Heard {
    uint8_t port;
    uint32_t identifier;
    uint64_t us;
};

// Fetches what both ports heard until count frames have come (or 5 s have passed).
std::vector<Heard> FetchHeard(uint16_t slot, size_t count) {
    std::vector<Heard> heard;
    support::WaitFor([&] {
        for (uint8_t port = 1; port <= 2; port++) {
            uint8_t aux, extended, remote, length, data[8];
            uint32_t identifier, minute, second;
            while (KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &minute,
                                     &second) == RC_OK) {
                uint64_t minutes = (minute >> 6 & 31) * 60 + (minute & 63);
                heard.push_back({port, identifier, (minutes * 60 + (second >> 24)) * 1000000 + (second & 0xFFFFFF)});
            }
        }
        return heard.size() >= count;
    });
    return heard;
}

// Queues frames of identifiers first.. on a port as fast as its transmit ring takes them.
void Send(uint16_t slot, uint8_t port, uint32_t first, uint32_t count) {
    const uint8_t data[8] = {};
    for (uint32_t n = 0; n < count;) {
        if (KELPO_SetCANTxMsg(slot, port, 0, first + n, 0, 0, data) == RC_OK) n++;
        else KELPO_WaitCANTxRoom(slot, port, 100);
    }
}

class WireTiming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(logger_.device(), 0);
        for (uint8_t port = 1; port <= 2; port++) ASSERT_EQ(KELPO_SetCANBaudSP(slot(), port, 1000000, 800), RC_OK);
    }
    uint16_t slot() const { return logger_.slot(); }
    int32_t device() const { return logger_.device(); }

    support::SimLoggers logger_{1, 0x3E7};
};

// The stamps of frames heard: how many differ (a report's frames heard at once share one).
size_t DistinctStamps(const std::vector<Heard> &heard) {
    std::vector<uint64_t> stamps;
    for (const Heard &h : heard) stamps.push_back(h.us);
    std::sort(stamps.begin(), stamps.end());
    return (size_t)(std::unique(stamps.begin(), stamps.end()) - stamps.begin());
}

TEST_F(WireTiming, OffByDefaultFramesGoAtOnce) {
    Send(slot(), 1, 0x100, 60);
    std::vector<Heard> heard = FetchHeard(slot(), 60);
    ASSERT_EQ(heard.size(), 60u);
    EXPECT_LT(DistinctStamps(heard), 10u) << "a report's frames are heard at one time";
}

// Shortest frames on both ports at once, 1 Mbit/s: one bus, one frame at a time, so
// every frame heard (on either port) left the bus at least 55 us after the one before.
TEST_F(WireTiming, WiredPortsShareOneBus) {
    ASSERT_EQ(KELPOSIM_SetWireTiming(device(), 1), 0);
    const uint32_t frames = 600;
    Send(slot(), 1, 0x100, frames);
    Send(slot(), 2, 0x400, frames);
    std::vector<Heard> heard = FetchHeard(slot(), 2 * frames);
    ASSERT_EQ(heard.size(), 2u * frames);
    std::sort(heard.begin(), heard.end(), [](const Heard &a, const Heard &b) { return a.us < b.us; });
    uint64_t closest = UINT64_MAX;
    for (size_t i = 1; i < heard.size(); i++) closest = std::min(closest, heard[i].us - heard[i - 1].us);
    EXPECT_GE(closest, 54u) << "55 us a frame, stamps in whole microseconds";
    // Each port's frames in the order sent, every one of them kept as transmitted.
    for (uint8_t port = 1; port <= 2; port++) {
        uint32_t next = port == 1 ? 0x400 : 0x100;  // port 1 hears port 2's frames
        for (const Heard &h : heard)
            if (h.port == port) {
                EXPECT_EQ(h.identifier, next++);
            }
        std::vector<uint8_t> records(16 * frames);
        EXPECT_EQ(KELPOSIM_TakeTransmitted(device(), port, records.data(), frames), (int32_t)frames);
    }
}

// The bit rate is the port's own: 135-bit frames at 500 kbit/s take 270 us each.
TEST_F(WireTiming, FramesTakeTheirPortsBitRate) {
    ASSERT_EQ(KELPO_SetCANBaudSP(slot(), 1, 500000, 875), RC_OK);
    ASSERT_EQ(KELPOSIM_SetWireTiming(device(), 1), 0);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t n = 0; n < 100;) {
        if (KELPO_SetCANTxMsg(slot(), 1, 0, 0x200 + n, 0, 8, data) == RC_OK) n++;
        else KELPO_WaitCANTxRoom(slot(), 1, 100);
    }
    std::vector<Heard> heard = FetchHeard(slot(), 100);
    ASSERT_EQ(heard.size(), 100u);
    for (size_t i = 1; i < heard.size(); i++) EXPECT_GE(heard[i].us - heard[i - 1].us, 269u) << "frame " << i;

    // Off again: what follows goes at once.
    ASSERT_EQ(KELPOSIM_SetWireTiming(device(), 0), 0);
    Send(slot(), 1, 0x300, 40);
    heard = FetchHeard(slot(), 40);
    ASSERT_EQ(heard.size(), 40u);
    EXPECT_LT(DistinctStamps(heard), 10u);
    EXPECT_EQ(KELPOSIM_SetWireTiming(12345, 1), -1);
}

}  // namespace
