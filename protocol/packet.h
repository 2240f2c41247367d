// packet.h - the packets exchanged with a logger: a 6-byte header (kind, reserved 0,
// code, payload length, both little-endian) followed by the payload; one packet of at
// most 1024 bytes rides in one HID report.
#pragma once

#include <stdint.h>

#define PK_GET 0x24   // '$' read request
#define PK_SET 0x23   // '#' write request
#define PK_DATA 0x3A  // ':' data, or a command that awaits no answer
#define PK_ACK 0x21   // '!' positive answer
#define PK_NAK 0x3F   // '?' negative answer; first payload byte = logger status

#define PACKET_HEADER_BYTES 6
#define PACKET_MAX_BYTES 1024
#define PACKET_MAX_PAYLOAD (PACKET_MAX_BYTES - PACKET_HEADER_BYTES)

// PK_DATA codes.
#define DATA_TX_PORT1 0x00
#define DATA_RX_PORT1 0x10
#define DATA_RESET_MODULE 0xE0

void FillHeader(uint8_t kind, uint16_t code, uint16_t payloadLength, uint8_t *out);

// Build a packet of their kind into out (at least 6 + payloadLength bytes; only those
// are written) and return its length. payload may be null when payloadLength is 0.
uint32_t BuildGetPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out);
uint32_t BuildSetPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out);
uint32_t BuildDataPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out);

// Fields of a packet's header.
uint16_t PacketCode(const uint8_t *packet);
uint16_t PacketPayloadLength(const uint8_t *packet);
