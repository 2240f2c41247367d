// all_exports.h - every export that takes a slot index, callable with any slot and port,
// for tables of entry checks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quorix_kelpo.h"

struct SlotExport {
    std::string name;
    bool takesPort;
    std::function<int32_t(uint16_t slot, uint8_t port)> call;
};

inline std::vector<SlotExport> SlotExports() {
    static uint8_t b[8];
    static uint16_t w[2];
    static uint32_t d[2];
    static float f;
    static const uint8_t data[8] = {};
    return {
        {"CloseDevice", false, [](uint16_t s, uint8_t) { return KELPO_CloseDevice(s); }},
        {"GetFwVer", false, [](uint16_t s, uint8_t) { return KELPO_GetFwVer(s, w); }},
        {"GetRTCTime", false,
         [](uint16_t s, uint8_t) { return KELPO_GetRTCTime(s, w, b, b + 1, b + 2, b + 3, b + 4); }},
        {"GetRTCBattery", false, [](uint16_t s, uint8_t) { return KELPO_GetRTCBattery(s, &f); }},
        {"GetModuleStatus", false, [](uint16_t s, uint8_t) { return KELPO_GetModuleStatus(s, d); }},
        {"SetLED", false, [](uint16_t s, uint8_t) { return KELPO_SetLED(s, 1); }},
        {"SetRTCTime", false, [](uint16_t s, uint8_t) { return KELPO_SetRTCTime(s, 2020, 1, 2, 3, 4, 5); }},
        {"SetSN", false, [](uint16_t s, uint8_t) { return KELPO_SetSN(s, 1); }},
        {"SetQCLedFlag", false, [](uint16_t s, uint8_t) { return KELPO_SetQCLedFlag(s, 1); }},
        {"ResetModule", false, [](uint16_t s, uint8_t) { return KELPO_ResetModule(s); }},
        {"GetCANBaudSW", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANBaudSW(s, p, b); }},
        {"GetCANOPMode", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANOPMode(s, p, w, w + 1); }},
        {"GetCANStatus", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANStatus(s, p, d, d + 1); }},
        {"GetCANUDefBaudSP", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANUDefBaudSP(s, p, d, d + 1); }},
        {"GetCANBaudSP", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANBaudSP(s, p, d, d + 1); }},
        {"GetCANFilter", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANFilter(s, p, b, d, d + 1); }},
        {"SetCANOPMode", true, [](uint16_t s, uint8_t p) { return KELPO_SetCANOPMode(s, p, 1, 2); }},
        {"SetCANBaudSP", true, [](uint16_t s, uint8_t p) { return KELPO_SetCANBaudSP(s, p, 1, 2); }},
        {"SetCANFilter", true, [](uint16_t s, uint8_t p) { return KELPO_SetCANFilter(s, p, 1, 2, 3); }},
        {"GetCANRxMsgCount", true, [](uint16_t s, uint8_t p) { return KELPO_GetCANRxMsgCount(s, p, d); }},
        {"GetCANRxMsg", true,
         [](uint16_t s, uint8_t p) { return KELPO_GetCANRxMsg(s, p, b, b + 1, d, b + 2, b + 3, b, d, d + 1); }},
        {"SetCANTxMsg", true, [](uint16_t s, uint8_t p) { return KELPO_SetCANTxMsg(s, p, 0, 0x123, 0, 2, data); }},
        {"ClearCANRxBuf", true, [](uint16_t s, uint8_t p) { return KELPO_ClearCANRxBuf(s, p); }},
        {"ClearCANTxBuf", true, [](uint16_t s, uint8_t p) { return KELPO_ClearCANTxBuf(s, p); }},
    };
}
