// hid_win32.cpp - HID access of the platform seam on Windows: SetupAPI enumeration of
// the HID interface class, the HID class library for the serial-number string and
// the top-level capabilities, and overlapped file I/O on the interface.
#include <windows.h>

#include <setupapi.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// The HID class library headers carry no C++ linkage of their own.
extern "C" {
#include <hidsdi.h>
}

#include "link/hid_platform.h"

static_assert(sizeof(OVERLAPPED) <= sizeof(HidOverlapped::storage), "overlapped storage too small");
static_assert(alignof(OVERLAPPED) <= 8, "overlapped storage misaligned");

// ---- Enumeration ------------------------------------------------------------------

// What one enumeration holds between its calls: the interface set, the interface that
// HidEnumNext looked at last (HidEnumGetPath fetches its detail), and one detail
// record buffer reused for every fetch.
struct EnumState {
    HDEVINFO set;
    GUID hidGuid;
    SP_DEVICE_INTERFACE_DATA current;
    uint32_t currentIndex;
    bool haveCurrent;
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail;
    DWORD detailCapacity;
};

static const DWORD DETAIL_PATH_OFFSET = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

static EnumState *State(HidEnumeration *enumeration) {
    return reinterpret_cast<EnumState *>(enumeration->state[0]);
}

int HidEnumBegin(HidEnumeration *enumeration) {
    memset(enumeration, 0, sizeof *enumeration);
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set = SetupDiGetClassDevsA(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return -1;
    EnumState *state = new (std::nothrow) EnumState{};
    if (state == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return -1;
    }
    state->set = set;
    state->hidGuid = hidGuid;
    enumeration->state[0] = reinterpret_cast<uintptr_t>(state);
    return 0;
}

int HidEnumNext(HidEnumeration *enumeration, uint32_t index, uint32_t *pathSize) {
    EnumState *state = State(enumeration);
    *pathSize = 0;
    state->haveCurrent = false;
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(state->set, nullptr, &state->hidGuid, index, &data)) return 0;
    state->current = data;
    state->currentIndex = index;
    state->haveCurrent = true;
    // The size query fails by design (no buffer) and reports the record size needed.
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(state->set, &state->current, nullptr, 0, &required, nullptr);
    if (required > DETAIL_PATH_OFFSET) *pathSize = required - DETAIL_PATH_OFFSET;
    return 1;
}

int HidEnumGetPath(HidEnumeration *enumeration, uint32_t index, char *buffer, uint32_t size) {
    EnumState *state = State(enumeration);
    // The detail belongs to the interface HidEnumNext reported just before.
    if (!state->haveCurrent || state->currentIndex != index || size == 0) return -1;
    DWORD detailSize = DETAIL_PATH_OFFSET + size;
    if (detailSize > state->detailCapacity) {
        void *grown = realloc(state->detail, detailSize);
        if (grown == nullptr) return -1;
        state->detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(grown);
        state->detailCapacity = detailSize;
    }
    state->detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(state->set, &state->current, state->detail, detailSize, nullptr, nullptr)) {
        return -1;
    }
    size_t length = strnlen(state->detail->DevicePath, size - 1);
    memcpy(buffer, state->detail->DevicePath, length);
    buffer[length] = '\0';
    return 0;
}

void HidEnumEnd(HidEnumeration *enumeration) {
    EnumState *state = State(enumeration);
    if (state == nullptr) return;
    SetupDiDestroyDeviceInfoList(state->set);
    free(state->detail);
    delete state;
    enumeration->state[0] = 0;
}

// ---- Probe: serial number and capabilities ---------------------------------------

static HidHandle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<HidHandle>(handle);
}

