// socketcan_frame.cpp - conversion between the logger's frames and SocketCAN's
// classic frames.
#include "formats/socketcan_frame.h"

#include <cstring>

namespace kelpo {

can_frame ToSocketCan(const Frame &frame) {
    can_frame out;
    std::memset(&out, 0, sizeof out);
    out.can_id = frame.extended ? (frame.identifier & CAN_EFF_MASK) | CAN_EFF_FLAG : frame.identifier & CAN_SFF_MASK;
    const uint8_t bytes = frame.DataBytes();
    out.len = bytes;
    if (frame.length > CAN_MAX_DLEN) out.len8_dlc = frame.length & 0x0F;
    if (frame.remote) {
        out.can_id |= CAN_RTR_FLAG;
    } else {
        std::memcpy(out.data, frame.data, bytes);
    }
    return out;
}

bool FromSocketCan(const can_frame &in, Frame &frame) {
    if (in.can_id & CAN_ERR_FLAG) return false;
    Frame out;
    out.extended = (in.can_id & CAN_EFF_FLAG) != 0;
    out.remote = (in.can_id & CAN_RTR_FLAG) != 0;
    out.identifier = in.can_id & (out.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.length = in.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.len;
    if (in.len == CAN_MAX_DLEN && in.len8_dlc > CAN_MAX_DLEN && in.len8_dlc <= CAN_MAX_RAW_DLC) {
        out.length = in.len8_dlc;
    }
    if (!out.remote) std::memcpy(out.data, in.data, out.DataBytes());
    frame = out;
    return true;
}

}  // namespace kelpo
