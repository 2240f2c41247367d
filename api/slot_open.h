// slot_open.h - the callbacks the library gives every slot it opens: the dispatcher,
// the transmit packer, and the layers above the link made ready at open and ended at
// close. Tests that open a slot with callbacks of their own start from these.
#pragma once

#include "link/link_slots.h"

extern const SlotCallbacks librarySlotCallbacks;
// Open: the slot's buffer block and mailbox cleared, its waits allowed.
void StartSlotAbove(uint16_t slotIndex);
// Close: every wait on the slot woken, new ones refused, returns once all have left.
void EndSlotAbove(uint16_t slotIndex);
// The logger has gone: the waits look again, the writer empties the transmit rings.
void SlotGoneAbove(uint16_t slotIndex);
