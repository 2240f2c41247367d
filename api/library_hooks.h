// library_hooks.h - what runs when the library is loaded into and unloaded from a
// process. The OS-services backend calls these from its load mechanism (a
// constructor/destructor pair on POSIX, DllMain on Windows).
#pragma once

// Creates the ring locks of every slot's buffer block and clears the blocks.
void LibraryLoadHook(void);
// Destroys the ring locks, unless a slot is still open. Open slots are not closed and
// the device list is not freed.
void LibraryUnloadHook(void);
