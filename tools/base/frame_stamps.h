// frame_stamps.h - the stamps of received frames, read through the library: the
// logger's date and time fields, and the stamp a command was told to show.
#pragma once

#include <cstdint>

#include "base/kelpo_library.h"
#include "formats/received_frames.h"

namespace kelpo {

// The logger's date and time fields of the frame's stamp words.
DeviceTime DecodeStamp(KelpoApi &api, const Received &received);

// The chosen stamp of a frame, in microseconds since 1970.
int64_t StampMicroseconds(KelpoApi &api, const Received &received, const StampChoice &choice);

}  // namespace kelpo
