// command_round_trip.h - every settings command of the library against one logger of a
// device program, as both guest suites run it (the Linux library over hidraw, the
// Windows DLL under Wine): each read gives the logger's default, each write is read
// back on its own port while the other port keeps its value, the module reset brings
// the defaults back, a refusal carries the logger's status byte and a silent logger
// times out, and a closed slot answers that it is not open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/logger_client.h"

namespace guest {

using Words = std::vector<uint32_t>;

// One port setting: how it is read into words, how it is changed (null: read only),
// its default on each port and the words it reads after the change.
struct PortSetting {
    const char *name;
    std::function<int32_t(uint16_t slot, uint8_t port, Words &words)> get;
    std::function<int32_t(uint16_t slot, uint8_t port)> set;
    Words port1, port2, changed;
};

inline std::vector<PortSetting> PortSettings() {
    auto two = [](uint32_t a, uint32_t b) { return Words({a, b}); };
    return {
        {"BaudSW",
         [](uint16_t slot, uint8_t port, Words &w) {
             uint8_t value = 0;
             int32_t result = KELPO_GetCANBaudSW(slot, port, &value);
             w = {value};
             return result;
         },
         nullptr, Words({6}), Words({5}), Words()},
        {"Status", [](uint16_t slot, uint8_t port, Words &w) { return KELPO_GetCANStatus(slot, port, &w[0], &w[1]); },
         nullptr, two(0, 0), two(0, 0), Words()},
        {"UDefBaudSP",
         [](uint16_t slot, uint8_t port, Words &w) { return KELPO_GetCANUDefBaudSP(slot, port, &w[0], &w[1]); },
         nullptr, two(125000, 875), two(125000, 875), Words()},
        {"OPMode",
         [](uint16_t slot, uint8_t port, Words &w) {
             uint16_t m1 = 0, m2 = 0;
             int32_t result = KELPO_GetCANOPMode(slot, port, &m1, &m2);
             w = {m1, m2};
             return result;
         },
         [](uint16_t slot, uint8_t port) { return KELPO_SetCANOPMode(slot, port, 0x1234, 0x5678); }, two(1, 0),
         two(1, 0), two(0x1234, 0x5678)},
        {"BaudSP", [](uint16_t slot, uint8_t port, Words &w) { return KELPO_GetCANBaudSP(slot, port, &w[0], &w[1]); },
         [](uint16_t slot, uint8_t port) { return KELPO_SetCANBaudSP(slot, port, 1000000, 800); }, two(500000, 875),
         two(250000, 875), two(1000000, 800)},
        {"Filter",
         [](uint16_t slot, uint8_t port, Words &w) {
             uint8_t filter = 0;
             int32_t result = KELPO_GetCANFilter(slot, port, &filter, &w[1], &w[2]);
             w[0] = filter;
             return result;
         },
         [](uint16_t slot, uint8_t port) { return KELPO_SetCANFilter(slot, port, 0x81, 0x12345678, 0x9ABCDEF0); },
         Words({0, 0, 0}), Words({0, 0, 0}), Words({0x81, 0x12345678, 0x9ABCDEF0})},
    };
}

// A setting's words on a port, read through the export.
inline Words ReadSetting(const PortSetting &setting, uint16_t slot, uint8_t port) {
    Words words(3, 0xDEADBEEF);
    words.resize(setting.port1.size());
    EXPECT_EQ(setting.get(slot, port, words), RC_OK) << setting.name << " port " << (int)port;
    return words;
}

// Runs every command on the open slot of logger id (fresh, as plugged in), then closes
// the slot.
inline void ExpectEveryCommandAnswered(LoggerClient &devices, int id, uint16_t slot) {
    uint16_t firmware = 0;
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);
    EXPECT_EQ(firmware, 0x0103);
    float battery = 0;
    EXPECT_EQ(KELPO_GetRTCBattery(slot, &battery), RC_OK);
    EXPECT_FLOAT_EQ(battery, 3.0f);
    uint32_t status = 1;
    EXPECT_EQ(KELPO_GetModuleStatus(slot, &status), RC_OK);
    EXPECT_EQ(status, 0u);

    EXPECT_EQ(KELPO_SetRTCTime(slot, 2031, 7, 14, 9, 26, 40), RC_OK);
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    EXPECT_EQ(KELPO_GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second), RC_OK);
    EXPECT_EQ(std::vector<int>({year, month, day, hour, minute}), std::vector<int>({2031, 7, 14, 9, 26}));
    EXPECT_GE(second, 40);
    EXPECT_LE(second, 55);  // an emulated processor's delays

    EXPECT_EQ(KELPO_SetLED(slot, 3), RC_OK);
    EXPECT_EQ(KELPO_SetQCLedFlag(slot, 1), RC_OK);
    EXPECT_EQ(KELPO_SetSN(slot, 0xCAFE0001), RC_OK);
    EXPECT_EQ(devices.Ask("serial " + std::to_string(id)), "ok cafe0001");

    // Every port setting: its default on both ports, then set on each port in turn and
    // read back from both (the other keeps what it had).
    const std::vector<PortSetting> settings = PortSettings();
    for (const PortSetting &s : settings) {
        EXPECT_EQ(ReadSetting(s, slot, 1), s.port1) << s.name;
        EXPECT_EQ(ReadSetting(s, slot, 2), s.port2) << s.name;
        if (!s.set) continue;
        EXPECT_EQ(s.set(slot, 2), RC_OK) << s.name;
        EXPECT_EQ(ReadSetting(s, slot, 2), s.changed) << s.name;
        EXPECT_EQ(ReadSetting(s, slot, 1), s.port1) << s.name;
        EXPECT_EQ(s.set(slot, 1), RC_OK) << s.name;
        EXPECT_EQ(ReadSetting(s, slot, 1), s.changed) << s.name;
    }

    // The reset travels without an answer; the next request comes after it and finds
    // the defaults back.
    EXPECT_EQ(KELPO_ResetModule(slot), RC_OK);
    for (const PortSetting &s : settings) {
        EXPECT_EQ(ReadSetting(s, slot, 1), s.port1) << s.name << " after the reset";
        EXPECT_EQ(ReadSetting(s, slot, 2), s.port2) << s.name << " after the reset";
    }

    // A refusal carries the logger's status byte; a silent logger times out; each
    // request after them is answered as before.
    devices.Tell("answer", id, "1 42");
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), 0x42);
    EXPECT_EQ(KELPO_SetLED(slot, 1), 0x42);
    devices.Tell("answer", id, "2 0");
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_TIMEOUT);
    devices.Tell("answer", id, "0 0");
    firmware = 0;
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);
    EXPECT_EQ(firmware, 0x0103);

    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_LINK_BASE + LINK_NOT_OPEN);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_LINK_BASE + LINK_NOT_OPEN);
}

}  // namespace guest
