// library_hooks.cpp - the work done when the library is loaded and unloaded: the ring
// locks of the eight buffer blocks live from load to unload.
#include "buffers/device_buffers.h"
#include "link/hid_platform.h"
#include "link/link_slots.h"

void LibraryLoadHook(void) {
    InitDeviceBuffers();
}

void LibraryUnloadHook(void) {
    // A process that exits with a slot still open runs this while the slot's threads
    // still take the ring locks (on Linux they keep running through exit): leave the
    // locks to the process's end then.
    if (openSlotCount == 0) DestroyDeviceBuffers();
}
