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
void PlatformEventSet(PlatformEvent *event);
// Close an event; closing one whose handle is 0 does nothing. Sets the handle to 0.
void PlatformEventClose(PlatformEvent *event);
// Wait without timeout until one of count (1 to 4) events is signalled. Returns the
// index of the signalled event earliest in the list and resets only that one, or -1
// when the wait itself fails.
int PlatformWaitEvents(PlatformEvent *const *events, int count);

// Start a thread running routine(argument) at raised priority: time-critical on
// Windows; elsewhere raised within the normal scheduling class, best effort, and
// never a real-time class (a writer thread spins while traffic flows). Returns 0, or
// -1 when the thread cannot be created.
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
// Sleep(0) gives up the rest of the time slice; Sleep(n) sleeps about n ms.
void PlatformSleep(uint32_t milliseconds);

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
// when the write is under way or done: overlapped's event is signalled once it has
// completed, successfully or not. Returns -1 when it failed to start; the event is
// then not signalled. Never blocks on the transfer. The report bytes and overlapped
// stay in use until completion.
int HidStartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped);
// Wait without timeout for the read to complete (result 0), the write to complete
// (1) or stopEvent (2), in that order of precedence; the one returned is consumed.
// Returns -1 when the wait itself fails.
int HidWait(HidHandle handle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped,
            PlatformEvent *stopEvent);
