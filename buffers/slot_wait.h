// slot_wait.h - what KELPO_WaitCANRxMsg and KELPO_WaitCANTxRoom share: application
// threads block until a ring of their slot changes, the time passes or the slot is
// closed. The state lives from load to unload in zero-filled static storage, so a wait
// can meet a close of its slot safely; close wakes every wait and returns once all
// have left.
#pragma once

#include <stdint.h>

#include "link/hid_platform.h"

struct SlotWait {
    PlatformStaticLock lock;    // guards the fields below
    PlatformCondition changed;  // a ring changed, the slot closes, a wait left
    uint32_t changes;           // changes notified since load; wraps
    uint32_t waiters;           // waits inside the library
    bool closing;               // from the start of a close to the next open
};

// What SlotWaitFor returns; the first and the last are also what a SlotWaitReady
// says, with SLOT_WAIT_NOT_YET.
#define SLOT_WAIT_READY 0
#define SLOT_WAIT_TIMEOUT 1
#define SLOT_WAIT_CLOSED 2
#define SLOT_WAIT_GONE 3  // the logger has gone and what the wait waits for never comes
#define SLOT_WAIT_NOT_YET 4

// Tells whether what the wait waits for has come (a frame, room: SLOT_WAIT_READY), never
// will (SLOT_WAIT_GONE) or may still (SLOT_WAIT_NOT_YET); called without the wait's
// lock held, so it may take a ring's lock.
typedef int (*SlotWaitReady)(uint16_t slotIndex, uint8_t port);

// Waits until ready(slotIndex, port) says ready or gone (tested at once, then after
// every change; the reader notifies once when the logger goes), timeoutMs milliseconds
// have passed (KELPO_WAIT_FOREVER: no limit) or the slot closes (also when it is no
// longer open on entry).
int SlotWaitFor(SlotWait *wait, uint16_t slotIndex, uint8_t port, uint32_t timeoutMs, SlotWaitReady ready);
// After a change, with no ring lock held: wakes the waits.
void NotifySlotWait(SlotWait *wait);
// Open, before the slot is marked open: waits may begin.
void AllowSlotWaits(SlotWait *wait);
// Close, first of all: wakes every wait, refuses new ones, returns once all have left.
void EndSlotWaits(SlotWait *wait);
