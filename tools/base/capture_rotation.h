// capture_rotation.h - how a long capture is cut into files: a new file every SIZE
// bytes and/or every DURATION on the clock's boundaries, each named by its start time
// and a sequence number with the format's suffix kept, written under a ".part" name
// and renamed when whole (so that a collector takes only names without .part),
// compressed when closed if asked, and the oldest closed files beyond a count deleted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpo {

struct RotationChoice {
    uint64_t maxBytes = 0;     // --rotate; 0: no limit
    int64_t everySeconds = 0;  // --rotate-every; 0: none
    unsigned keep = 0;         // --keep; 0: every file kept
    bool gzip = false;         // --gzip (or a name ending in .gz): each file compressed when closed
    bool numbered = false;     // a series of files by other means (dump's --repeat)
    bool Rotates() const { return maxBytes != 0 || everySeconds != 0 || numbered; }
};

// "100M" (MiB), "1G" (GiB), "512K" (KiB) or bytes; false for anything else or 0.
bool ParseSize(const std::string &text, uint64_t &bytes);
// "1h", "15m", "30s", "1d"; false for anything else or 0.
bool ParseDuration(const std::string &text, int64_t &seconds);

// dir/capture.blf -> dir/capture-20270103T094100Z-000001.blf (the start time in UTC).
std::string RotatedName(const std::string &name, int64_t startUs, uint64_t sequence);
// The next boundary after nowUs of a clock cut into everySeconds from local midnight
// (1h: on the hour; 15m: at :00, :15, :30, :45), in microseconds since 1970.
int64_t NextBoundaryUs(int64_t nowUs, int64_t everySeconds);

// The rotated files of name already in its folder (earlier runs), oldest first.
std::vector<std::string> ExistingRotatedFiles(const std::string &name);
// The highest sequence number among them (0: none), so that a new run numbers on and
// never takes the name of an earlier run's file.
uint64_t LastSequence(const std::vector<std::string> &files);

// The closed files of a capture, finished on a thread of its own so that compressing
// a file never holds up the frames: each is compressed (when asked) and renamed to its
// final name, then the oldest beyond keep are deleted. Failures are told on standard
// error as they happen; the file then keeps its .part name and stays.
class FileFinisher {
public:
    // name: the capture's name as given (its rotated files are found beside it, those
    // of earlier runs included, for keep).
    FileFinisher(const std::string &name, const RotationChoice &choice);
    ~FileFinisher();  // waits for the files handed over
    FileFinisher(const FileFinisher &) = delete;
    FileFinisher &operator=(const FileFinisher &) = delete;

    // part: the closed file; final: its name without .part (and without .gz).
    void Finish(const std::string &part, const std::string &final);
    // Waits until every file handed over is finished; the number that failed.
    unsigned Wait();

private:
    void Run();
    void Prune(const std::string &final);

    RotationChoice choice_;
    std::deque<std::string> closed_;  // the series' closed files, oldest first
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool busy_ = false, stopping_ = false;
    unsigned failed_ = 0;
    std::thread thread_;
};

}  // namespace kelpo
