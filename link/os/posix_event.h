// posix_event.h - how the POSIX OS services encode a PlatformEvent, for them and for
// the Linux HID backend, which polls the link's events together with its device: an
// event is a non-blocking eventfd, and its handle is the descriptor plus one, so that
// a handle of 0 means none.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "link/hid_platform.h"

// The eventfd of an event.
static inline int PosixEventFd(const PlatformEvent *event) {
    return (int)event->handle - 1;
}

// The handle of an event whose eventfd is fd.
static inline uintptr_t PosixEventHandle(int fd) {
    return (uintptr_t)fd + 1;
}

// Signals the event: adds one to its counter (signals before a wait count once).
static inline void PosixEventSignal(const PlatformEvent *event) {
    uint64_t one = 1;
    while (write(PosixEventFd(event), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Consumes a signalled event: reading the counter resets it. Returns 1 when it was
// signalled.
static inline int PosixEventConsume(const PlatformEvent *event) {
    uint64_t value;
    return read(PosixEventFd(event), &value, sizeof value) == (ssize_t)sizeof value;
}
