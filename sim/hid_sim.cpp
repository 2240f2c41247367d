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

// The hub signals completions on the transfer events themselves, so waiting is just
// waiting for the three events; the hub's lock is never held here. Once one has come,
// the others are looked at without waiting, and all that came are reported together.
int HidWait(HidHandle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped, PlatformEvent *stopEvent) {
    PlatformEvent *events[3] = {&readOverlapped->event, &writeOverlapped->event, stopEvent};
    int first = PlatformWaitEvents(events, 3);
    if (first < 0) return -1;
    int happened = 1 << first;
    for (int i = 0; i < 3; i++) {
        if (i != first && PlatformWaitEventsTimeout(&events[i], 1, 0) == 0) happened |= 1 << i;
    }
    return happened;
}
