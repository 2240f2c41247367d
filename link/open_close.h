// open_close.h - opening a listed logger in the lowest free slot with the given
// callbacks. KELPO_OpenDevice installs the library's dispatcher and transmit packer;
// tests may install their own.
#pragma once

#include <stdint.h>

#include "link/link_slots.h"

// The checks and results of KELPO_OpenDevice.
int32_t OpenLinkSlot(uint16_t productId, uint32_t serialNumber, ReceiveCallback receiveCallback,
                     IdleCallback idleCallback, uint16_t *slotIndexOut);
