// frame_fetch.h - received frames taken from an open slot, and their stamps read
// through the library, for dump, demo and stat.
#pragma once

#include <cstdint>

#include "core/session.h"
#include "formats/received_frames.h"

namespace kelpo {

// Takes the oldest frame waiting on the port; false when none waits. Fails on any
// other result.
bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received);

// The logger's date and time fields of the frame's stamp words.
DeviceTime DecodeStamp(KelpoApi &api, const Received &received);

// The chosen stamp of a frame, in microseconds since 1970.
int64_t StampMicroseconds(KelpoApi &api, const Received &received, const StampChoice &choice);

}  // namespace kelpo
