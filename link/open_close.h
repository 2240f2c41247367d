// open_close.h - opening a listed logger in the lowest free slot with the callbacks the
// layers above give it, and closing it again. The exports KELPO_OpenDevice and
// KELPO_CloseDevice (api/slot_open.cpp) run these with the library's callbacks; tests
// may install their own.
#pragma once

#include <stdint.h>

#include "link/link_slots.h"

// The checks and results of KELPO_OpenDevice.
int32_t OpenLinkSlot(uint16_t productId, uint32_t serialNumber, const SlotCallbacks *callbacks, uint16_t *slotIndexOut);
// The checks and results of KELPO_CloseDevice.
int32_t CloseLinkSlot(uint16_t slotIndex);
