// port_commands.cpp - the exports that read and change the settings of one CAN port
// (BaudSW, operating mode, status words, bit-rate pairs, filter).
#include "commands/command_exchange.h"
#include "link/link_slots.h"
#include "protocol/byte_order.h"
#include "protocol/packet.h"

// Codes for port 1; port 2 uses the next odd code.
#define GET_BAUD_SW 0x10
#define GET_OP_MODE 0x12
#define GET_STATUS 0x14
#define GET_UDEF_BAUD_SP 0x16
#define GET_BAUD_SP 0x18
#define GET_FILTER 0x1A
#define SET_OP_MODE 0x10
#define SET_BAUD_SP 0x12
#define SET_FILTER 0x14

#define ANSWER_PAYLOAD(answer) ((answer) + PACKET_HEADER_BYTES)

// The slot check, then the port check, then the exchange.
static int32_t PortExchange(uint16_t slotIndex, uint8_t port, uint8_t kind, uint16_t port1Code, const uint8_t *payload,
                            uint16_t length, uint8_t *answer) {
    int32_t check = CheckSlot(slotIndex);
    if (check != 0) return RC_LINK_BASE + check;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    return ExchangeCommand(slotIndex, kind, PortCode(port1Code, port), payload, length, answer);
}

static int32_t ReadWordPair(uint16_t slotIndex, uint8_t port, uint16_t code, uint32_t *word1, uint32_t *word2) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = PortExchange(slotIndex, port, PK_GET, code, nullptr, 0, answer);
    if (AnswerAccepted(result, answer)) {
        *word1 = ReadLe32(ANSWER_PAYLOAD(answer));
        *word2 = ReadLe32(ANSWER_PAYLOAD(answer) + 4);
    }
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetCANBaudSW(uint16_t slotIndex, uint8_t port, uint8_t *baudSW) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = PortExchange(slotIndex, port, PK_GET, GET_BAUD_SW, nullptr, 0, answer);
    if (AnswerAccepted(result, answer)) *baudSW = ANSWER_PAYLOAD(answer)[0];
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetCANOPMode(uint16_t slotIndex, uint8_t port, uint16_t *mode1, uint16_t *mode2) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = PortExchange(slotIndex, port, PK_GET, GET_OP_MODE, nullptr, 0, answer);
    if (AnswerAccepted(result, answer)) {
        *mode1 = ReadLe16(ANSWER_PAYLOAD(answer));
        *mode2 = ReadLe16(ANSWER_PAYLOAD(answer) + 2);
    }
    return result;
}

extern "C" KELPO_API int32_t KELPO_GetCANStatus(uint16_t slotIndex, uint8_t port, uint32_t *status1,
                                                uint32_t *status2) {
    return ReadWordPair(slotIndex, port, GET_STATUS, status1, status2);
}

extern "C" KELPO_API int32_t KELPO_GetCANUDefBaudSP(uint16_t slotIndex, uint8_t port, uint32_t *word1,
                                                    uint32_t *word2) {
    return ReadWordPair(slotIndex, port, GET_UDEF_BAUD_SP, word1, word2);
}

extern "C" KELPO_API int32_t KELPO_GetCANBaudSP(uint16_t slotIndex, uint8_t port, uint32_t *word1, uint32_t *word2) {
    return ReadWordPair(slotIndex, port, GET_BAUD_SP, word1, word2);
}

extern "C" KELPO_API int32_t KELPO_GetCANFilter(uint16_t slotIndex, uint8_t port, uint8_t *filter, uint32_t *word1,
                                                uint32_t *word2) {
    uint8_t answer[PACKET_MAX_BYTES];
    int32_t result = PortExchange(slotIndex, port, PK_GET, GET_FILTER, nullptr, 0, answer);
    if (AnswerAccepted(result, answer)) {
        *filter = ANSWER_PAYLOAD(answer)[0];
        *word1 = ReadLe32(ANSWER_PAYLOAD(answer) + 1);
        *word2 = ReadLe32(ANSWER_PAYLOAD(answer) + 5);
    }
    return result;
}

extern "C" KELPO_API int32_t KELPO_SetCANOPMode(uint16_t slotIndex, uint8_t port, uint16_t mode1, uint16_t mode2) {
    uint8_t payload[4];
    WriteLe16(payload, mode1);
    WriteLe16(payload + 2, mode2);
    uint8_t answer[PACKET_MAX_BYTES];
    return PortExchange(slotIndex, port, PK_SET, SET_OP_MODE, payload, sizeof payload, answer);
}

extern "C" KELPO_API int32_t KELPO_SetCANBaudSP(uint16_t slotIndex, uint8_t port, uint32_t word1, uint32_t word2) {
    uint8_t payload[8];
    WriteLe32(payload, word1);
    WriteLe32(payload + 4, word2);
    uint8_t answer[PACKET_MAX_BYTES];
    return PortExchange(slotIndex, port, PK_SET, SET_BAUD_SP, payload, sizeof payload, answer);
}

extern "C" KELPO_API int32_t KELPO_SetCANFilter(uint16_t slotIndex, uint8_t port, uint8_t filter, uint32_t word1,
                                                uint32_t word2) {
    uint8_t payload[9];
    payload[0] = filter;
    WriteLe32(payload + 1, word1);
    WriteLe32(payload + 5, word2);
    uint8_t answer[PACKET_MAX_BYTES];
    return PortExchange(slotIndex, port, PK_SET, SET_FILTER, payload, sizeof payload, answer);
}
