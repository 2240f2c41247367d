// link_slots.cpp - the slot table, the slot check and the output queue of each slot.
#include "link/link_slots.h"

#include <string.h>

LinkSlot linkSlots[MAX_SLOTS];
int32_t openSlotCount;

int32_t CheckSlot(uint16_t slotIndex) {
    if (slotIndex >= MAX_SLOTS) return LINK_BAD_SLOT;
    if (linkSlots[slotIndex].isOpen.load(std::memory_order_acquire) != 1) return LINK_NOT_OPEN;
    return 0;
}

bool SlotDeviceGone(uint16_t slotIndex) {
    return linkSlots[slotIndex].deviceGone.load(std::memory_order_acquire) != 0;
}

extern "C" KELPO_API int32_t KELPO_GetDeviceState(uint16_t slotIndex, uint8_t *state) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    *state = SlotDeviceGone(slotIndex) ? KELPO_DEVICE_GONE : KELPO_DEVICE_PRESENT;
    return RC_OK;
}

extern "C" KELPO_API int32_t KELPO_GetReadCounts(uint16_t slotIndex, uint32_t *reports, uint32_t *failedReads) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    const ReadCounters &counters = linkSlots[slotIndex].readCounters;
    *reports = counters.reports.load(std::memory_order_relaxed);
    *failedReads = counters.errors.load(std::memory_order_relaxed);
    return RC_OK;
}

int32_t GetLastWriteError(uint16_t slotIndex) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return code;
    return (int32_t)linkSlots[slotIndex].lastWriteError.load(std::memory_order_relaxed);
}

int32_t TakeWriteFailure(uint16_t slotIndex) {
    return (int32_t)linkSlots[slotIndex].lastWriteError.exchange(0, std::memory_order_relaxed);
}

int32_t SubmitPacket(uint32_t slotIndex, const uint8_t *packet, uint32_t length) {
    int32_t code = CheckSlot((uint16_t)slotIndex);
    if (code != 0) return code;
    if (length > HID_PACKET_BYTES) return LINK_TOO_LONG;
    LinkSlot *slot = &linkSlots[(uint16_t)slotIndex];
    PlatformLockAcquire(&slot->queueLock);
    int32_t queued = QueueReport(slot, packet, length);
    PlatformLockRelease(&slot->queueLock);
    if (queued < 0) return LINK_QUEUE_FULL;
    WakeWriter(slot);
    return 0;
}

// The put happened before this look at writerWaiting, and the writer sets the flag
// before its last look for work: either that look sees the put, or this one sees the
// flag. The event keeps a signal that comes before the writer waits.
void WakeWriter(LinkSlot *slot) {
    if (slot->writerWaiting.load(std::memory_order_seq_cst) != 0) PlatformEventSet(&slot->workEvent);
}

int32_t QueueReport(LinkSlot *slot, const uint8_t *packet, uint32_t length) {
    if (slot->queueCount + 1 > QUEUE_REPORTS) return -1;
    uint8_t *entry = slot->outputQueue[slot->queueWriteIndex % QUEUE_REPORTS];
    memset(entry, 0, HID_REPORT_BYTES);  // report ID 0 and the zero fill behind the packet
    if (length != 0) memcpy(entry + 1, packet, length);
    slot->queueWriteIndex++;
    slot->queueCount++;
    return slot->queueCount;
}

int32_t TakeReport(LinkSlot *slot) {
    slot->queueReadIndex++;
    slot->queueCount--;
    return slot->queueCount;
}

int32_t QueueCount(const LinkSlot *slot) {
    return slot->queueCount;
}
