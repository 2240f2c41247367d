// kernel_counters.cpp - the kernel log's output-queue warnings and the hidraw probes'
// counts.
#include "kernel_counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "logger_host.h"

namespace kelpohost {

namespace {

const char *const kQueueFull[] = {": Output queue is full", ": output queue full"};
const std::string kProbes = "/sys/kernel/tracing/events/kelpo/";

// The "Hits:" total of a histogram trigger's file, or -1.
int64_t HistogramHits(const std::string &event) {
    std::string text = ReadText(kProbes + event + "/hist");
    size_t at = text.find("Hits: ");
    if (at == std::string::npos) return -1;
    return strtoll(text.c_str() + at + 6, nullptr, 10);
}

// Hits a probe missed (one that fires in an interrupt while a probe handler runs on
// that processor, as a USB completion may), from kprobe_profile's third column.
uint64_t ProbeMisses(const std::string &event) {
    std::string text = ReadText("/sys/kernel/tracing/kprobe_profile");
    size_t at = text.find("kelpo/" + event + " ");
    if (at == std::string::npos) return 0;
    char *end;
    strtoull(text.c_str() + at + 7 + event.size(), &end, 10);  // the hits
    return strtoull(end, nullptr, 10);
}

}  // namespace

KernelLog::KernelLog() {
    fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
}

KernelLog::~KernelLog() {
    if (fd_ >= 0) close(fd_);
}

void KernelLog::Watch(const std::string &hidName) {
    ReadNew();  // what came before the device is not its
    counts_.emplace(hidName, 0);
}

void KernelLog::ReadNew() {
    if (fd_ < 0) return;
    char record[8192];
    for (;;) {
        ssize_t got = read(fd_, record, sizeof record - 1);
        if (got < 0 && errno == EPIPE) continue;  // overwritten before it was read: go on with the next
        if (got <= 0) return;
        std::string text(record, (size_t)got);
        for (auto &[name, count] : counts_)
            for (const char *warning : kQueueFull)
                if (text.find(name + warning) != std::string::npos) ++count;
    }
}

int64_t KernelLog::QueueFull(const std::string &hidName) {
    if (fd_ < 0) return -1;
    ReadNew();
    auto it = counts_.find(hidName);
    return it == counts_.end() ? -1 : it->second;
}

bool HidrawProbeCounts(uint64_t *reports, uint64_t *reads, uint64_t *readsMissed) {
    int64_t handed = HistogramHits("hidraw_report"), read = HistogramHits("hidraw_read");
    if (handed < 0 || read < 0) return false;
    *reports = (uint64_t)handed;
    *reads = (uint64_t)read;
    *readsMissed = ProbeMisses("hidraw_read");
    return true;
}

std::string HidDeviceName(const std::string &node) {
    char target[4096];
    ssize_t length = readlink(("/sys/class/hidraw/" + node + "/device").c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    std::string path(target, (size_t)length);
    return path.substr(path.rfind('/') + 1);
}

}  // namespace kelpohost
