// packet.cpp - packet headers and the three builders every sender uses.
#include "protocol/packet.h"

#include <string.h>

#include "protocol/byte_order.h"

void FillHeader(uint8_t kind, uint16_t code, uint16_t payloadLength, uint8_t *out) {
    out[0] = kind;
    out[1] = 0;
    WriteLe16(out + 2, code);
    WriteLe16(out + 4, payloadLength);
}

static uint32_t BuildPacket(uint8_t kind, uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out) {
    uint16_t length = (uint16_t)payloadLength;  // only the low 16 bits count
    memset(out, 0, PACKET_HEADER_BYTES + (size_t)length);
    FillHeader(kind, (uint16_t)code, length, out);
    if (length != 0) memcpy(out + PACKET_HEADER_BYTES, payload, length);
    return PACKET_HEADER_BYTES + (uint32_t)length;
}

uint32_t BuildGetPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out) {
    return BuildPacket(PK_GET, code, payloadLength, payload, out);
}

uint32_t BuildSetPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out) {
    return BuildPacket(PK_SET, code, payloadLength, payload, out);
}

uint32_t BuildDataPacket(uint32_t code, uint32_t payloadLength, const uint8_t *payload, uint8_t *out) {
    return BuildPacket(PK_DATA, code, payloadLength, payload, out);
}

uint16_t PacketCode(const uint8_t *packet) {
    return ReadLe16(packet + 2);
}

uint16_t PacketPayloadLength(const uint8_t *packet) {
    return ReadLe16(packet + 4);
}
