// link_threads.h - the two threads every open slot runs: the reader hands each input
// report to the slot's receive callback; the writer sends the queued output reports at
// least 1 ms apart, one write at a time, collects each write's completion itself and
// calls the idle callback when it has nothing to send (and on fair turns).
#pragma once

#include <stdint.h>

#define WRITE_SPACING_SECONDS 0.001

// Thread entry points; the argument is the slot's LinkSlot. Both return 0.
uint32_t ReaderThread(void *argument);
uint32_t WriterThread(void *argument);
