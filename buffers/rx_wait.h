// rx_wait.h - waiting for received frames: application threads block in
// KELPO_WaitCANRxMsg until the reader thread stores a data packet, the time passes or
// the slot is closed.
#pragma once

#include <stdint.h>

// Reader thread, after it stored a data packet's records in a receive ring of the slot
// (the ring's lock released): wakes the slot's waits.
void NotifyRxStored(uint16_t slotIndex);
// Open, before the slot is marked open: waits on the slot may begin.
void AllowRxWaits(uint16_t slotIndex);
// Close, first of all: wakes every wait on the slot, refuses new ones, and returns once
// all have left the library.
void EndRxWaits(uint16_t slotIndex);
