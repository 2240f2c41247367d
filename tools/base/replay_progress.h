// replay_progress.h - kelpo replay's progress on a terminal: one status line on
// standard error within 79 columns, redrawn at most ten times a second: where in the
// file, frames sent, how far through the file's time, the rate, frames skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelpo {

struct ReplayPosition {
    uint64_t bytes = 0, fileBytes = 0;  // read so far, and the file's size (0: unknown)
    uint64_t sent = 0, skipped = 0;
    int64_t stampUs = 0;  // the frame just sent
};

// The text of the line (without \r), at most width columns: "replay 12.1/48.0 MiB,
// 123456 sent, 45.0% of 20:00.0, 4210 frames/s, 3 skipped". span: the file's first and
// last stamps (spanUs 0: unknown, the percentage left out).
std::string ReplayProgressText(const ReplayPosition &at, int64_t firstUs, int64_t spanUs, double rate, size_t width);

class ReplayProgress {
public:
    using Clock = std::chrono::steady_clock;

    // shown: standard error is a terminal and -q was not given.
    ReplayProgress(bool shown, int64_t firstUs, int64_t lastUs);

    // Redraws the line when a tenth of a second has passed since the last time.
    void Update(const ReplayPosition &at);
    // Takes the line away (before the summary or another message).
    void Clear();

private:
    static constexpr auto kEvery = std::chrono::milliseconds(100);
    static constexpr size_t kWidest = 79;
    bool shown_;
    int64_t firstUs_, spanUs_;
    Clock::time_point last_;
    uint64_t lastSent_ = 0;
    size_t width_ = 0;
};

}  // namespace kelpo