static HANDLE ToHandle(HidHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// ---- Exclusivity across processes --------------------------------------------------

// Not every HID stack honours a share mode of 0 on a HID interface (Wine's lets a
// second process open it), so an exclusive open also holds a named mutex made from
// the interface path, seen by every process of the session: it exists exactly while
// some open holds the interface exclusively.
static void ExclusiveLockName(const char *path, char *name, size_t size) {
    snprintf(name, size, "Local\\QUORIX_KELPO %s", path);
    for (char *c = name + strlen("Local\\"); *c != '\0'; ++c) {
        if (*c == '\\') *c = '#';  // a backslash would name a namespace
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
    }
}

// The mutex of every exclusive open, by its file handle (8 slots, with room to spare).
struct ExclusiveLock {
    HANDLE file;
    HANDLE mutex;
};
static ExclusiveLock exclusiveLocks[16];
static SRWLOCK exclusiveLocksGuard = SRWLOCK_INIT;

// The device behind an exclusive handle has gone: its claim on the path ends at once,
// not at the close, since the logger coming back on the same port (same path) is
// another attachment that the next scan lists and the next open takes. The handle
// stays in its entry for HidClose.
static void ReleaseClaimOfGoneDevice(HANDLE file) {
    HANDLE mutex = nullptr;
    AcquireSRWLockExclusive(&exclusiveLocksGuard);
    for (ExclusiveLock &entry : exclusiveLocks) {
        if (entry.file != file) continue;
        mutex = entry.mutex;
        entry.mutex = nullptr;
        break;
    }
    ReleaseSRWLockExclusive(&exclusiveLocksGuard);
    if (mutex != nullptr) CloseHandle(mutex);
}

static bool ExclusivelyHeld(const char *path) {
    char name[MAX_PATH];
    ExclusiveLockName(path, name, sizeof name);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) return false;
    CloseHandle(mutex);
    return true;
}

HidHandle HidOpenShared(const char *path) {
    if (ExclusivelyHeld(path)) return 0;
    return FromHandle(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}

int HidGetSerialString(HidHandle handle, uint16_t *buffer) {
    const ULONG bytes = 512;
    memset(buffer, 0, bytes);
    if (!HidD_GetSerialNumberString(ToHandle(handle), buffer, bytes)) return -1;
    buffer[bytes / 2 - 1] = 0;  // a string that fills the buffer comes without its NUL
    return 0;
}

int HidGetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(ToHandle(handle), &preparsed)) return -1;
    HIDP_CAPS caps;
    NTSTATUS status = HidP_GetCaps(preparsed, &caps);
    HidD_FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) return -1;
    *usagePage = caps.UsagePage;
    *usage = caps.Usage;
    return 0;
}

// ---- Exclusive link: overlapped reports -------------------------------------------

// Input reports the HID class driver queues for the link while its reader is busy:
// the most it allows. The default (32) is a few tens of milliseconds of a busy bus,
// and the driver drops reports beyond it. At both ports' ceiling (42,553 frames a
// second, about 1,000 reports of 42 frames) 512 hold about half a second of a stalled
// reader; the reader keeps one read outstanding, since more would add only one report
// each to that depth.
static const ULONG INPUT_BUFFERS = 512;

HidHandle HidOpenExclusive(const char *path) {
    char name[MAX_PATH];
    ExclusiveLockName(path, name, sizeof name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {  // held by another open
        CloseHandle(mutex);
        return 0;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        HidD_SetNumInputBuffers(file, INPUT_BUFFERS);
        AcquireSRWLockExclusive(&exclusiveLocksGuard);
        for (ExclusiveLock &entry : exclusiveLocks) {
            if (entry.file != nullptr) continue;
            entry.file = file;
            entry.mutex = mutex;
            mutex = nullptr;
            break;
        }
        ReleaseSRWLockExclusive(&exclusiveLocksGuard);
    }
    if (mutex != nullptr) {  // the open failed, or no room to keep its mutex
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        CloseHandle(mutex);
        return 0;
    }
    return FromHandle(file);
}

void HidClose(HidHandle handle) {
    if (handle == 0) return;
    HANDLE mutex = nullptr;
    AcquireSRWLockExclusive(&exclusiveLocksGuard);
    for (ExclusiveLock &entry : exclusiveLocks) {
        if (entry.file != ToHandle(handle)) continue;
        mutex = entry.mutex;
        entry = ExclusiveLock{};
        break;
    }
    ReleaseSRWLockExclusive(&exclusiveLocksGuard);
    CloseHandle(ToHandle(handle));
    if (mutex != nullptr) CloseHandle(mutex);
}

// Whether a read's error says the device has gone: unplugged, reset or powered off
// (the HID class driver ends pending reads with these), or the far end of a stand-in
// closed. Any other error ends only that read; the next one starts, and fails to
// start if the device has gone after all.
static bool DeviceGoneError(DWORD error) {
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED: return true;
    default: return false;
    }
}

