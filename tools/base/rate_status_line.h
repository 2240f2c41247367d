// rate_status_line.h - the status line of kelpo dump on a terminal: frames a second
// and lost frames per port, redrawn in place every half second on standard error; or,
// for a service's journal, a whole line every so often (--status-every).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelpo {

// Received frames lost per port; known is false where the library cannot count them.
struct LostCounts {
    bool known = true;
    uint32_t perPort[3] = {};
};

class StatusLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit StatusLine(bool shown) : shown_(shown), last_(Clock::now()) {}

    bool Shown() const { return shown_; }
    // Whole lines every period instead, whether standard error is a terminal or not.
    void EveryLine(std::chrono::seconds period) {
        shown_ = lines_ = true;
        every_ = period;
        last_ = Clock::now();
    }
    // A word the line starts with (a trigger's "armed", "capturing", "stopped").
    void SetState(const char *state) { state_ = state; }
    Clock::time_point Due() const { return last_ + every_; }

    void Update(const uint64_t counts[3], const LostCounts &lost) {
        if (!shown_) return;
        Clock::time_point now = Clock::now();
        if (now < Due()) return;
        double seconds = std::chrono::duration<double>(now - last_).count();
        std::string text = lines_ ? "" : "\r";
        if (state_ != nullptr) text += std::string(state_) + ": ";
        for (int port = 1; port <= 2; ++port) {
            char part[96];
            std::snprintf(part, sizeof part, "port %d: %7.1f frames/s", port,
                          static_cast<double>(counts[port] - previous_[port]) / seconds);
            text += part;
            if (lost.known) text += ", " + std::to_string(lost.perPort[port]) + " lost";
            text += "  ";
        }
        text += std::to_string(counts[1] + counts[2]) + " frames";
        // Never as wide as the terminal, whose last column would wrap the line.
        if (text.size() > 1 + kWidest) text.resize(1 + kWidest);
        if (lines_) text = "dump: " + text + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        if (!lines_) width_ = std::max(width_, text.size() - 1);  // the \r takes no column
        for (int i = 1; i < 3; ++i) previous_[i] = counts[i];
        last_ = now;
    }

    void Clear() {
        if (width_ != 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        width_ = 0;
    }

private:
    std::chrono::milliseconds every_{500};
    bool lines_ = false;
    static constexpr size_t kWidest = 79;  // columns
    bool shown_;
    const char *state_ = nullptr;
    size_t width_ = 0;
    Clock::time_point last_;
    uint64_t previous_[3] = {};
};

}  // namespace kelpo
