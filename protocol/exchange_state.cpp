// exchange_state.cpp - the response mailbox, the requester's wait for its answer and
// the command turns of each slot, all under one static lock per slot.
#include "protocol/exchange_state.h"

#include <string.h>

#include "protocol/packet.h"

ExchangeState exchangeStates[MAX_SLOTS];

void StoreAnswer(uint16_t slotIndex, const uint8_t *packet) {
    uint32_t n = PACKET_HEADER_BYTES + (uint32_t)PacketPayloadLength(packet);
    if (n > PACKET_MAX_BYTES) n = PACKET_MAX_BYTES;
    ExchangeState *x = &exchangeStates[slotIndex];
    PlatformStaticLockAcquire(&x->lock);
    memcpy(x->mailbox, packet, n);
    x->mailboxReady.store(1, std::memory_order_release);
    PlatformConditionWakeAll(&x->answered);
    PlatformStaticLockRelease(&x->lock);
}

void ClearAnswer(uint16_t slotIndex) {
    exchangeStates[slotIndex].mailboxReady.store(0, std::memory_order_relaxed);
}

int AwaitAnswer(uint16_t slotIndex, uint32_t start, uint32_t timeoutMs, uint8_t *answer) {
    ExchangeState *x = &exchangeStates[slotIndex];
    PlatformStaticLockAcquire(&x->lock);
    // The flag decides; a wake-up without an answer (or none at all) only looks again.
    while (!x->mailboxReady.load(std::memory_order_acquire)) {
        uint32_t waited = (uint32_t)(PlatformTickMs() - start);  // a wrap does no harm
        if (waited > timeoutMs) {
            PlatformStaticLockRelease(&x->lock);
            return 0;
        }
        PlatformConditionWait(&x->answered, &x->lock, timeoutMs + 1 - waited);
    }
    x->mailboxReady.store(0, std::memory_order_relaxed);
    uint32_t n = PACKET_HEADER_BYTES + (uint32_t)PacketPayloadLength(x->mailbox);
    if (n > PACKET_MAX_BYTES) n = PACKET_MAX_BYTES;
    memcpy(answer, x->mailbox, n);
    PlatformStaticLockRelease(&x->lock);
    return 1;
}

void BeginCommandTurn(uint16_t slotIndex) {
    ExchangeState *x = &exchangeStates[slotIndex];
    PlatformStaticLockAcquire(&x->lock);
    uint32_t turn = x->turnsTaken++;
    while (x->turnServing != turn) PlatformConditionWait(&x->turnPassed, &x->lock, PLATFORM_WAIT_FOREVER);
    PlatformStaticLockRelease(&x->lock);
}

void EndCommandTurn(uint16_t slotIndex) {
    ExchangeState *x = &exchangeStates[slotIndex];
    PlatformStaticLockAcquire(&x->lock);
    x->turnServing++;
    PlatformConditionWakeAll(&x->turnPassed);
    PlatformStaticLockRelease(&x->lock);
}
