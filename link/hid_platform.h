// hid_platform.h - the one seam between the library and the operating system: HID
// device access and the OS services (locks, events, threads, time) the link needs.
//
// Each build links exactly one HID backend (simulated logger, Linux hidraw or
// Windows) and one OS-services backend (POSIX or Windows). Nothing above this header
// includes a system header or branches on the platform. All handles are plain values
// inside fixed-size records, so slot records stay static storage; no operation here
// allocates on behalf of its caller except the enumeration, which the caller ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sizes of the HID reports every logger uses: report ID byte + one 1024-byte packet.
#define HID_REPORT_BYTES 1025
#define HID_PACKET_BYTES 1024

// ---- OS services ------------------------------------------------------------------

// A non-recursive mutual-exclusion lock, held in place (a critical section on
// Windows, a pthread mutex elsewhere).
struct PlatformLock {
    alignas(8) unsigned char storage[64];
};

// An auto-reset event: a signal wakes one wait and resets. 0 = no event.
struct PlatformEvent {
    uintptr_t handle;
};

// A thread of the library's own. 0 = no thread.
struct PlatformThread {
    uintptr_t handle;
};

typedef uint32_t (*PlatformThreadRoutine)(void *argument);

// Create a lock in place. Returns 0, or -1 when it cannot be created.
int PlatformLockCreate(PlatformLock *lock);
// Destroy a lock created by PlatformLockCreate; it must not be held.
void PlatformLockDestroy(PlatformLock *lock);
void PlatformLockAcquire(PlatformLock *lock);
void PlatformLockRelease(PlatformLock *lock);

// A lock and a condition variable that are ready in zero-filled static storage and
// need no create or destroy, so they can guard state that outlives every slot (waits
// that may meet a close, process-wide serialisation). The lock is not recursive.
struct PlatformStaticLock {
    alignas(8) unsigned char storage[64];
};
struct PlatformCondition {
    alignas(8) unsigned char storage[64];
};

#define PLATFORM_WAIT_FOREVER 0xFFFFFFFFu

void PlatformStaticLockAcquire(PlatformStaticLock *lock);
void PlatformStaticLockRelease(PlatformStaticLock *lock);
// With lock held: release it, sleep until the condition is woken or timeoutMs have
// passed (PLATFORM_WAIT_FOREVER: no limit), take it again. Returns 0 when woken, 1 on
// timeout. Wake-ups may also come without a wake: callers re-test their state.
int PlatformConditionWait(PlatformCondition *condition, PlatformStaticLock *lock, uint32_t timeoutMs);
// Wake every thread waiting on the condition (none waiting: nothing happens).
void PlatformConditionWakeAll(PlatformCondition *condition);

// Create an auto-reset, not signalled, unnamed event. Returns 0, or -1 (event->handle
// stays 0).
int PlatformEventCreate(PlatformEvent *event);
// Signal the event: the next wait on it (or the one in progress) returns and resets it.
// Signals that come before a wait are kept (as one): signal, then wait, never loses a
// wake-up. Setting an event whose handle is 0 does nothing.
void PlatformEventSet(PlatformEvent *event);
// Close an event; closing one whose handle is 0 does nothing. Sets the handle to 0.
void PlatformEventClose(PlatformEvent *event);
// Wait without timeout until one of count (1 to 4) events is signalled. Returns the
// index of the signalled event earliest in the list and resets only that one, or -1
// when the wait itself fails.
int PlatformWaitEvents(PlatformEvent *const *events, int count);
// The same wait, ending after timeoutMs milliseconds (at least that long, as the
// system's timer allows) with PLATFORM_WAIT_TIMEOUT when no event was signalled. A
// timeout of 0 only looks; PLATFORM_WAIT_FOREVER waits without timeout.
#define PLATFORM_WAIT_TIMEOUT (-2)
int PlatformWaitEventsTimeout(PlatformEvent *const *events, int count, uint32_t timeoutMs);

