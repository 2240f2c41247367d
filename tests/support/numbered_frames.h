// numbered_frames.h - CAN frames that carry their own sequence number, shared by the
// device programs (which forward them to the host) and the tests (which send and check
// them): a lost, repeated, reordered or torn frame shows as a number out of step.
#pragma once

#include <cstdint>

#include "protocol/wire_records.h"

namespace numbered {

inline void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

inline uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Frame n: odd numbers are extended frames, the identifier follows n, eight data bytes
// hold n and its complement.
inline bool Extended(uint32_t n) {
    return n & 1;
}
inline uint32_t Identifier(uint32_t n) {
    return Extended(n) ? n & CAN_ID_EXTENDED_MASK : n & CAN_ID_STANDARD_MASK;
}
inline void Data(uint32_t n, uint8_t *data) {
    PutLe32(data, n);
    PutLe32(data + 4, ~n);
}

// The 24-byte receive record a logger forwards for frame n: identifier word, length
// code 8 with n's low byte as the auxiliary byte, data, and n as both stamp words.
inline void RxRecord(uint32_t n, uint8_t *record) {
    PutLe32(record + CAN_RX_ID_WORD, Identifier(n) | (Extended(n) ? CAN_ID_EXTENDED : 0));
    PutLe32(record + CAN_RX_LEN_WORD, 8u | (n & 0xFF) << CAN_RX_AUX_SHIFT);
    Data(n, record + CAN_RX_DATA);
    PutLe32(record + CAN_RX_STAMP_MINUTE, n);
    PutLe32(record + CAN_RX_STAMP_SECOND, n);
}

// The number a 16-byte transmit record carries, or -1 when the record is not frame n
// for any n (a torn or foreign record).
inline int64_t TxRecordNumber(const uint8_t *record) {
    uint32_t n = Le32(record + CAN_TX_DATA);
    uint32_t idWord = Identifier(n) | (Extended(n) ? CAN_ID_EXTENDED : 0);
    if (Le32(record + CAN_TX_ID_WORD) != idWord || Le32(record + CAN_TX_LEN_WORD) != 8 ||
        Le32(record + CAN_TX_DATA + 4) != ~n)
        return -1;
    return n;
}

}  // namespace numbered
