// link_threads.cpp - the reader and writer thread of an open slot.
#include "link_threads.h"

#include <string.h>

#include "device_list.h"
#include "link_slots.h"

uint32_t ReaderThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    memset(slot->readBuffer, 0, HID_REPORT_BYTES);
    HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped);
    while (slot->running.load(std::memory_order_relaxed)) {
        switch (HidWait(slot->deviceHandle, &slot->readOverlapped, &slot->writeOverlapped, &slot->stopEvent)) {
        case 0:
            // A read that failed or brought nothing leaves zeros: a kind byte of 0,
            // which the dispatcher ignores.
            if (slot->receiveCallback != nullptr) slot->receiveCallback(slot->slotIndex, slot->readBuffer + 1);
            memset(slot->readBuffer, 0, HID_REPORT_BYTES);
            // A read that fails to start is never signalled: from then on the reader
            // only serves write completions and the stop.
            HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped);
            break;
        case 1:
            slot->lastWriteError.store(0, std::memory_order_relaxed);
            slot->writeInProgress.store(0, std::memory_order_release);
            break;
        case 2:
            slot->running.store(0, std::memory_order_relaxed);
            break;
        default:
            // The wait itself failed; do not turn that into a spin.
            PlatformSleep(1);
            break;
        }
    }
    return 0;
}

uint32_t WriterThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    bool burst = false;
    uint32_t idleTurns = 0;
    while (slot->running.load(std::memory_order_relaxed)) {
        if (burst) {
            PlatformSleep(0);
            if (idleTurns > BURST_IDLE_TURNS) burst = false;
        } else {
            PlatformSleep(1);
        }
        int64_t now = PlatformCounter();
        double elapsed = (double)(now - slot->lastWriteTime) / counterFrequency.load(std::memory_order_relaxed);
        if (elapsed < WRITE_SPACING_SECONDS) continue;

        idleTurns++;
        PlatformLockAcquire(&slot->queueLock);
        if (QueueCount(slot) <= 0) {
            PlatformLockRelease(&slot->queueLock);
            if (slot->idleCallback != nullptr) slot->idleCallback(slot->slotIndex);
            continue;
        }
        if (slot->writeInProgress.load(std::memory_order_acquire)) {
            PlatformLockRelease(&slot->queueLock);  // the report waits for the next turn
            continue;
        }
        idleTurns = 0;
        slot->lastWriteTime = now;
        memcpy(slot->writeBuffer, slot->outputQueue[slot->queueReadIndex % QUEUE_REPORTS], HID_REPORT_BYTES);
        slot->writeInProgress.store(1, std::memory_order_relaxed);
        if (HidStartWrite(slot->deviceHandle, slot->writeBuffer, &slot->writeOverlapped) != 0) {
            slot->lastWriteError.store(LINK_WRITE_FAILED, std::memory_order_relaxed);
            slot->writeInProgress.store(0, std::memory_order_relaxed);
        }
        TakeReport(slot);  // the report leaves the queue whether or not its write started
        burst = true;
        PlatformLockRelease(&slot->queueLock);
    }
    return 0;
}
