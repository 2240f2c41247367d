// tx_wait.h - waiting for transmit room: application threads block in
// KELPO_WaitCANTxRoom until the port's transmit ring can take a frame, the time passes
// or the slot is closed.
#pragma once

#include <stdint.h>

// After records left a transmit ring of the slot (the packer took them, or the ring was
// cleared), with the ring's lock released: wakes the slot's waits.
void NotifyTxRoom(uint16_t slotIndex);
// Open, before the slot is marked open: waits on the slot may begin.
void AllowTxWaits(uint16_t slotIndex);
// Close, first of all: wakes every wait on the slot, refuses new ones, and returns once
// all have left the library.
void EndTxWaits(uint16_t slotIndex);
