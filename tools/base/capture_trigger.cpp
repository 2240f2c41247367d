// capture_trigger.cpp - the trigger's states and its pre-trigger ring.
#include "base/capture_trigger.h"

namespace kelpo {

bool TakeTriggerOption(ArgReader &args, TriggerChoice &choice) {
    std::string value, why;
    if (args.Value(nullptr, "--start-on", value)) {
        if (!AddFilters(value, choice.startOn, why)) args.Fail("--start-on: " + why);
    } else if (args.Value(nullptr, "--stop-on", value)) {
        if (!AddFilters(value, choice.stopOn, why)) args.Fail("--stop-on: " + why);
    } else if (args.Value(nullptr, "--pre", value)) {
        choice.preUs = static_cast<int64_t>(ParseSeconds(args, value, "--pre") * 1e6);
    } else if (args.Value(nullptr, "--post", value)) {
        choice.postUs = static_cast<int64_t>(ParseSeconds(args, value, "--post") * 1e6);
    } else if (args.Flag(nullptr, "--repeat")) {
        choice.repeat = true;
    } else {
        return false;
    }
    return true;
}

void CheckTriggers(const ArgReader &args, const TriggerChoice &choice) {
    if (choice.preUs != 0 && choice.startOn.Empty()) args.Fail("--pre needs --start-on");
    if (choice.postUs != 0 && choice.stopOn.Empty()) args.Fail("--post needs --stop-on");
    if (choice.repeat && (choice.stopOn.Empty() || choice.startOn.Empty())) {
        args.Fail("--repeat needs --start-on and --stop-on");
    }
}

CaptureTrigger::CaptureTrigger(const TriggerChoice &choice)
    : choice_(choice), state_(choice.startOn.Empty() ? State::Capturing : State::Armed) {
    if (state_ == State::Capturing) captures_ = 1;
}

const char *CaptureTrigger::StateText() const {
    switch (state_) {
    case State::Armed: return "armed";
    case State::Capturing:
    case State::Stopping: return "capturing";
    case State::Stopped: break;
    }
    return "stopped";
}

void CaptureTrigger::Stop() {
    state_ = choice_.repeat ? State::Armed : State::Stopped;
    ring_.clear();
}

void CaptureTrigger::Offer(const HeldFrame &frame, std::vector<HeldFrame> &release, bool &started) {
    release.clear();
    started = false;
    if (state_ == State::Stopping && frame.stampUs > stopUs_ + choice_.postUs) Stop();
    if (state_ == State::Stopped) return;
    if (state_ == State::Armed) {
        if (!choice_.startOn.Passes(frame.received.frame)) {
            ring_.push_back(frame);
            // Only the last --pre seconds stay, and never more than the ring holds.
            while (!ring_.empty() &&
                   (ring_.front().stampUs < frame.stampUs - choice_.preUs || ring_.size() > kRingFrames)) {
                if (ring_.size() > kRingFrames) ++overflow_;
                ring_.pop_front();
            }
            return;
        }
        for (const HeldFrame &held : ring_) {
            if (held.stampUs >= frame.stampUs - choice_.preUs) release.push_back(held);
        }
        ring_.clear();
        state_ = State::Capturing;
        started = true;
        ++captures_;
    }
    release.push_back(frame);
    if (state_ == State::Capturing && !choice_.stopOn.Empty() && choice_.stopOn.Passes(frame.received.frame)) {
        stopUs_ = frame.stampUs;
        postEnd_ = Clock::now() + std::chrono::microseconds(choice_.postUs);
        state_ = State::Stopping;
        if (choice_.postUs == 0) Stop();
    }
}

void CaptureTrigger::Tick(Clock::time_point now) {
    if (state_ == State::Stopping && now >= postEnd_) Stop();
}

}  // namespace kelpo