// Start a thread running routine(argument) at raised priority: time-critical on
// Windows; elsewhere raised within the normal scheduling class, best effort, and
// never a real-time class, with the finest timer slack the system gives (so that a
// sleep to a deadline ends as close to it as it can). Returns 0, or -1 when the
// thread cannot be created.
int PlatformThreadStart(PlatformThread *thread, PlatformThreadRoutine routine, void *argument);
// Block until the thread has ended.
void PlatformThreadJoin(PlatformThread *thread);
// Release the handle of an ended (joined) thread. Sets the handle to 0.
void PlatformThreadClose(PlatformThread *thread);

// High-resolution monotonic counter and its rate in counts per second.
int64_t PlatformCounter(void);
int64_t PlatformCounterFrequency(void);
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t PlatformTickMs(void);
// Sleeps about n ms, n at least 1.
void PlatformSleep(uint32_t milliseconds);

// What one thread sleeps on to reach a deadline of the counter: a high-resolution
// waitable timer on Windows where the system has them and it wakes closer to a
// deadline than a plain sleep does; nothing elsewhere. handle 0 = none.
struct PlatformTimer {
    uintptr_t handle;
    // 1 while this timer holds the system timer resolution raised to 1 ms (Windows,
    // plain sleeps), so that a sleep ends within about 1 ms and not a whole timer tick
    // later; lowered again by PlatformTimerClose.
    uint32_t raisedResolution;
};
// Make the timer for the calling thread's own sleeps. Returns 0, or -1 when the
// deadline sleeps are plain sleeps (timer->handle stays 0): where no high-resolution
// timer can be had, or where one wakes later than a plain sleep (measured once per
// process, on the first call, in a few sleeps of about a millisecond each).
int PlatformTimerCreate(PlatformTimer *timer);
// Close the timer; closing one whose handle is 0 does nothing. Sets the handle to 0
// and lowers a raised timer resolution.
void PlatformTimerClose(PlatformTimer *timer);
// Sleep until PlatformCounter() has reached deadline, an absolute counter value;
// returns at once when it has. Never returns sooner; how much later is the system's
// wake-up latency (microseconds with clock_nanosleep or a high-resolution timer, up
// to a timer period with 1 ms sleeps). Only the thread that made the timer uses it.
void PlatformSleepUntil(PlatformTimer *timer, int64_t deadline);

// ---- What the OS services call -----------------------------------------------------

// The library's load and unload hooks (api/library_hooks.cpp), which the OS-services
// backend calls from the platform's load mechanism (a constructor/destructor pair on
// POSIX, DllMain on Windows). Load creates the ring locks of every slot's buffer block
// and clears the blocks; unload destroys them, unless a slot is still open. Open slots
// are not closed and the device list is not freed.
void LibraryLoadHook(void);
void LibraryUnloadHook(void);

// ---- HID device access ------------------------------------------------------------

// An open HID interface. 0 = none.
typedef uintptr_t HidHandle;

// The set of present HID interfaces, as HidEnumBegin captured it.
struct HidEnumeration {
    uintptr_t state[8];
};

// Control block of one overlapped transfer: its completion event (created by the
// caller) and the backend's own state. All of it but the event is zero when the slot
// hands it to the first transfer.
struct HidOverlapped {
    PlatformEvent event;
    // Bytes the last completed read delivered, report ID included (0 when it failed);
    // set by the backend before it reports the completion.
    uint32_t transferred;
    alignas(8) unsigned char storage[96];
};

// Capture the set of present HID interfaces. Returns 0, or -1 when the set cannot be
// obtained (nothing to end then).
int HidEnumBegin(HidEnumeration *enumeration);
// Returns 1 when the set has an interface at index (0, 1, 2, ...) and writes the size
// its path needs, NUL included, to *pathSize (0 when the path cannot be fetched);
// returns 0 when the index runs out.
int HidEnumNext(HidEnumeration *enumeration, uint32_t index, uint32_t *pathSize);
// Copy the NUL-terminated path of interface index into buffer of size bytes, as
// HidEnumNext gave the size. Returns 0, or -1 when the fetch fails. The path is a
// narrow string; characters 12 to 15 carry the vendor ID and 21 to 24 the product
// ID in hexadecimal, and it is stable while the device stays attached.
int HidEnumGetPath(HidEnumeration *enumeration, uint32_t index, char *buffer, uint32_t size);
// Release the set.
void HidEnumEnd(HidEnumeration *enumeration);

