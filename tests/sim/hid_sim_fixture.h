// hid_sim_fixture.h - a simulated logger plugged into the hub and opened through the
// HID seam, with the helpers the simulated backend's tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_platform.h"
#include "quorix_kelpo_sim.h"

namespace hidsim_test {

using Bytes = std::vector<uint8_t>;

// The clock of the simulator's arrival times (CLOCK_MONOTONIC on Linux).
inline uint64_t MonotonicNow() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::vector<std::string> Enumerate() {
    std::vector<std::string> paths;
    HidEnumeration set;
    EXPECT_EQ(0, HidEnumBegin(&set));
    uint32_t size = 0;
    for (uint32_t i = 0; HidEnumNext(&set, i, &size) == 1; i++) {
        std::vector<char> path(size);
        EXPECT_EQ(0, HidEnumGetPath(&set, i, path.data(), size));
        paths.emplace_back(path.data());
        EXPECT_EQ(size, paths.back().size() + 1);
    }
    HidEnumEnd(&set);
    return paths;
}

inline std::string SerialOf(HidHandle handle) {
    uint16_t wide[256];
    if (HidGetSerialString(handle, wide) != 0) return "<unreadable>";
    std::string text;
    for (int i = 0; wide[i] != 0; i++) text += (char)wide[i];
    return text;
}

// A packet's header and payload, as far as its payload length says.
inline Bytes Head(const Bytes &packet) {
    if (packet.size() < 6) return packet;
    size_t length = std::min<size_t>(6 + (packet[4] | packet[5] << 8), packet.size());
    return Bytes(packet.begin(), packet.begin() + length);
}

inline Bytes Report(const Bytes &packet) {
    Bytes report(HID_REPORT_BYTES, 0);
    std::memcpy(&report[1], packet.data(), packet.size());
    return report;
}

const Bytes kGetFirmware = {0x24, 0, 0x00, 0, 0, 0};
const Bytes kFirmwareAnswer = {0x21, 0, 0x00, 0, 2, 0, 0x03, 0x01};

// A virtual logger opened exclusively, with the transfer events a slot would make.
class HidSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELPOSIM_Reset();
        ASSERT_EQ(0, PlatformEventCreate(&read.event));
        ASSERT_EQ(0, PlatformEventCreate(&write.event));
        ASSERT_EQ(0, PlatformEventCreate(&poke));
        id = KELPOSIM_Plug(0x0C41, 0xABCD);
        ASSERT_GE(id, 0);
        path = Enumerate().at(0);
    }
    void TearDown() override {
        HidClose(handle);
        KELPOSIM_Reset();
        PlatformEventClose(&read.event);
        PlatformEventClose(&write.event);
        PlatformEventClose(&poke);
    }

    void Open() {
        handle = HidOpenExclusive(path.c_str());
        ASSERT_NE(0u, handle);
    }
    // Whether the event is signalled now, without blocking: a second event set by the
    // test itself stands behind it in the wait list. Consumes the signal.
    // A write's completion, looked at as the writer thread does (consumed).
    bool WriteDone() { return HidWriteDone(handle, &write) == 1; }
    bool Signalled(PlatformEvent *event) {
        PlatformEventSet(&poke);
        PlatformEvent *both[2] = {event, &poke};
        if (PlatformWaitEvents(both, 2) == 1) return false;
        PlatformEvent *pokeOnly[1] = {&poke};
        PlatformWaitEvents(pokeOnly, 1);
        return true;
    }
    bool SignalledWithin(PlatformEvent *event, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Signalled(event)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Starts a read and returns the packet when it completes at once.
    Bytes ReadNow() {
        buffer.assign(HID_REPORT_BYTES, 0xAA);
        EXPECT_EQ(0, HidStartRead(handle, buffer.data(), &read));
        if (!Signalled(&read.event)) return {};
        EXPECT_EQ(0, buffer[0]);
        return Bytes(buffer.begin() + 1, buffer.end());
    }
    int Write(const Bytes &packet) {
        report = Report(packet);
        return HidStartWrite(handle, report.data(), &write);
    }

    int32_t id = -1;
    std::string path;
    HidHandle handle = 0;
    HidOverlapped read{};
    HidOverlapped write{};
    PlatformEvent poke{};
    Bytes buffer;
    Bytes report;
};

}  // namespace hidsim_test
