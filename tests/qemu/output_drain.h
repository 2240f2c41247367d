// output_drain.h - the device programs' reader of the host's output reports: a thread
// of its own that, on every wake, takes every event each device has pending (uhid
// keeps only 32 output reports and drops the rest with "Output queue is full", so a
// logger program starved of the processor must catch up in one go), and hands the
// output reports to the main loop in order, waking it through an eventfd.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelpohost {

class Transport;

struct OutputReport {
    int id;
    std::vector<uint8_t> bytes;  // report ID 0 first
};

class OutputDrain {
public:
    explicit OutputDrain(Transport &transport);
    ~OutputDrain();
    OutputDrain(const OutputDrain &) = delete;
    OutputDrain &operator=(const OutputDrain &) = delete;

    // Starts or stops reading logger id's device (fd nonblocking).
    void Add(int id, int fd);
    // Returns once the thread no longer touches the device's descriptor.
    void Remove(int id);
    // Paused: the device is not read at all, as a logger that does not take the host's
    // reports (uhid then drops them; a USB host's writes block).
    void SetPaused(int id, bool paused);

    // Readable while output reports wait for Take.
    int WakeFd() const { return wakeFd_; }
    // Every output report read so far, oldest first.
    std::deque<OutputReport> Take();

private:
    struct Device {
        int fd;
        bool paused = false;
        bool faulted = false;
    };
    void Loop();
    // Reads every pending event of one device; false when a read failed.
    bool DrainDevice(int id, int fd, std::deque<OutputReport> &got);
    void Poke();

    Transport &transport_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Device> devices_;
    uint64_t generation_ = 0, seenGeneration_ = 0;
    bool stop_ = false;
    std::deque<OutputReport> reports_;
    int controlFd_ = -1, wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace kelpohost
