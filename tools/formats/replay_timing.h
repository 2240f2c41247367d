// replay_timing.h - when replay sends each frame: the gaps between a log's stamps,
// without overflow for any stamp the log reader accepts.
#pragma once

#include <chrono>
#include <cstdint>

#include "formats/frame_text.h"

namespace kelpo {

// The longest wait replay keeps between two frames, whatever the log says: about 31.7
// years, far below what a steady clock's time point holds.
constexpr int64_t kLongestGapUs = 1000000000LL * 1000000;

// Microseconds from one stamp to the next: 0 when the stamps go backwards, at most
// capUs (and never above kLongestGapUs).
int64_t GapMicroseconds(const LogLine &from, const LogLine &to, int64_t capUs);

// The same between two stamps in microseconds (as the capture readers give them).
int64_t GapBetween(int64_t fromUs, int64_t toUs, int64_t capUs);

// The time the next frame is due: gapUs after the last one's, but never later than
// kLongestGapUs after now (so that a long run of long gaps cannot overflow it).
std::chrono::steady_clock::time_point NextDue(std::chrono::steady_clock::time_point due, int64_t gapUs,
                                              std::chrono::steady_clock::time_point now);

}  // namespace kelpo
