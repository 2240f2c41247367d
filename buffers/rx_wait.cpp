// rx_wait.cpp - KELPO_WaitCANRxMsg: a condition per slot that the reader thread wakes
// once per stored data packet. Its state lives from load to unload in zero-filled
// static storage, so a wait can meet a close of its slot safely.
#include "buffers/rx_wait.h"

#include "buffers/device_buffers.h"
#include "link/hid_platform.h"
#include "link/link_slots.h"
#include "protocol/dispatch.h"
#include "quorix_kelpo.h"

namespace {

struct RxWaitState {
    PlatformStaticLock lock;      // guards the fields below
    PlatformCondition changed;    // a packet was stored, the slot closes, a wait left
    uint32_t storedPackets;       // data packets stored since load; wraps
    uint32_t waiters;             // waits inside the library
    bool closing;                 // from the start of a close to the next open
};

RxWaitState rxWaits[MAX_SLOTS];

bool RecordWaits(DeviceBuffers *block, uint8_t port) {
    uint32_t bytes = 0;
    PlatformLockAcquire(RxLock(block, port));
    GetRxBufCount(block, port, &bytes);
    PlatformLockRelease(RxLock(block, port));
    return bytes >= CAN_RX_RECORD_BYTES;
}

bool AnyRecordWaits(uint16_t slotIndex, uint8_t port) {
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    if (port != 0) return RecordWaits(block, port);
    return RecordWaits(block, 1) || RecordWaits(block, 2);
}

}  // namespace

void NotifyRxStored(uint16_t slotIndex) {
    RxWaitState *w = &rxWaits[slotIndex];
    PlatformStaticLockAcquire(&w->lock);
    w->storedPackets++;
    if (w->waiters != 0) PlatformConditionWakeAll(&w->changed);
    PlatformStaticLockRelease(&w->lock);
}

void AllowRxWaits(uint16_t slotIndex) {
    RxWaitState *w = &rxWaits[slotIndex];
    PlatformStaticLockAcquire(&w->lock);
    w->closing = false;
    PlatformStaticLockRelease(&w->lock);
}

void EndRxWaits(uint16_t slotIndex) {
    RxWaitState *w = &rxWaits[slotIndex];
    PlatformStaticLockAcquire(&w->lock);
    w->closing = true;
    PlatformConditionWakeAll(&w->changed);
    while (w->waiters != 0) PlatformConditionWait(&w->changed, &w->lock, PLATFORM_WAIT_FOREVER);
    PlatformStaticLockRelease(&w->lock);
}

extern "C" KELPO_API int32_t KELPO_WaitCANRxMsg(uint16_t slotIndex, uint8_t port, uint32_t timeoutMs) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port > 2) return RC_BAD_PORT;
    RxWaitState *w = &rxWaits[slotIndex];
    PlatformStaticLockAcquire(&w->lock);
    // Tested under the lock: a close that began after the slot check has set closing,
    // one that ended has cleared isOpen, and either keeps this wait out.
    if (w->closing || linkSlots[slotIndex].isOpen.load(std::memory_order_acquire) != 1) {
        PlatformStaticLockRelease(&w->lock);
        return RC_LINK_BASE + LINK_NOT_OPEN;
    }
    w->waiters++;
    uint32_t start = PlatformTickMs();
    int32_t result = RC_RX_EMPTY;
    for (;;) {
        uint32_t seen = w->storedPackets;
        // The rings are looked at without this lock held: no two locks at once.
        PlatformStaticLockRelease(&w->lock);
        bool waiting = AnyRecordWaits(slotIndex, port);
        PlatformStaticLockAcquire(&w->lock);
        if (waiting) {
            result = RC_OK;
            break;
        }
        bool timedOut = false;
        while (w->storedPackets == seen && !w->closing && !timedOut) {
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
            result = RC_LINK_BASE + LINK_NOT_OPEN;
            break;
        }
        if (timedOut) break;  // nothing stored since the last look at the rings
    }
    w->waiters--;
    if (w->closing && w->waiters == 0) PlatformConditionWakeAll(&w->changed);
    PlatformStaticLockRelease(&w->lock);
    return result;
}