// A fresh OVERLAPPED for the next transfer, completing onto the caller's event. Only
// called while no transfer is in progress on this control block.
static OVERLAPPED *StartOverlapped(HidOverlapped *overlapped) {
    OVERLAPPED *record = new (overlapped->storage) OVERLAPPED{};
    record->hEvent = reinterpret_cast<HANDLE>(overlapped->event.handle);
    return record;
}

// A transfer has started when the call completed at once or is pending; the event
// is signalled on completion in both cases.
static int StartResult(BOOL done) {
    return done || GetLastError() == ERROR_IO_PENDING ? 0 : -1;
}

int HidStartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped) {
    int started =
        StartResult(ReadFile(ToHandle(handle), buffer, HID_REPORT_BYTES, nullptr, StartOverlapped(overlapped)));
    if (started != 0 && DeviceGoneError(GetLastError())) ReleaseClaimOfGoneDevice(ToHandle(handle));
    return started;
}

int HidStartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped) {
    return StartResult(WriteFile(ToHandle(handle), report, HID_REPORT_BYTES, nullptr, StartOverlapped(overlapped)));
}

int HidWriteResult(HidHandle handle, HidOverlapped *overlapped) {
    DWORD written = 0;
    OVERLAPPED *record = reinterpret_cast<OVERLAPPED *>(overlapped->storage);
    return GetOverlappedResult(ToHandle(handle), record, &written, FALSE) ? 0 : -1;
}

// A zero-timeout look at the completion event, which the system signals when the write
// ends; its outcome is then GetOverlappedResult's.
int HidWriteDone(HidHandle, HidOverlapped *overlapped) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(overlapped->event.handle), 0) == WAIT_OBJECT_0 ? 1 : 0;
}

int HidWaitWrite(HidHandle, HidOverlapped *overlapped, PlatformEvent *wake) {
    HANDLE events[2] = {reinterpret_cast<HANDLE>(overlapped->event.handle), reinterpret_cast<HANDLE>(wake->handle)};
    DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return 1;
    if (result == WAIT_OBJECT_0 + 1) return 0;
    return -1;
}

#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L  // winerror.h of the Windows SDK; mingw-w64's lacks it
#endif

// What a completed read brought: a whole report, a failure (an error or a short
// report, never to be parsed), or the end of the device.
static int ReadOutcome(HidHandle handle, HidOverlapped *overlapped) {
    DWORD bytes = 0;
    OVERLAPPED *record = reinterpret_cast<OVERLAPPED *>(overlapped->storage);
    BOOL done = GetOverlappedResult(ToHandle(handle), record, &bytes, FALSE);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    overlapped->transferred = bytes;
    if (done && bytes == HID_REPORT_BYTES) return HID_WAIT_READ;
    if (!done && DeviceGoneError(error)) {
        ReleaseClaimOfGoneDevice(ToHandle(handle));
        return HID_WAIT_GONE;
    }
    return HID_WAIT_READ_FAILED;
}

// The earliest signalled event ends the wait; the others are then looked at without
// waiting (which resets those signalled), and all that came are reported together.
// Without a write control block only the read and the stop count. A completed read is
// reported by its outcome.
int HidWait(HidHandle handle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped, PlatformEvent *stopEvent) {
    HANDLE events[3] = {reinterpret_cast<HANDLE>(readOverlapped->event.handle),
                        reinterpret_cast<HANDLE>(stopEvent->handle), nullptr};
    const int bits[3] = {HID_WAIT_READ, HID_WAIT_STOP, HID_WAIT_WRITE};
    DWORD count = 2;
    if (writeOverlapped != nullptr) events[count++] = reinterpret_cast<HANDLE>(writeOverlapped->event.handle);
    DWORD result = WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (result >= WAIT_OBJECT_0 + count) return -1;
    DWORD first = result - WAIT_OBJECT_0;
    int happened = bits[first];
    for (DWORD i = 0; i < count; i++) {
        if (i != first && WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) happened |= bits[i];
    }
    if (happened & HID_WAIT_READ) happened = (happened & ~HID_WAIT_READ) | ReadOutcome(handle, readOverlapped);
    return happened;
}
