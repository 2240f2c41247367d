// link_threads.cpp - the reader and writer thread of an open slot. Both block between
// events: the reader on input and the stop, the writer on the deadline of its next
// report or, with nothing to send, on the slot's work event (and the completion of a
// write it has not collected yet).
#include "link/link_threads.h"

#include <math.h>
#include <string.h>

#include "link/device_list.h"
#include "link/link_slots.h"

// Reads in a row that fail while the device is said to be there, after which it is
// taken as gone: a device that fails every read would otherwise keep the reader
// turning without a pause.
#define READ_FAILURES_GONE 64

namespace {

// Marks the slot's logger gone, once: after the last report the reader handed on, so
// a thread that sees the mark sees every frame stored before it. From here on the
// reader leaves the device handle alone, and the writer, woken, closes it.
void MarkGone(LinkSlot *slot) {
    if (slot->deviceGone.exchange(1, std::memory_order_acq_rel) != 0) return;
    if (slot->goneCallback != nullptr) slot->goneCallback(slot->slotIndex);
    PlatformEventSet(&slot->workEvent);
}

void Count(std::atomic<uint32_t> *counter) {
    counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Hands a whole report on, or counts a failed read; then starts the next read. Returns
// the failed reads in a row.
uint32_t ServeRead(LinkSlot *slot, bool whole, uint32_t failuresInARow) {
    ReadCounters *counters = &slot->readCounters;
    counters->bytes.store(counters->bytes.load(std::memory_order_relaxed) + slot->readOverlapped.transferred,
                          std::memory_order_relaxed);
    if (whole) {
        Count(&counters->reports);
        if (slot->receiveCallback != nullptr) slot->receiveCallback(slot->slotIndex, slot->readBuffer + 1);
        failuresInARow = 0;
    } else {
        Count(&counters->errors);
        failuresInARow++;
    }
    memset(slot->readBuffer, 0, HID_REPORT_BYTES);
    slot->readOverlapped.transferred = 0;
    // A read that fails to start means the device has gone; so do many failed reads.
    if (failuresInARow >= READ_FAILURES_GONE ||
        HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped) != 0) {
        MarkGone(slot);
    }
    return failuresInARow;
}

}  // namespace

uint32_t ReaderThread(void *argument) {
    LinkSlot *slot = static_cast<LinkSlot *>(argument);
    memset(slot->readBuffer, 0, HID_REPORT_BYTES);
    if (HidStartRead(slot->deviceHandle, slot->readBuffer, &slot->readOverlapped) != 0) MarkGone(slot);
    uint32_t failuresInARow = 0;
    while (slot->running.load(std::memory_order_relaxed)) {
        if (slot->deviceGone.load(std::memory_order_relaxed) != 0) {
            // No read is outstanding, and the writer may have closed the handle: the
            // wait is for the stop alone.
            PlatformEvent *events[1] = {&slot->stopEvent};
            if (PlatformWaitEvents(events, 1) < 0) {
                PlatformSleep(1);  // a failing wait is no spin
            } else {
                slot->running.store(0, std::memory_order_relaxed);
            }
            continue;
        }
        // Write completions are the writer's own to collect: the wait leaves them alone.
        int happened = HidWait(slot->deviceHandle, &slot->readOverlapped, nullptr, &slot->stopEvent);
        if (happened < 0) {
            // The wait itself failed; do not turn that into a spin.
            PlatformSleep(1);
            continue;
        }
        if (happened & (HID_WAIT_READ | HID_WAIT_READ_FAILED)) {
            failuresInARow = ServeRead(slot, (happened & HID_WAIT_READ) != 0, failuresInARow);
        }
        if (happened & HID_WAIT_GONE) MarkGone(slot);
        if (happened & HID_WAIT_STOP) slot->running.store(0, std::memory_order_relaxed);
    }
    return 0;
}

namespace {

// A report whose write failed is gone (it is not retried: a write that failed after
// the device's timeout may have reached it, and a frame must not go twice). The
// failure stays marked until an export has told it, and the layers above count what
// the report carried. writeBuffer still holds it: the next write has not started.
void NoteWriteFailed(LinkSlot *slot) {
    slot->lastWriteError.store(LINK_WRITE_FAILED, std::memory_order_relaxed);
    if (slot->writeFailedCallback != nullptr) slot->writeFailedCallback(slot->slotIndex, slot->writeBuffer + 1);
}

void NoteWriteOutcome(LinkSlot *slot) {
    if (HidWriteResult(slot->deviceHandle, &slot->writeOverlapped) != 0) NoteWriteFailed(slot);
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

// The logger has gone: the writer lets go of the device, so that the system can
// remove it (Windows keeps a removed device, and lists no logger that comes back on
// its port, while a handle to it is open). A write still in progress is collected if
// it has completed, else it is lost with the device. Later reports fail as writes to
// a gone device do. Returns false: no write is in progress any more.
bool ReleaseGoneDevice(LinkSlot *slot, bool writing) {
    if (writing) {
        if (HidWriteDone(slot->deviceHandle, &slot->writeOverlapped) != 0) {
            NoteWriteOutcome(slot);
        } else {
            NoteWriteFailed(slot);
        }
    }
    HidClose(slot->deviceHandle);
    slot->deviceHandle = 0;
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
        // Seen with acquire: the reader has let go of the handle before it marked.
        if (slot->deviceHandle != 0 && slot->deviceGone.load(std::memory_order_acquire) != 0) {
            writing = ReleaseGoneDevice(slot, writing);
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
        writing = slot->deviceHandle != 0 &&
                  HidStartWrite(slot->deviceHandle, slot->writeBuffer, &slot->writeOverlapped) == 0;
        if (!writing) NoteWriteFailed(slot);
    }
    PlatformTimerClose(&timer);
    return 0;
}
