// dispatch.h - where every packet from a logger goes: answers to the slot's response
// mailbox, received CAN records to the receive ring of their port.
#pragma once

#include <stdint.h>

#include "protocol/wire_records.h"  // CAN_RX_RECORD_BYTES: the records it stores

// The library's receive callback; runs on the slot's reader thread. packet points to
// the 1024 bytes behind the report ID.
void DispatchPacket(uint16_t slotIndex, const uint8_t *packet);
