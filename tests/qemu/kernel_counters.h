// kernel_counters.h - what the guest's kernel says about reports it dropped, for the
// device programs' "counts" and "hidraw" answers: uhid's "Output queue is full" (and
// usbhid's "output queue full") warnings per HID device from the kernel log, and the
// kprobe events on hidraw_report_event and hidraw_read that the guest scripts set up
// (tests/support/guest-probes.sh), whose difference is what hidraw dropped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelpohost {

class KernelLog {
public:
    // Reads the kernel log from now on (/dev/kmsg); earlier messages are not counted.
    KernelLog();
    ~KernelLog();
    KernelLog(const KernelLog &) = delete;
    KernelLog &operator=(const KernelLog &) = delete;

    // Counts the output-queue warnings of this HID device (its sysfs name, e.g.
    // 0003:6E3D:0C41.0001) from now on.
    void Watch(const std::string &hidName);
    // The warnings of a watched device so far, or -1 when the log cannot be read.
    int64_t QueueFull(const std::string &hidName);

private:
    void ReadNew();
    int fd_ = -1;
    std::map<std::string, int64_t> counts_;
};

// Input reports hidraw was handed (each once, whatever the number of readers) and
// reports read from it, all devices, since the guest script set the probes up, and the
// reads the read probe missed; false when they are not set up. The report probe misses
// some hits where the report comes in an interrupt (usbhid); the device programs count
// the reports they handed over exactly.
bool HidrawProbeCounts(uint64_t *reports, uint64_t *reads, uint64_t *readsMissed);

// The sysfs name of the HID device behind hidraw node (hidrawN), or "".
std::string HidDeviceName(const std::string &node);

}  // namespace kelpohost