// Open an interface shared, for reading and writing, without overlapped I/O (the
// probe). Fails while another open holds it exclusively. Returns 0 on failure.
HidHandle HidOpenShared(const char *path);
// Read the serial-number string into 256 UTF-16 units (512 bytes), NUL-terminated.
// Returns 0, or -1 when it cannot be read.
int HidGetSerialString(HidHandle handle, uint16_t *buffer);
// Read the usage page and usage of the top-level collection. Returns 0, or -1 when
// the capabilities cannot be read.
int HidGetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage);

// Open an interface exclusively for overlapped transfers. Returns 0 on failure.
HidHandle HidOpenExclusive(const char *path);
// Close a handle; transfers still pending on it end. Closing 0 does nothing.
void HidClose(HidHandle handle);

// Start reading one input report into buffer (HID_REPORT_BYTES: report ID byte, then
// the 1024-byte packet). Returns 0 when the read is under way or done: overlapped's
// event is then signalled once it has completed (a read that completes with an error
// leaves the buffer as it was). Returns -1 when the read failed to start (the device
// is gone); the event is then not signalled. The buffer and overlapped stay in use
// until completion.
int HidStartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped);
// Start writing one output report (HID_REPORT_BYTES, report ID 0 first). Returns 0
// when the write is under way or done; HidWriteDone tells when it has completed,
// successfully or not (HidWriteResult tells which), and HidWaitWrite waits for it;
// overlapped's event is the backend's means to that (a write that completed within
// this call may leave it alone), so no caller waits on the event itself. Returns -1
// when it failed to start. Never blocks on the transfer. The report bytes and overlapped stay in use
// until completion.
int HidStartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped);
// Looks, without waiting, whether the write on overlapped has completed: 1 when it has
// (the completion is consumed, signal included), 0 while it is in progress. Called by
// the thread that started the write, only while one is in progress; cheap (no system
// call where the backend can avoid one).
int HidWriteDone(HidHandle handle, HidOverlapped *overlapped);
// Waits until the write on overlapped completes (returns 1, the completion consumed as
// by HidWriteDone) or wake is signalled (returns 0, the signal consumed); -1 when the
// wait itself fails. Same caller rules as HidWriteDone.
int HidWaitWrite(HidHandle handle, HidOverlapped *overlapped, PlatformEvent *wake);
// The outcome of the write on overlapped, once it is known to have completed (by
// HidWriteDone, or HidWait's HID_WAIT_WRITE): 0 when the whole report was written, -1
// when the write completed with an error (the device timed out, refused or vanished,
// or took only part of the report).
int HidWriteResult(HidHandle handle, HidOverlapped *overlapped);

// What HidWait reports, as a set: every one of these that has happened is consumed
// and reported together, so that a flood of one can never hold back another.
#define HID_WAIT_READ 1   // the read completed with a whole report in the buffer
#define HID_WAIT_WRITE 2  // the write completed
#define HID_WAIT_STOP 4   // stopEvent was signalled
// The read completed with an error or with fewer bytes than a report, while the device
// is still there: nothing in the buffer is to be parsed; the next read may start.
#define HID_WAIT_READ_FAILED 8
// The device has gone (unplugged, reset or powered off): the read in progress ended
// without a report and no read starts again. Reported once.
#define HID_WAIT_GONE 16
// Wait without timeout until the read or the write completes or stopEvent is
// signalled. writeOverlapped may be null: then only the read and the stop count, and a
// write's completion is left alone for HidWriteDone. Returns the nonzero set of
// HID_WAIT_ bits, or -1 when the wait itself fails.
int HidWait(HidHandle handle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped, PlatformEvent *stopEvent);
