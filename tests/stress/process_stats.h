// process_stats.h - what the stress programs measure of their own process: CPU time,
// resident memory, threads and open descriptors, read from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

struct ProcessStats {
    double cpuSeconds = 0;  // user and system time so far
    long rssKb = 0;
    long threads = 0;
    long descriptors = 0;
    std::chrono::steady_clock::time_point at;
};

inline long StatusField(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':')
            return std::stol(line.substr(keyLength + 1));
    }
    return -1;
}

inline ProcessStats ReadProcessStats() {
    ProcessStats s;
    s.at = std::chrono::steady_clock::now();
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: state is field 3, utime 14.
    size_t close = text.rfind(')');
    unsigned long long utime = 0, stime = 0;
    if (close != std::string::npos)
        std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    s.cpuSeconds = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    s.rssKb = StatusField("VmRSS");
    s.threads = StatusField("Threads");
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') s.descriptors++;
        s.descriptors--;  // the directory's own descriptor
        closedir(dir);
    }
    return s;
}

inline void PrintStats(const char *program, const char *when, const ProcessStats &s) {
    std::printf("%s: %-8s cpu %.2f s, rss %ld kB, %ld threads, %ld descriptors\n", program, when, s.cpuSeconds, s.rssKb,
                s.threads, s.descriptors);
}

// CPU used between two samples, as a share of one core.
inline double CpuShare(const ProcessStats &a, const ProcessStats &b) {
    double wall = std::chrono::duration<double>(b.at - a.at).count();
    return wall > 0 ? (b.cpuSeconds - a.cpuSeconds) / wall : 0;
}

// Builds with a sanitizer keep memory of their own (quarantine, shadow), so their
// resident size says little about the library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
