// transact.cpp - SendPacket and Transact: a request is queued for the writer thread and
// its answer awaited in the slot's response mailbox.
#include "protocol/transact.h"

#include <string.h>

#include "buffers/device_buffers.h"
#include "protocol/packet.h"

int32_t SendPacket(uint16_t slotIndex, const uint8_t *packet, uint32_t length) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    code = SubmitPacket(slotIndex, packet, length);
    return code != 0 ? RC_LINK_BASE + code : RC_OK;
}

int32_t Transact(uint16_t slotIndex, const uint8_t *request, uint32_t requestLength, uint8_t *answer) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    // An answer stored before this request is queued is not its answer.
    block->mailboxReady.store(0, std::memory_order_relaxed);
    int32_t result = SendPacket(slotIndex, request, requestLength & 0xFFFF);
    if (result != RC_OK) return result;

    // The flag decides; the event only ends the wait early. A signal left over from an
    // earlier answer wakes one look that finds the flag clear and waits again.
    PlatformEvent *answerEvent[1] = {&linkSlots[slotIndex].answerEvent};
    uint32_t start = PlatformTickMs();
    while (!block->mailboxReady.load(std::memory_order_acquire)) {
        uint32_t waited = (uint32_t)(PlatformTickMs() - start);
        if (waited > ANSWER_TIMEOUT_MS) {
            if (block->mailboxReady.load(std::memory_order_acquire)) break;
            return RC_TIMEOUT;
        }
        if (PlatformWaitEventsTimeout(answerEvent, 1, ANSWER_TIMEOUT_MS + 1 - waited) == -1) PlatformSleep(1);
    }
    block->mailboxReady.store(0, std::memory_order_relaxed);
    PlatformLock *lock = &linkSlots[slotIndex].mailboxLock;
    PlatformLockAcquire(lock);
    uint32_t n = PACKET_HEADER_BYTES + (uint32_t)PacketPayloadLength(block->mailbox);
    if (n > PACKET_MAX_BYTES) n = PACKET_MAX_BYTES;
    memcpy(answer, block->mailbox, n);
    PlatformLockRelease(lock);
    return RC_OK;
}
