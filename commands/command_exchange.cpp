// command_exchange.cpp - building a command's request, exchanging it in the slot's
// command turn, and reading its answer's kind.
#include "commands/command_exchange.h"

#include <string.h>

#include "link/link_slots.h"
#include "protocol/exchange_state.h"
#include "protocol/packet.h"
#include "protocol/transact.h"
#include "quorix_kelpo.h"

int32_t ExchangeCommand(uint16_t slotIndex, uint8_t kind, uint16_t code, const uint8_t *payload, uint16_t payloadLength,
                        uint8_t *answer) {
    uint8_t request[PACKET_MAX_BYTES];
    uint32_t length = kind == PK_GET ? BuildGetPacket(code, payloadLength, payload, request)
                                     : BuildSetPacket(code, payloadLength, payload, request);
    memset(answer, 0, PACKET_MAX_BYTES);
    int32_t slotCode = CheckSlot(slotIndex);
    if (slotCode != 0) return RC_LINK_BASE + slotCode;
    // One exchange at a time per slot, first come first served: the slot has one
    // mailbox, and two commands sharing it could each take the other's answer.
    BeginCommandTurn(slotIndex);
    int32_t result = Transact(slotIndex, request, length, answer);
    EndCommandTurn(slotIndex);
    if (result != RC_OK) return result;
    if (answer[0] != PK_ACK) return answer[PACKET_HEADER_BYTES];
    return RC_OK;
}

bool AnswerAccepted(int32_t result, const uint8_t *answer) {
    return result == RC_OK && answer[0] == PK_ACK;
}
