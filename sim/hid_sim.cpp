// hid_sim.cpp - the HID half of the platform seam for the simulator build: every
// operation goes to the simulator's hub of virtual loggers. Completions are signalled
// through the caller's events, and waiting uses only the OS services of the seam, so
// the same file serves the POSIX and the Windows simulator build.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "link/hid_platform.h"
#include "sim/sim_hub.h"

using kelposim::Hub;

static std::vector<std::string> *Paths(HidEnumeration *enumeration) {
    return reinterpret_cast<std::vector<std::string> *>(enumeration->state[0]);
}

int HidEnumBegin(HidEnumeration *enumeration) {
    std::memset(enumeration, 0, sizeof *enumeration);
    auto *paths = new (std::nothrow) std::vector<std::string>();
    if (paths == nullptr) return -1;
    *paths = Hub::Instance().PresentPaths();
    enumeration->state[0] = reinterpret_cast<uintptr_t>(paths);
    return 0;
}

int HidEnumNext(HidEnumeration *enumeration, uint32_t index, uint32_t *pathSize) {
    std::vector<std::string> *paths = Paths(enumeration);
    if (index >= paths->size()) return 0;
    *pathSize = (uint32_t)(*paths)[index].size() + 1;
    return 1;
}

int HidEnumGetPath(HidEnumeration *enumeration, uint32_t index, char *buffer, uint32_t size) {
    std::vector<std::string> *paths = Paths(enumeration);
    if (index >= paths->size() || size < (*paths)[index].size() + 1) return -1;
    std::memcpy(buffer, (*paths)[index].c_str(), (*paths)[index].size() + 1);
    return 0;
}

void HidEnumEnd(HidEnumeration *enumeration) {
    delete Paths(enumeration);
    enumeration->state[0] = 0;
}

HidHandle HidOpenShared(const char *path) {
    return Hub::Instance().OpenShared(path);
}

int HidGetSerialString(HidHandle handle, uint16_t *buffer) {
    return Hub::Instance().GetSerialString(handle, buffer);
}

int HidGetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage) {
    return Hub::Instance().GetCaps(handle, usagePage, usage);
}

HidHandle HidOpenExclusive(const char *path) {
    return Hub::Instance().OpenExclusive(path);
}

void HidClose(HidHandle handle) {
    Hub::Instance().Close(handle);
}

int HidStartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped) {
    return Hub::Instance().StartRead(handle, buffer, overlapped);
}

int HidStartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped) {
    return Hub::Instance().StartWrite(handle, report, overlapped);
}

int HidWriteResult(HidHandle, HidOverlapped *overlapped) {
    return Hub::Instance().WriteResult(overlapped);
}

// The hub's mark says whether the write completed; its signal, if it gave one, is
// consumed with it, so that no stale signal wakes a later wait.
int HidWriteDone(HidHandle, HidOverlapped *overlapped) {
    bool signalled = false;
    int done = Hub::Instance().TakeWriteCompletion(overlapped, &signalled);
    PlatformEvent *event[1] = {&overlapped->event};
    if (signalled) PlatformWaitEventsTimeout(event, 1, 0);
    return done;
}

// The mark decides; the event (signalled only for a completion after the start) only
// ends the wait early.
int HidWaitWrite(HidHandle handle, HidOverlapped *overlapped, PlatformEvent *wake) {
    PlatformEvent *events[2] = {&overlapped->event, wake};
    for (;;) {
        if (HidWriteDone(handle, overlapped)) return 1;
        int woken = PlatformWaitEvents(events, 2);
        if (woken < 0) return -1;
        if (woken == 1) return 0;
    }
}

// The hub signals completions on the transfer events themselves (a write that
// completed within its start only by its mark), so waiting is waiting for the events;
// the hub's lock is never held here. Once one has come, the others are looked at
// without waiting, and all that came are reported together.
int HidWait(HidHandle handle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped, PlatformEvent *stopEvent) {
    PlatformEvent *events[3] = {&readOverlapped->event, stopEvent, nullptr};
    int count = 2;
    if (writeOverlapped != nullptr) events[count++] = &writeOverlapped->event;
    const int bits[3] = {HID_WAIT_READ, HID_WAIT_STOP, HID_WAIT_WRITE};
    for (;;) {
        int happened = writeOverlapped != nullptr && HidWriteDone(handle, writeOverlapped) ? HID_WAIT_WRITE : 0;
        if (happened == 0) {
            int first = PlatformWaitEvents(events, count);
            if (first < 0) return -1;
            if (first < 2) happened = bits[first];
        }
        if (!(happened & HID_WAIT_READ) && PlatformWaitEventsTimeout(&events[0], 1, 0) == 0) happened |= HID_WAIT_READ;
        if (!(happened & HID_WAIT_STOP) && PlatformWaitEventsTimeout(&events[1], 1, 0) == 0) happened |= HID_WAIT_STOP;
        if (writeOverlapped != nullptr && !(happened & HID_WAIT_WRITE) && HidWriteDone(handle, writeOverlapped))
            happened |= HID_WAIT_WRITE;
        // A read ended by the unplug brought no report: the device has gone.
        if ((happened & HID_WAIT_READ) && readOverlapped->storage[kelposim::kReadGoneMark] != 0) {
            readOverlapped->storage[kelposim::kReadGoneMark] = 0;
            happened = (happened & ~HID_WAIT_READ) | HID_WAIT_GONE;
        }
        if (happened != 0) return happened;  // a signal already consumed with its mark: wait again
    }
}
