// bus_load.h - the bits a classic CAN frame takes on the bus, with the worst case of
// bit stuffing, as canbusload counts them: SOF to the end of the CRC is stuffed (one
// stuff bit every four bits at worst), then CRC and ACK delimiters, ACK slot, end of
// frame and the interframe space.
#pragma once

#include <cstdint>

#include "formats/frame_text.h"

namespace kelpo {

inline uint32_t FrameBits(const Frame &frame) {
    const uint32_t dataBits = frame.remote ? 0 : 8u * frame.DataBytes();
    const uint32_t stuffed = (frame.extended ? 54u : 34u) + dataBits;
    return stuffed + 13u + (stuffed - 1) / 4;
}

}  // namespace kelpo
