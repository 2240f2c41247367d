// replay_progress.cpp - replay's status line.
#include "base/replay_progress.h"

#include <algorithm>
#include <cstdio>

namespace kelpo {

namespace {

std::string Bytes(uint64_t bytes) {
    char text[32];
    if (bytes < 10 * 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 10ULL << 20) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

std::string Duration(int64_t us) {
    char text[32];
    const double seconds = static_cast<double>(us) / 1e6;
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        const long long whole = static_cast<long long>(seconds);
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return text;
}

}  // namespace

std::string ReplayProgressText(const ReplayPosition &at, int64_t firstUs, int64_t spanUs, double rate, size_t width) {
    std::string text = "replay " + Bytes(at.bytes);
    if (at.fileBytes != 0) text += "/" + Bytes(at.fileBytes);
    text += ", " + std::to_string(at.sent) + " sent";
    if (spanUs > 0) {
        const double share =
            std::clamp(static_cast<double>(at.stampUs - firstUs) / static_cast<double>(spanUs), 0.0, 1.0);
        char part[64];
        std::snprintf(part, sizeof part, ", %.1f%% of %s", share * 100, Duration(spanUs).c_str());
        text += part;
    }
    char part[64];
    std::snprintf(part, sizeof part, ", %.0f frames/s", rate);
    text += part;
    if (at.skipped != 0) text += ", " + std::to_string(at.skipped) + " skipped";
    if (text.size() > width) text.resize(width);
    return text;
}

ReplayProgress::ReplayProgress(bool shown, int64_t firstUs, int64_t lastUs)
    : shown_(shown), firstUs_(firstUs), spanUs_(lastUs > firstUs ? lastUs - firstUs : 0), last_(Clock::now()) {}

void ReplayProgress::Update(const ReplayPosition &at) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kEvery) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    const double rate = static_cast<double>(at.sent - lastSent_) / seconds;
    const std::string text = ReplayProgressText(at, firstUs_, spanUs_, rate, kWidest);
    // Spaces over what a longer line before left.
    std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(width_ > text.size() ? width_ - text.size() : 0),
                 "");
    std::fflush(stderr);
    width_ = std::max(width_, text.size());
    last_ = now;
    lastSent_ = at.sent;
}

void ReplayProgress::Clear() {
    if (width_ != 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    width_ = 0;
}

}  // namespace kelpo
