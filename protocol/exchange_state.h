// exchange_state.h - what the request/response exchange of one slot shares between
// threads, in one place: the response mailbox (the last answer and its ready flag), the
// lock that makes storing an answer and copying it out exclusive, the requester's wait
// for the answer, and the command turn that lets one exchange run at a time per slot,
// in arrival order. All of it lies in zero-filled static storage from load to unload:
// nothing is created at open or destroyed at close, so a late call meets no freed lock.
#pragma once

#include <stdint.h>
#include <atomic>

#include "link/hid_platform.h"
#include "link/link_slots.h"

struct ExchangeState {
    PlatformStaticLock lock;            // guards mailbox, the two turn numbers and the waits
    PlatformCondition answered;         // woken after each answer stored
    PlatformCondition turnPassed;       // woken after each command turn ends
    uint8_t mailbox[HID_PACKET_BYTES];  // the last answer packet, header included
    // 1 once an answer is stored completely (release by the reader thread, acquire by
    // the requester); only the requester clears it.
    std::atomic<uint8_t> mailboxReady;
    uint32_t turnsTaken;   // command turns handed out since load; wraps
    uint32_t turnServing;  // the turn whose command runs now; turns below it are over
};

extern ExchangeState exchangeStates[MAX_SLOTS];

// Reader thread: stores an answer (cut to 1024 bytes), sets the ready flag, wakes the
// requester.
void StoreAnswer(uint16_t slotIndex, const uint8_t *packet);
// Clears the ready flag: at open, and by the requester before it queues a request.
void ClearAnswer(uint16_t slotIndex);
// Waits until an answer is stored or the tick count has run more than timeoutMs past
// start, then takes it: clears the flag and copies 6 + its length field (at most 1024)
// bytes to answer. Returns 1 when an answer was taken, 0 on timeout (nothing changed).
int AwaitAnswer(uint16_t slotIndex, uint32_t start, uint32_t timeoutMs, uint8_t *answer);

// Waits for the slot's command turn, which the callers get in the order they asked for
// it (a ticket lock), and ends it. Each BeginCommandTurn is followed by exactly one
// EndCommandTurn on the same thread.
void BeginCommandTurn(uint16_t slotIndex);
void EndCommandTurn(uint16_t slotIndex);
