// frame_transfer.h - the one conversion between the library's frame arguments and the
// tool's Frame, for every command and thread that moves frames (dump, stat, demo, the
// merged capture, serve, the bridge): a received frame fetched into a Received, a
// Frame queued for sending; and the host's clocks a fetched frame is stamped with.
#pragma once

#include <cstdint>

#include "base/kelpo_library.h"
#include "formats/frame_text.h"
#include "formats/received_frames.h"

namespace kelpo {

// The host's wall clock in microseconds since 1970.
int64_t HostMicroseconds();
// The host's monotonic clock in nanoseconds.
int64_t MonotonicNanoseconds();

// Takes the oldest frame waiting on the port into received (port, frame, aux, the
// logger's stamp words and the host's clocks at the fetch; logger left as it was).
// Returns the library's result; received is written only for RC_OK.
int32_t FetchReceived(const KelpoApi &api, uint16_t slot, uint8_t port, Received &received);

// Queues the frame for the port; returns the library's result.
int32_t QueueTxFrame(const KelpoApi &api, uint16_t slot, uint8_t port, const Frame &frame);

}  // namespace kelpo
