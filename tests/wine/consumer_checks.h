/* consumer_checks.h - what a C application linked against an import library of
 * QUORIX_KELPO.dll checks: plain C sees the public header, and calls with arguments in
 * registers and on the stack reach the DLL and come back intact. Uses no C runtime, so
 * that a program linked without one (MSVC style) can run it too. */
#ifndef CONSUMER_CHECKS_H
#define CONSUMER_CHECKS_H

#include "quorix_kelpo.h"

/* 0 when every check holds, else the number of the first that failed. */
static int RunConsumerChecks(void) {
    uint16_t year = 0, slot = 0xCCCC;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t subSecond = 0;
    /* 2024-05-17 13:42:59 and sub-second count 123456, as the logger stamps it. */
    uint32_t stampMinute = (2024u << 20) | (5u << 16) | (17u << 11) | (13u << 6) | 42u;
    uint32_t stampSecond = (59u << 24) | 123456u;

    if (KELPO_GetDllVersion() != KELPO_DLL_VERSION) return 1;
    if (KELPO_CANTimeToDateTime(stampMinute, stampSecond, &year, &month, &day, &hour, &minute, &second, &subSecond) !=
        123456u)
        return 2;
    if (year != 2024 || month != 5 || day != 17 || hour != 13 || minute != 42 || second != 59 || subSecond != 123456u)
        return 3;
    if (KELPO_CloseDevice(8) != RC_LINK_BASE + LINK_BAD_SLOT) return 4;
    if (KELPO_OpenDevice(&slot, 0x0C41, 0x12345678) != RC_LINK_BASE + LINK_NO_DEVICE || slot != 0xCCCC) return 5;
    return 0;
}

#endif
