// can_wire.h - how long a CAN frame holds the bus: its bits with the worst case of bit
// stuffing (a stuff bit after every four bits of the stuffed part, which runs from the
// start of frame to the end of the CRC), the delimiters, acknowledge, end of frame and
// the intermission. A standard frame without data takes 55 bits, one with eight data
// bytes 135; an extended frame 160 with eight bytes. Used by the simulator's wire
// timing and by the guests' device programs, which forward frames at their bus rate.
#pragma once

#include <cstdint>

namespace kelposim {

// dataLength: the data length code (a remote frame carries no data, whatever its code).
inline uint32_t CanFrameBits(bool extended, bool remote, uint32_t dataLength) {
    uint32_t dataBits = remote ? 0 : 8 * (dataLength > 8 ? 8 : dataLength);
    uint32_t stuffed = (extended ? 54 : 34) + dataBits;  // start of frame .. CRC
    return stuffed + (stuffed - 1) / 4 + 13;             // CRC and ACK delimiters, ACK, EOF, IFS
}

// Nanoseconds those bits take at bitRate bits a second (0: no time, an unset rate).
inline uint64_t CanFrameNs(uint32_t bits, uint32_t bitRate) {
    return bitRate == 0 ? 0 : ((uint64_t)bits * 1000000000u + bitRate - 1) / bitRate;
}

}  // namespace kelposim
