// synced_stamps.h - a logger's stamps on the host's clock for the tool's commands: the
// clock model of clock/ fed with each fetched frame (its monotonic arrival time and its
// stamp words), the result written down on the wall clock. One per open logger, used
// by one thread at a time; dump and stat use it for --stamps synced, and so may any
// command that stamps frames.
#pragma once

#include <cstdint>
#include <string>

#include "clock/clock_model.h"
#include "formats/received_frames.h"

namespace kelpo {

class SyncedClock {
public:
    explicit SyncedClock(uint32_t subsecondHz);

    // The frame's stamp in microseconds since 1970 on the host's wall clock: the
    // logger's stamp mapped through the model once it is synced (synced true), else
    // the host's time at fetch (synced false). Stamps of one port never go back.
    int64_t StampMicroseconds(const Received &received, bool &synced);

    KelpoClockQuality Quality() const;
    // "synced: 3.000121 s ahead, 100.3 ppm fast, residual 0.021 ms over 58.0 s": how far
    // the logger's clock (read as UTC) is ahead of the host's wall clock, and the fit.
    std::string QualityText() const;

private:
    KelpoClock clock_;
    int64_t wallMinusMonotonicNs_ = 0;  // at the last fetch
};

}  // namespace kelpo
