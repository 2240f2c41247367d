// socketcan_frame.h - a logger's CAN frame as a classic SocketCAN frame and back, for
// the bridge between a logger's ports and SocketCAN interfaces (Linux only).
//
//   logger frame                          struct can_frame
//   extended, identifier (29 bits)        can_id = identifier | CAN_EFF_FLAG
//   standard, identifier (11 bits)        can_id = identifier
//   remote                                | CAN_RTR_FLAG, len = the data length code, no data
//   data length code 0..8                 len, the first len data bytes
//   data length code 9..15                len = 8, len8_dlc = the code
#pragma once

#include <linux/can.h>

#include "formats/frame_text.h"

namespace kelpo {

// Identifiers are cut to the width their flag gives; data bytes past the length, and
// all of a remote frame's, are zero.
can_frame ToSocketCan(const Frame &frame);

// False for what the logger cannot send: error frames. A length above 8 counts as 8;
// len8_dlc is taken when len is 8 and it holds 9 to 15.
bool FromSocketCan(const can_frame &in, Frame &frame);

}  // namespace kelpo
