// wire_records.h - the layout of the CAN records that data packets carry, named once
// for the library (buffers/), the simulated logger (sim/) and the guest tests; the
// Python simulator helper (python/quorix_kelpo/sim.py) names the same fields and
// points here. Every word is a little-endian 32-bit value (protocol/byte_order.h).
#pragma once

#include <stdint.h>

// ---- the 24-byte receive record: a frame the logger heard on a CAN port ------------
#define CAN_RX_RECORD_BYTES 24
#define CAN_RX_ID_WORD 0        // the identifier word (below)
#define CAN_RX_LEN_WORD 4       // bits 0-3 the length code, bits 24-31 the auxiliary byte
#define CAN_RX_DATA 8           // 8 data bytes; the first length code of them (at most 8) count
#define CAN_RX_STAMP_MINUTE 16  // time stamp: year, month, day, hour and minute
#define CAN_RX_STAMP_SECOND 20  // time stamp: second and its fraction
#define CAN_RX_AUX_SHIFT 24     // where the auxiliary byte lies in the length word

// ---- the 16-byte transmit record: a frame the logger is to send ---------------------
#define CAN_TX_RECORD_BYTES 16
#define CAN_TX_ID_WORD 0   // the identifier word (below)
#define CAN_TX_LEN_WORD 4  // the data length, 0 to 8
#define CAN_TX_DATA 8      // 8 data bytes, zero beyond the length

// ---- the identifier word of both records -------------------------------------------
#define CAN_ID_EXTENDED 0x80000000u       // bit 31: a 29-bit (extended) identifier
#define CAN_ID_REMOTE 0x40000000u         // bit 30: a remote frame
#define CAN_ID_EXTENDED_MASK 0x1FFFFFFFu  // the 29-bit identifier
#define CAN_ID_STANDARD_MASK 0x7FFu       // the 11-bit identifier

#define CAN_LENGTH_CODE_MASK 0xFu  // the length code in a length word
#define CAN_DATA_BYTES 8           // data bytes in either record

static_assert(CAN_RX_DATA + CAN_DATA_BYTES == CAN_RX_STAMP_MINUTE, "receive data ends where the stamp begins");
static_assert(CAN_RX_STAMP_SECOND + 4 == CAN_RX_RECORD_BYTES, "the second stamp word ends the receive record");
static_assert(CAN_TX_DATA + CAN_DATA_BYTES == CAN_TX_RECORD_BYTES, "the data end the transmit record");
static_assert(CAN_RX_ID_WORD == CAN_TX_ID_WORD && CAN_RX_LEN_WORD == CAN_TX_LEN_WORD && CAN_RX_DATA == CAN_TX_DATA,
              "both records begin alike");
static_assert((CAN_ID_EXTENDED_MASK & (CAN_ID_EXTENDED | CAN_ID_REMOTE)) == 0, "the flags lie above the identifier");
