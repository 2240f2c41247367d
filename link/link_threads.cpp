// link_threads.cpp - the reader and writer thread of an open slot. Both block between
// events: the reader on the device and the stop, the writer on the deadline of its
// next report or, with nothing to send, on the slot's work event.
#include "link/link_threads.h"

#include <math.h>
#include <string.h>

#include "link/device_list.h"
#include "link/link_slots.h"

uint32_t ReaderThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    memset(slot->readBuffer, 0, HID_REPORT_BYTES);
    HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped);
    while (slot->running.load(std::memory_order_relaxed)) {
        int happened = HidWait(slot->deviceHandle, &slot->readOverlapped, &slot->writeOverlapped, &slot->stopEvent);
        if (happened < 0) {
            // The wait itself failed; do not turn that into a spin.
            PlatformSleep(1);
            continue;
        }
        // Everything that happened is served in this one turn, so input arriving back
        // to back cannot hold back a write completion.
        if (happened & HID_WAIT_WRITE) {
            bool failed = HidWriteResult(slot->deviceHandle, &slot->writeOverlapped) != 0;
            slot->lastWriteError.store(failed ? LINK_WRITE_FAILED : 0, std::memory_order_relaxed);
            slot->writeInProgress.store(0, std::memory_order_seq_cst);
            WakeWriter(slot);  // a report may be waiting for this write to end
        }
        if (happened & HID_WAIT_READ) {
            // A read that failed or brought nothing leaves zeros: a kind byte of 0,
            // which the dispatcher ignores.
            if (slot->receiveCallback != nullptr) slot->receiveCallback(slot->slotIndex, slot->readBuffer + 1);
            memset(slot->readBuffer, 0, HID_REPORT_BYTES);
            // A read that fails to start is never signalled: from then on the reader
            // only serves write completions and the stop.
            HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped);
        }
        if (happened & HID_WAIT_STOP) slot->running.store(0, std::memory_order_relaxed);
    }
    return 0;
}

namespace {

// Sleeps on the work event until a put or close wakes the writer.
void WaitForWork(LinkSlot *slot) {
    PlatformEvent *events[1] = {&slot->workEvent};
    if (PlatformWaitEvents(events, 1) < 0) PlatformSleep(1);  // a failing wait is no spin
}

// Calls the idle callback, then tells whether the queue has a report now.
bool IdleTurn(LinkSlot *slot) {
    if (slot->idleCallback != nullptr) slot->idleCallback(slot->slotIndex);
    PlatformLockAcquire(&slot->queueLock);
    bool queued = QueueCount(slot) > 0;
    PlatformLockRelease(&slot->queueLock);
    return queued;
}

}  // namespace

uint32_t WriterThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    PlatformTimer timer;
    PlatformTimerCreate(&timer);  // without one the deadline sleep goes in 1 ms steps
    double frequency = counterFrequency.load(std::memory_order_relaxed);
    int64_t spacing = (int64_t)ceil(frequency * WRITE_SPACING_SECONDS);
    while (slot->running.load(std::memory_order_relaxed)) {
        int64_t now = PlatformCounter();
        double elapsed = (double)(now - slot->lastWriteTime) / frequency;
        if (elapsed < WRITE_SPACING_SECONDS) {
            // Not due: sleep to the moment the next report may start. A late wake-up
            // only delays it; the spacing counts from the start of the last write.
            PlatformSleepUntil(&timer, slot->lastWriteTime + spacing);
            continue;
        }

        PlatformLockAcquire(&slot->queueLock);
        if (QueueCount(slot) <= 0) {
            PlatformLockRelease(&slot->queueLock);
            if (IdleTurn(slot)) continue;
            // Nothing to send. Arm the wake-up, then look once more, so that a put
            // between the first look and the wait is never missed.
            slot->writerWaiting.store(1, std::memory_order_seq_cst);
            if (!IdleTurn(slot)) WaitForWork(slot);
            slot->writerWaiting.store(0, std::memory_order_relaxed);
            continue;
        }
        if (slot->writeInProgress.load(std::memory_order_acquire)) {
            PlatformLockRelease(&slot->queueLock);  // the report waits for the write to end
            slot->writerWaiting.store(1, std::memory_order_seq_cst);
            if (slot->writeInProgress.load(std::memory_order_seq_cst)) WaitForWork(slot);
            slot->writerWaiting.store(0, std::memory_order_relaxed);
            continue;
        }
        memcpy(slot->writeBuffer, slot->outputQueue[slot->queueReadIndex % QUEUE_REPORTS], HID_REPORT_BYTES);
        slot->writeInProgress.store(1, std::memory_order_relaxed);
        TakeReport(slot);  // the report leaves the queue whether or not its write starts
        // The write starts without the lock: on some HID stacks starting it waits until
        // the driver has taken it (Wine's, behind any other device's blocked write),
        // and a command queueing its request must never wait for that.
        PlatformLockRelease(&slot->queueLock);
        // The next report counts its millisecond from here, the moment this write
        // starts, which is at least as late as the beginning of this turn.
        slot->lastWriteTime = PlatformCounter();
        if (HidStartWrite(slot->deviceHandle, slot->writeBuffer, &slot->writeOverlapped) != 0) {
            slot->lastWriteError.store(LINK_WRITE_FAILED, std::memory_order_relaxed);
            slot->writeInProgress.store(0, std::memory_order_relaxed);
        }
    }
    PlatformTimerClose(&timer);
    return 0;
}
