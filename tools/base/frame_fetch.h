// frame_fetch.h - received frames taken from an open slot, for dump, demo and stat
// (their stamps: frame_stamps.h).
#pragma once

#include <cstdint>

#include "base/frame_stamps.h"
#include "base/session.h"
#include "formats/received_frames.h"

namespace kelpo {

// Takes the oldest frame waiting on the port; false when none waits (or the logger has
// gone and left none: Session::WaitForFrames then says Gone). Fails on any other
// result.
bool FetchFrame(Session &session, uint16_t slot, uint8_t port, Received &received);

}  // namespace kelpo
