// capture_write_bench.cpp - what kelpo dump's file writing costs at the two ports'
// ceiling (42,553 frames a second): ten seconds of frames written through the capture
// file layer (format, checked writes, the flush after each batch of 256) in the
// candump log, ASC, BLF (zlib containers) and TRC, the processor time of each measured
// in the same run. BLF and ASC must cost at most 1.5 times the candump log; the ratio
// printed is their time over that bound (1.0 or less passes, and the exit status says).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/capture_file.h"

namespace {

constexpr int kFramesPerSecond = 42553;
constexpr int kSeconds = 10;
constexpr int kBatch = 256;

// Processor time of this thread, in seconds.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WriteSeconds(kelpo::CaptureFormat format, const std::string &folder) {
    const std::string name = folder + "/bench." + kelpo::CaptureFormatName(format);
    kelpo::CaptureFile file(name, format, kelpo::RotationChoice(), {"can1", "can2"});
    kelpo::CapturedFrame frame;
    frame.frame.length = 8;
    const int total = kFramesPerSecond * kSeconds;
    const double start = ThreadSeconds();
    for (int i = 0; i < total; ++i) {
        frame.stampUs = 1798965555000000 + static_cast<int64_t>(i) * 1000000 / kFramesPerSecond;
        frame.channel = 1 + static_cast<uint32_t>(i & 1);
        frame.frame.extended = (i & 2) != 0;
        frame.frame.identifier = static_cast<uint32_t>(i) & (frame.frame.extended ? 0x1FFFFFFF : 0x7FF);
        for (int b = 0; b < 8; ++b) frame.frame.data[b] = static_cast<uint8_t>(i >> (8 * (b % 4)));
        file.Add(frame);
        if (i % kBatch == kBatch - 1) file.Flush();
    }
    file.Close();
    const double seconds = ThreadSeconds() - start;
    std::filesystem::remove(name);
    return seconds;
}

}  // namespace

int main() {
    const std::string folder = std::filesystem::temp_directory_path().string();
    const kelpo::CaptureFormat formats[] = {kelpo::CaptureFormat::Log, kelpo::CaptureFormat::Asc,
                                            kelpo::CaptureFormat::Blf, kelpo::CaptureFormat::Trc};
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    // Rounds taking turns, the best of each kept, so that a busy moment of the machine
    // weighs on no format alone.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) best[i] = std::min(best[i], WriteSeconds(formats[i], folder));
    }
    std::printf("%-40s %12s %14s\n", "capture writing, 2 ports' ceiling", "CPU share", "ratio to bound");
    int status = 0;
    for (int i = 0; i < 4; ++i) {
        const double share = best[i] / kSeconds;  // of one processor, at the ceiling
        const bool bounded = formats[i] == kelpo::CaptureFormat::Asc || formats[i] == kelpo::CaptureFormat::Blf;
        const double ratio = best[i] / (1.5 * best[0]);
        char name[64];
        std::snprintf(name, sizeof name, "BM_CaptureWrite/%s", kelpo::CaptureFormatName(formats[i]));
        if (bounded) {
            std::printf("%-40s %11.2f%% %14.3f\n", name, share * 100, ratio);
            if (ratio > 1.0) status = 1;
        } else {
            std::printf("%-40s %11.2f%% %14s\n", name, share * 100, i == 0 ? "(the bound)" : "-");
        }
    }
    return status;
}
