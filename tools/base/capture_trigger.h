// capture_trigger.h - dump's triggers: armed until a frame passes --start-on, then
// capturing (the frames of the --pre seconds before it first, from a bounded ring),
// until a frame passes --stop-on and --post seconds more have gone by, then stopped,
// or with --repeat armed again for the next capture (in a new file). Times are those
// of the frames' stamps, --post also on the host's clock, so that a silent bus ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/args.h"
#include "formats/frame_filter.h"
#include "formats/received_frames.h"

namespace kelpo {

struct TriggerChoice {
    FrameFilters startOn, stopOn;
    int64_t preUs = 0, postUs = 0;
    bool repeat = false;
    bool Any() const { return !startOn.Empty() || !stopOn.Empty(); }
};

// True (and consumed) when the next argument is a trigger option; usage errors.
bool TakeTriggerOption(ArgReader &args, TriggerChoice &choice);
// Usage errors for options that need another: --pre needs --start-on, and so on.
void CheckTriggers(const ArgReader &args, const TriggerChoice &choice);

// A frame as the trigger holds it.
struct HeldFrame {
    size_t source = 0;
    Received received;
    int64_t stampUs = 0;
    bool synced = true;
};

class CaptureTrigger {
public:
    using Clock = std::chrono::steady_clock;
    enum class State { Armed, Capturing, Stopping, Stopped };
    // The most frames the --pre ring holds (about 12 s at both ports' ceiling).
    static constexpr size_t kRingFrames = 500000;

    explicit CaptureTrigger(const TriggerChoice &choice);

    // One frame that passed dump's filters. release gets the frames to write now, in
    // order: nothing while armed (the frame goes into the ring), the ring's frames and
    // this one at a start, this one while capturing. started: a capture began with it.
    void Offer(const HeldFrame &frame, std::vector<HeldFrame> &release, bool &started);
    // The host's clock moves on: --post may end without frames.
    void Tick(Clock::time_point now);

    State Current() const { return state_; }
    // When --post ends on the host's clock; far away unless stopping.
    Clock::time_point PostEnd() const { return state_ == State::Stopping ? postEnd_ : Clock::time_point::max(); }
    // "armed", "capturing", "stopped" for the status line.
    const char *StateText() const;
    // Stopped and not to be re-armed: the dump ends.
    bool Finished() const { return state_ == State::Stopped && !choice_.repeat; }
    unsigned Captures() const { return captures_; }
    // Frames the ring let go before a start because it was full.
    uint64_t RingOverflow() const { return overflow_; }

private:
    void Stop();

    TriggerChoice choice_;
    State state_;
    std::deque<HeldFrame> ring_;
    int64_t stopUs_ = 0;
    Clock::time_point postEnd_;
    unsigned captures_ = 0;
    uint64_t overflow_ = 0;
};

}  // namespace kelpo
