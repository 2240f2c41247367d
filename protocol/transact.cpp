// transact.cpp - SendPacket and Transact: a request is queued for the writer thread and
// its answer awaited in the slot's response mailbox.
#include "protocol/transact.h"

#include "link/link_slots.h"
#include "protocol/exchange_state.h"

int32_t SendPacket(uint16_t slotIndex, const uint8_t *packet, uint32_t length) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    code = SubmitPacket(slotIndex, packet, length);
    return code != 0 ? RC_LINK_BASE + code : RC_OK;
}

int32_t Transact(uint16_t slotIndex, const uint8_t *request, uint32_t requestLength, uint8_t *answer) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    // An answer stored before this request is queued is not its answer.
    ClearAnswer(slotIndex);
    int32_t result = SendPacket(slotIndex, request, requestLength & 0xFFFF);
    if (result != RC_OK) return result;
    uint32_t start = PlatformTickMs();
    return AwaitAnswer(slotIndex, start, ANSWER_TIMEOUT_MS, answer) ? RC_OK : RC_TIMEOUT;
}
