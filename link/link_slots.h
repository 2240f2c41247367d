// link_slots.h - the eight link slots (one per open logger) and their output queues.
//
// open and close (on the caller's thread) prepare and release a slot; while it is open
// its reader and writer threads run on it. Fields the threads read are set before they
// start and stay unchanged until both have ended, but for deviceHandle.
#pragma once

#include <stdint.h>
#include <atomic>

#include "link/hid_platform.h"
#include "quorix_kelpo.h"

#define MAX_SLOTS KELPO_MAX_SLOTS  // the slots of the public header
#define QUEUE_REPORTS 8

// Called on the reader thread for every input report: the 1024 bytes behind the report
// ID, valid only during the call.
typedef void (*ReceiveCallback)(uint16_t slotIndex, const uint8_t *packet);
// Called on the writer thread when a due turn finds the output queue empty, and on the
// due turn after a queued report that no call came before (so that what it queues gets
// every other report while others keep the queue busy); no lock is held. Its result is
// ignored. When the queue is still empty after the call, the writer
// sleeps until SubmitPacket or WakeWriter wakes it: whatever feeds the callback calls
// WakeWriter after each put.
typedef int32_t (*IdleCallback)(uint16_t slotIndex);
// Called on the caller's thread when a slot's life changes (see SlotCallbacks).
typedef void (*SlotCallback)(uint16_t slotIndex);
// Called on the writer thread for a report whose write failed to start or completed
// with an error: the 1024 bytes behind its report ID, valid only during the call.
typedef void (*WriteFailedCallback)(uint16_t slotIndex, const uint8_t *packet);

// What the layers above the link hand a slot at open, so that the link calls them
// without knowing them: the callbacks of its two threads and the ends of its life.
// Any of them may be absent.
struct SlotCallbacks {
    ReceiveCallback receive;          // reader thread, every input report
    IdleCallback idle;                // writer thread, the output queue empty
    SlotCallback starting;            // open, before the threads start: the state above made ready
    SlotCallback ending;              // close first of all, and an open that fails after starting
    SlotCallback gone;                // reader thread, once, when the logger has gone
    WriteFailedCallback writeFailed;  // writer thread, each report whose write failed
};

// What the reader counts of its completed reads since open; tests and the benchmark
// read them. Written by the reader thread only.
struct ReadCounters {
    std::atomic<uint32_t> reports;  // reads that brought a whole report
    std::atomic<uint32_t> errors;   // reads that completed with an error or short
    std::atomic<uint64_t> bytes;    // bytes all completed reads delivered
};

struct LinkSlot {
    // 1 while open; the only field CheckSlot reads. Set with release once the slot is
    // prepared, read with acquire, so a thread that sees it open sees the slot whole.
    std::atomic<uint8_t> isOpen;
    uint16_t slotIndex;  // handed to both callbacks
    // Closed and set to 0 by the writer once the logger has gone (deviceGone set); the
    // reader no longer uses it then.
    HidHandle deviceHandle;
    uint16_t productId;
    uint32_t serialNumber;
    uint64_t entryId;  // the device-list entry this slot opened (its IDs may have a twin)
    // The output queue, guarded by queueLock: complete reports (ID 0, packet, zero fill).
    uint8_t outputQueue[QUEUE_REPORTS][HID_REPORT_BYTES];
    uint32_t queueWriteIndex;  // reports put since open; wraps at 2^32 (a multiple of 8)
    uint32_t queueReadIndex;   // reports taken since open
    int32_t queueCount;        // reports waiting, 0 to 8
    ReceiveCallback receiveCallback;
    IdleCallback idleCallback;
    SlotCallback endingCallback;              // called by close; caller's thread
    SlotCallback goneCallback;                // called by the reader once the logger has gone
    WriteFailedCallback writeFailedCallback;  // called by the writer for each failed report
    // 0 while the logger is there, 1 from the moment the reader saw it gone until the
    // next open of the slot; set once, with release, after the last report it handed on.
    std::atomic<uint8_t> deviceGone;
    ReadCounters readCounters;
    std::atomic<uint32_t> running;  // 1 from open until the reader sees stopEvent
    int64_t lastWriteTime;          // writer thread only, once open
    // 0, or LINK_WRITE_FAILED from a write that failed (to start, or completed with an
    // error) until an export has returned it: later writes that succeed leave it.
    std::atomic<uint32_t> lastWriteError;
    PlatformLock queueLock;
    HidOverlapped writeOverlapped;
    // The report whose write is in progress. It lives with the slot, not on the writer's
    // stack, because a write may still be in progress when the writer ends.
    uint8_t writeBuffer[HID_REPORT_BYTES];
    HidOverlapped readOverlapped;
    PlatformEvent stopEvent;
    PlatformThread readerThread;
    PlatformThread writerThread;
    // The reader's receive buffer, kept with the slot for the same reason as writeBuffer:
    // a read is still outstanding when the reader ends.
    uint8_t readBuffer[HID_REPORT_BYTES];
    // Wakes a writer that sleeps for want of work: signalled by WakeWriter when
    // writerWaiting is set, and by close. Created at open, closed at close.
    PlatformEvent workEvent;
    // 1 from the moment the writer starts its last look for work before it sleeps on
    // workEvent until it wakes; a put seen after that look wakes it.
    std::atomic<uint32_t> writerWaiting;
};

extern LinkSlot linkSlots[MAX_SLOTS];
extern int32_t openSlotCount;

// 0 for an open slot, LINK_BAD_SLOT for an index of 8 or more, LINK_NOT_OPEN otherwise.
int32_t CheckSlot(uint16_t slotIndex);
// Whether the logger of an open slot has gone (the caller has checked the slot).
bool SlotDeviceGone(uint16_t slotIndex);
// The slot tests of CheckSlot, then the slot's lastWriteError (0 or LINK_WRITE_FAILED),
// left as it is.
int32_t GetLastWriteError(uint16_t slotIndex);
// The slot's lastWriteError (the caller has checked the slot), cleared in the same
// step: a failed write is told once, by the first export that returns it.
int32_t TakeWriteFailure(uint16_t slotIndex);
// Queues one packet of at most 1024 bytes. Returns a bare link code: 0, LINK_BAD_SLOT,
// LINK_NOT_OPEN, LINK_TOO_LONG or LINK_QUEUE_FULL. Takes queueLock; any thread.
int32_t SubmitPacket(uint32_t slotIndex, const uint8_t *packet, uint32_t length);

// Wakes the slot's writer if it sleeps for want of work. Called after every put that
// gives the writer work: a packet queued, a frame put into a transmit ring. Any thread;
// no lock needed.
void WakeWriter(LinkSlot *slot);

// Queue primitives; the caller holds queueLock.
int32_t QueueReport(LinkSlot *slot, const uint8_t *packet, uint32_t length);
int32_t TakeReport(LinkSlot *slot);
int32_t QueueCount(const LinkSlot *slot);
