// slot_wait.cpp - a condition per slot and direction that the ring's other side wakes
// on each change, with the close's hand-over: refuse new waits, wake the present ones,
// wait until they have left.
#include "buffers/slot_wait.h"

#include "link/link_slots.h"
#include "quorix_kelpo.h"

void NotifySlotWait(SlotWait *w) {
    PlatformStaticLockAcquire(&w->lock);
    w->changes++;
    if (w->waiters != 0) PlatformConditionWakeAll(&w->changed);
    PlatformStaticLockRelease(&w->lock);
}

void AllowSlotWaits(SlotWait *w) {
    PlatformStaticLockAcquire(&w->lock);
    w->closing = false;
    PlatformStaticLockRelease(&w->lock);
}

void EndSlotWaits(SlotWait *w) {
    PlatformStaticLockAcquire(&w->lock);
    w->closing = true;
    PlatformConditionWakeAll(&w->changed);
    while (w->waiters != 0) PlatformConditionWait(&w->changed, &w->lock, PLATFORM_WAIT_FOREVER);
    PlatformStaticLockRelease(&w->lock);
}

int SlotWaitFor(SlotWait *w, uint16_t slotIndex, uint8_t port, uint32_t timeoutMs, SlotWaitReady ready) {
    PlatformStaticLockAcquire(&w->lock);
    // Tested under the lock: a close that began after the caller's slot check has set
    // closing, one that ended has cleared isOpen, and either keeps this wait out.
    if (w->closing || linkSlots[slotIndex].isOpen.load(std::memory_order_acquire) != 1) {
        PlatformStaticLockRelease(&w->lock);
        return SLOT_WAIT_CLOSED;
    }
    w->waiters++;
    uint32_t start = PlatformTickMs();
    int result = SLOT_WAIT_TIMEOUT;
    for (;;) {
        uint32_t seen = w->changes;
        // The rings are looked at without this lock held: no two locks at once.
        PlatformStaticLockRelease(&w->lock);
        int readiness = ready(slotIndex, port);
        PlatformStaticLockAcquire(&w->lock);
        if (readiness != SLOT_WAIT_NOT_YET) {
            result = readiness;
            break;
        }
        bool timedOut = false;
        while (w->changes == seen && !w->closing && !timedOut) {
            uint32_t remaining = PLATFORM_WAIT_FOREVER;
            if (timeoutMs != KELPO_WAIT_FOREVER) {
                uint32_t elapsed = PlatformTickMs() - start;
                if (elapsed >= timeoutMs) {
                    timedOut = true;
                    break;
                }
                remaining = timeoutMs - elapsed;
            }
            PlatformConditionWait(&w->changed, &w->lock, remaining);
        }
        if (w->closing) {
            result = SLOT_WAIT_CLOSED;
            break;
        }
        if (timedOut) break;  // nothing changed since the last look at the rings
    }
    w->waiters--;
    if (w->closing && w->waiters == 0) PlatformConditionWakeAll(&w->changed);
    PlatformStaticLockRelease(&w->lock);
    return result;
}
