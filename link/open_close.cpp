// open_close.cpp - the open turns a listed logger into an open slot with its two
// threads running; the close stops them and releases what the open made.
#include "link/open_close.h"

#include <string.h>

#include "link/device_list.h"
#include "link/link_slots.h"
#include "link/link_threads.h"

// Releases what an open created, in reverse order. The threads have ended (or never
// started) and the handle is closed last but one, after the threads stopped using it.
static void ReleaseSlotResources(LinkSlot *slot, bool locksCreated) {
    HidClose(slot->deviceHandle);
    slot->deviceHandle = 0;
    PlatformThreadClose(&slot->readerThread);
    PlatformThreadClose(&slot->writerThread);
    PlatformEventClose(&slot->readOverlapped.event);
    PlatformEventClose(&slot->writeOverlapped.event);
    PlatformEventClose(&slot->stopEvent);
    PlatformEventClose(&slot->workEvent);
    if (locksCreated) PlatformLockDestroy(&slot->queueLock);
}

static void StopThreads(LinkSlot *slot, bool writerStarted) {
    PlatformEventSet(&slot->stopEvent);
    // Also ends a reader whose wait keeps failing and so never sees the stop event.
    slot->running.store(0, std::memory_order_relaxed);
    PlatformEventSet(&slot->workEvent);  // a writer with nothing to send sleeps on it
    PlatformThreadJoin(&slot->readerThread);
    if (writerStarted) PlatformThreadJoin(&slot->writerThread);
}

static void PrepareSlot(LinkSlot *slot, uint16_t index, const DeviceEntry *entry, const SlotCallbacks *callbacks) {
    slot->productId = entry->productId;
    slot->serialNumber = entry->serialNumber;
    slot->entryId = entry->entryId;
    slot->slotIndex = index;
    memset(slot->outputQueue, 0, sizeof slot->outputQueue);
    slot->queueWriteIndex = 0;
    slot->queueReadIndex = 0;
    slot->queueCount = 0;
    memset(&slot->readOverlapped, 0, sizeof slot->readOverlapped);
    memset(&slot->writeOverlapped, 0, sizeof slot->writeOverlapped);
    slot->stopEvent.handle = 0;
    slot->readerThread.handle = 0;
    slot->writerThread.handle = 0;
    slot->lastWriteTime = PlatformCounter();
    slot->lastWriteError.store(0, std::memory_order_relaxed);
    slot->receiveCallback = callbacks->receive;
    slot->idleCallback = callbacks->idle;
    slot->endingCallback = callbacks->ending;
    slot->goneCallback = callbacks->gone;
    slot->writeFailedCallback = callbacks->writeFailed;
    slot->deviceGone.store(0, std::memory_order_relaxed);
    slot->readCounters.reports.store(0, std::memory_order_relaxed);
    slot->readCounters.errors.store(0, std::memory_order_relaxed);
    slot->readCounters.bytes.store(0, std::memory_order_relaxed);
}

static void EndAbove(const LinkSlot *slot, uint16_t index) {
    if (slot->endingCallback != nullptr) slot->endingCallback(index);
}

static int32_t OpenSlot(uint16_t productId, uint32_t serialNumber, const SlotCallbacks *callbacks,
                        uint16_t *slotIndexOut) {
    if (openSlotCount >= MAX_SLOTS) return RC_LINK_BASE + LINK_TOO_MANY;
    DeviceEntry *entry = FindEntryByIds(productId, serialNumber);
    if (entry == nullptr) return RC_LINK_BASE + LINK_NO_DEVICE;
    uint16_t index = 0;
    while (index < MAX_SLOTS && linkSlots[index].isOpen.load(std::memory_order_relaxed) == 1) index++;
    if (index == MAX_SLOTS) return RC_LINK_BASE + LINK_NO_DEVICE;
    if (entry->inUse == 1) return RC_LINK_BASE + LINK_IN_USE;

    LinkSlot *slot = &linkSlots[index];
    PrepareSlot(slot, index, entry, callbacks);
    slot->deviceHandle = HidOpenExclusive(entry->interfacePath);
    if (slot->deviceHandle == 0) return RC_LINK_BASE + LINK_BAD_SLOT;
    slot->running.store(1, std::memory_order_relaxed);

    // Anything that cannot be created fails the whole open cleanly: the slot stays free
    // and the logger not in use.
    bool eventsMade = PlatformEventCreate(&slot->readOverlapped.event) == 0 &&
                      PlatformEventCreate(&slot->writeOverlapped.event) == 0 &&
                      PlatformEventCreate(&slot->stopEvent) == 0 && PlatformEventCreate(&slot->workEvent) == 0;
    if (!eventsMade || PlatformLockCreate(&slot->queueLock) != 0) {
        ReleaseSlotResources(slot, false);
        return RC_LINK_BASE + LINK_BAD_SLOT;
    }
    if (callbacks->starting != nullptr) callbacks->starting(index);

    // The writer's packer submits through the slot check, so the slot is marked open
    // before the threads start, like every other field they read.
    slot->isOpen.store(1, std::memory_order_release);
    bool readerStarted = PlatformThreadStart(&slot->readerThread, ReaderThread, slot) == 0;
    if (!readerStarted || PlatformThreadStart(&slot->writerThread, WriterThread, slot) != 0) {
        if (readerStarted) StopThreads(slot, false);
        EndAbove(slot, index);
        slot->isOpen.store(0, std::memory_order_release);
        ReleaseSlotResources(slot, true);
        return RC_LINK_BASE + LINK_BAD_SLOT;
    }
    entry->inUse = 1;
    *slotIndexOut = index;
    openSlotCount++;
    return RC_OK;
}

int32_t OpenLinkSlot(uint16_t productId, uint32_t serialNumber, const SlotCallbacks *callbacks,
                     uint16_t *slotIndexOut) {
    PlatformStaticLockAcquire(&deviceListLock);
    int32_t result = OpenSlot(productId, serialNumber, callbacks, slotIndexOut);
    PlatformStaticLockRelease(&deviceListLock);
    return result;
}

static int32_t CloseSlot(uint16_t slotIndex) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    LinkSlot *slot = &linkSlots[slotIndex];
    // The entry this slot opened, not the first with its IDs: two loggers without serial
    // numbers share them. Gone from the list, it has no mark to clear.
    DeviceEntry *entry = FindEntryById(slot->entryId);
    if (entry != nullptr) entry->inUse = 0;
    EndAbove(slot, slotIndex);
    StopThreads(slot, true);
    ReleaseSlotResources(slot, true);
    openSlotCount--;
    slot->isOpen.store(0, std::memory_order_release);
    slot->slotIndex = 0;
    return RC_OK;
}

int32_t CloseLinkSlot(uint16_t slotIndex) {
    PlatformStaticLockAcquire(&deviceListLock);
    int32_t result = CloseSlot(slotIndex);
    PlatformStaticLockRelease(&deviceListLock);
    return result;
}
