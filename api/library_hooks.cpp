// library_hooks.cpp - the work done when the library is loaded and unloaded: the ring
// locks of the eight buffer blocks live from load to unload.
#include "library_hooks.h"

#include "device_buffers.h"

void LibraryLoadHook(void) {
    InitDeviceBuffers();
}

void LibraryUnloadHook(void) {
    DestroyDeviceBuffers();
}
