// can_tx.h - the transmit path: frames the application queues wait in the transmit
// ring of their port until the writer thread packs them into data packets.
#pragma once

#include <stdint.h>

#include "protocol/wire_records.h"  // CAN_TX_RECORD_BYTES: the records queued

#define TX_BATCH_BYTES 960  // 60 records: the most one packet takes from a ring

// The library's idle callback; runs on the slot's writer thread. Packs up to 60
// records of one port, alternating between the ports, into one data packet and
// submits it. Returns 0 when nothing was submitted, else SubmitPacket's code. Records
// leave their ring only once their packet is queued.
int32_t PackTxBuf(uint16_t slotIndex);

// The library's write-failed callback; runs on the slot's writer thread. Counts the
// frames of a transmit data packet as lost on its port; other packets carry none.
void CountFailedReport(uint16_t slotIndex, const uint8_t *packet);

// The 16-byte transmit record of one frame.
void BuildTxRecord(uint8_t extended, uint32_t identifier, uint8_t remote, uint8_t length, const uint8_t *data,
                   uint8_t *record);
