// module_commands.cpp - the exports that read and change the logger's module settings
// (firmware version, clock, battery, status, LED, serial number, QC LED flag) and the
// module reset.
#include "commands/command_exchange.h"
#include "link/link_slots.h"
#include "protocol/byte_order.h"
#include "protocol/packet.h"
#include "protocol/transact.h"

#define CODE_FIRMWARE 0x00  // PK_GET
#define CODE_CLOCK 0x01     // PK_GET and PK_SET
#define CODE_BATTERY 0x02   // PK_GET
#define CODE_STATUS 0x03    // PK_GET
#define CODE_LED 0x00       // PK_SET
#define CODE_SERIAL 0x02    // PK_SET
#define CODE_QC_LED 0x03    // PK_SET

#define ANSWER_PAYLOAD(answer) ((answer) + PACKET_HEADER_BYTES)

static int32_t ReadModule(uint16_t slotIndex, uint16_t code, uint8_t *answer) {
    int32_t check = CheckSlot(slotIndex);
    if (check != 0) return RC_LINK_BASE + check;
    return ExchangeCommand(slotIndex, PK_GET, code, nullptr, 0, answer);
}

static int32_t WriteModule(uint16_t slotIndex, uint16_t code, const uint8_t *payload, uint16_t length) {
    int32_t check = CheckSlot(slotIndex);
    if (check != 0) return RC_LINK_BASE + check;
    uint8_t answer[PACKET_MAX_BYTES];
    return ExchangeCommand(slotIndex, PK_SET, code, payload, length, answer);
}

extern "C" KELPO_API int32_t KELPO_GetFwVer(uint16_t slotIndex, uint16_t *firmwareVersion) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = ReadModule(slotIndex, CODE_FIRMWARE, answer);
    if (AnswerAccepted(result, answer)) *firmwareVersion = ReadLe16(ANSWER_PAYLOAD(answer));
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetRTCTime(uint16_t slotIndex, uint16_t *year, uint8_t *month, uint8_t *day,
                                              uint8_t *hour, uint8_t *minute, uint8_t *second) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = ReadModule(slotIndex, CODE_CLOCK, answer);
    if (AnswerAccepted(result, answer)) {
        const uint8_t *clock = ANSWER_PAYLOAD(answer);
        *year = ReadLe16(clock);
        *month = clock[2];
        *day = clock[3];
        *hour = clock[4];
        *minute = clock[5];
        *second = clock[6];
    }
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetRTCBattery(uint16_t slotIndex, float *battery) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = ReadModule(slotIndex, CODE_BATTERY, answer);
    if (AnswerAccepted(result, answer)) *battery = (float)(ReadLe16(ANSWER_PAYLOAD(answer)) * 0.01);
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetModuleStatus(uint16_t slotIndex, uint32_t *status) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = ReadModule(slotIndex, CODE_STATUS, answer);
    if (AnswerAccepted(result, answer)) *status = ReadLe32(ANSWER_PAYLOAD(answer));
    return result;
}

extern "C" KELPO_API int32_t KELPO_SetLED(uint16_t slotIndex, uint8_t led) {
    return WriteModule(slotIndex, CODE_LED, &led, 1);
}

extern "C" KELPO_API int32_t KELPO_SetRTCTime(uint16_t slotIndex, uint16_t year, uint8_t month, uint8_t day,
                                              uint8_t hour, uint8_t minute, uint8_t second) {
    // Out-of-range fields are replaced, each on its own, without an error.
    uint8_t clock[7];
    WriteLe16(clock, year >= 1980 && year <= 2043 ? year : 1980);
    clock[2] = month >= 1 && month <= 12 ? month : 1;
    clock[3] = day >= 1 && day <= 31 ? day : 1;
    clock[4] = hour <= 23 ? hour : 0;
    clock[5] = minute <= 59 ? minute : 0;
    clock[6] = second <= 59 ? second : 0;
    return WriteModule(slotIndex, CODE_CLOCK, clock, sizeof clock);
}

extern "C" KELPO_API int32_t KELPO_SetSN(uint16_t slotIndex, uint32_t serialNumber) {
    uint8_t payload[4];
    WriteLe32(payload, serialNumber);
    return WriteModule(slotIndex, CODE_SERIAL, payload, sizeof payload);
}

extern "C" KELPO_API int32_t KELPO_SetQCLedFlag(uint16_t slotIndex, uint8_t flag) {
    return WriteModule(slotIndex, CODE_QC_LED, &flag, 1);
}

extern "C" KELPO_API int32_t KELPO_ResetModule(uint16_t slotIndex) {
    int32_t check = CheckSlot(slotIndex);
    if (check != 0) return RC_LINK_BASE + check;
    uint8_t packet[PACKET_HEADER_BYTES];
    uint32_t length = BuildDataPacket(DATA_RESET_MODULE, 0, nullptr, packet);
    return SendPacket(slotIndex, packet, length);
}
