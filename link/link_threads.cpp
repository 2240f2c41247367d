// link_threads.cpp - the reader and writer thread of an open slot. Both block between
// events: the reader on input and the stop, the writer on the deadline of its next
// report or, with nothing to send, on the slot's work event (and the completion of a
// write it has not collected yet).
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
        // Write completions are the writer's own to collect: the wait leaves them alone.
        int happened = HidWait(slot->deviceHandle, &slot->readOverlapped, nullptr, &slot->stopEvent);
        if (happened < 0) {
            // The wait itself failed; do not turn that into a spin.
            PlatformSleep(1);
            continue;
        }
        if (happened & HID_WAIT_READ) {
            // A read that failed or brought nothing leaves zeros: a kind byte of 0,
            // which the dispatcher ignores.
            if (slot->receiveCallback != nullptr) slot->receiveCallback(slot->slotIndex, slot->readBuffer + 1);
            memset(slot->readBuffer, 0, HID_REPORT_BYTES);
            // A read that fails to start is never signalled: from then on the reader
            // only waits for the stop.
            HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped);
        }
        if (happened & HID_WAIT_STOP) slot->running.store(0, std::memory_order_relaxed);
    }
    return 0;
}

namespace {

void NoteWriteOutcome(LinkSlot *slot) {
    bool failed = HidWriteResult(slot->deviceHandle, &slot->writeOverlapped) != 0;
    slot->lastWriteError.store(failed ? LINK_WRITE_FAILED : 0, std::memory_order_relaxed);
}

// Sleeps until a put or close wakes the writer (the work event) or, while a write is in
// progress, that write completes; its outcome is then noted. Returns whether a write is
// still in progress.
bool WaitForWork(LinkSlot *slot, bool writing) {
    if (!writing) {
        PlatformEvent *events[1] = {&slot->workEvent};
        if (PlatformWaitEvents(events, 1) < 0) PlatformSleep(1);  // a failing wait is no spin
        return false;
    }
    int completed = HidWaitWrite(slot->deviceHandle, &slot->writeOverlapped, &slot->workEvent);
    if (completed < 0) PlatformSleep(1);
    if (completed != 1) return true;
    NoteWriteOutcome(slot);
    return false;
}

// Calls the idle callback, then tells whether the queue has a report now.
bool IdleTurn(LinkSlot *slot) {
    if (slot->idleCallback != nullptr) slot->idleCallback(slot->slotIndex);
    PlatformLockAcquire(&slot->queueLock);
    bool queued = QueueCount(slot) > 0;
    PlatformLockRelease(&slot->queueLock);
    return queued;
}

// Looks, without waiting, whether the write in progress has completed; if it has,
// notes its outcome. Returns whether a write is still in progress.
bool CollectWrite(LinkSlot *slot) {
    if (HidWriteDone(slot->deviceHandle, &slot->writeOverlapped) == 0) return true;
    NoteWriteOutcome(slot);
    return false;
}

}  // namespace

uint32_t WriterThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    PlatformTimer timer;
    PlatformTimerCreate(&timer);  // without one the deadline sleep is a plain sleep
    double frequency = counterFrequency.load(std::memory_order_relaxed);
    int64_t spacing = (int64_t)ceil(frequency * WRITE_SPACING_SECONDS);
    // At most one write is in progress: this thread starts it and collects its
    // completion at a later due turn, always before the next write starts.
    bool writing = false;
    // Fair turns: after a queued report that no idle call came before, the next due
    // turn calls the idle callback first even though reports wait, so that the packer
    // queues transmit frames behind them. Commands back to back then alternate with
    // transmit reports instead of holding them back for as long as they continue.
    bool idleSinceWrite = false;  // the idle callback ran since the last write started
    bool idleTurnOwed = false;
    while (slot->running.load(std::memory_order_relaxed)) {
        int64_t now = PlatformCounter();
        double elapsed = (double)(now - slot->lastWriteTime) / frequency;
        if (elapsed < WRITE_SPACING_SECONDS) {
            // Not due: sleep to the moment the next report may start. A late wake-up
            // only delays it; the spacing counts from the start of the last write.
            PlatformSleepUntil(&timer, slot->lastWriteTime + spacing);
            continue;
        }
        if (writing) writing = CollectWrite(slot);

        PlatformLockAcquire(&slot->queueLock);
        if (QueueCount(slot) <= 0) {
            PlatformLockRelease(&slot->queueLock);
            idleSinceWrite = true;
            if (IdleTurn(slot)) continue;
            // Nothing to send. Arm the wake-up, then look once more, so that a put
            // between the first look and the wait is never missed. A write still in
            // progress wakes it too, so that its outcome is noted while idle.
            slot->writerWaiting.store(1, std::memory_order_seq_cst);
            if (!IdleTurn(slot)) writing = WaitForWork(slot, writing);
            slot->writerWaiting.store(0, std::memory_order_relaxed);
            continue;
        }
        if (writing) {
            // A report is due but the write before it has not completed: wait for that
            // (or close), then look again.
            PlatformLockRelease(&slot->queueLock);
            writing = WaitForWork(slot, true);
            continue;
        }
        if (idleTurnOwed) {
            PlatformLockRelease(&slot->queueLock);
            idleTurnOwed = false;
            idleSinceWrite = true;
            IdleTurn(slot);
            continue;  // the same turn, now with the packer's report queued last
        }
        memcpy(slot->writeBuffer, slot->outputQueue[slot->queueReadIndex % QUEUE_REPORTS], HID_REPORT_BYTES);
        TakeReport(slot);  // the report leaves the queue whether or not its write starts
        idleTurnOwed = !idleSinceWrite;
        idleSinceWrite = false;
        // The write starts without the lock: on some HID stacks starting it waits until
        // the driver has taken it (Wine's, behind any other device's blocked write),
        // and a command queueing its request must never wait for that.
        PlatformLockRelease(&slot->queueLock);
        // The next report counts its millisecond from here, the moment this write
        // starts, which is at least as late as the beginning of this turn.
        slot->lastWriteTime = PlatformCounter();
        writing = HidStartWrite(slot->deviceHandle, slot->writeBuffer, &slot->writeOverlapped) == 0;
        if (!writing) slot->lastWriteError.store(LINK_WRITE_FAILED, std::memory_order_relaxed);
    }
    PlatformTimerClose(&timer);
    return 0;
}
