// kernel_hid_fixture.h - what the kernel HID tests share: the device programs that make
// virtual loggers (over uhid or as USB gadgets) behind the guests' logger client
// (tests/support/logger_client.h, shared with the Wine suite), and the CPU use of the
// library's slot threads.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line_process.h"
#include "quorix_kelpo.h"
#include "tests/support/logger_client.h"

namespace kernelhid {

using guest::Hex;
using guest::Listed;
using guest::Open;
using guest::Scan;
using guest::Unhex;

// Polls until the condition holds or the time has passed (the guest runs under emulation).
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    return guest::WaitFor(condition, limit, every);
}

// The two kinds of virtual logger and the device program that makes each.
enum class Transport { Uhid, Gadget };

inline const char *TransportName(Transport transport) {
    return transport == Transport::Uhid ? "uhid" : "gadget";
}

// A device program: virtual loggers of one transport, gone with it at the end of a test.
// It is spoken to through pipes.
class Devices : public guest::LoggerClient {
public:
    explicit Devices(Transport transport)
        : LoggerClient(std::chrono::seconds(10)),
          process_(ProgramFolder() + (transport == Transport::Uhid ? "/kelpo_uhid_logger" : "/kelpo_gadget_logger")) {}

    // Makes a logger; returns its id, and its hidraw node in *node when asked.
    int Create(uint16_t product, const std::string &serialText, uint16_t vendor = 0x6E3D, uint16_t page = 0xFF00,
               std::string *node = nullptr) {
        return AskCreate(product, serialText, vendor, page, node, nullptr);
    }
    std::string Ask(const std::string &line) override { return process_.Ask(line); }
    pid_t ProgramPid() const { return process_.Pid(); }

private:
    LineProcess process_;
};

// Tests run once per transport.
class OverEachTransport : public ::testing::TestWithParam<Transport> {};

inline std::string TransportTestName(const ::testing::TestParamInfo<Transport> &info) {
    return TransportName(info.param);
}

// A measured value: in the test's XML record and on the console.
inline void Report(const std::string &name, const std::string &value) {
    ::testing::Test::RecordProperty(name, value);
    printf("    %s: %s\n", name.c_str(), value.c_str());
    fflush(stdout);
}

// The threads of this process.
inline std::set<std::string> Threads() {
    std::set<std::string> ids;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(dir);
    return ids;
}

// The threads that opening did start: those present now and not before.
inline std::set<std::string> ThreadsSince(const std::set<std::string> &before) {
    std::set<std::string> started;
    for (const std::string &tid : Threads())
        if (!before.count(tid)) started.insert(tid);
    return started;
}

// CPU time (clock ticks) a process or thread has used so far, from its stat file.
inline long StatTicks(const std::string &statPath) {
    std::ifstream file(statPath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// CPU time (clock ticks) the given threads of this process have used so far.
inline long CpuTicks(const std::set<std::string> &threads) {
    long ticks = 0;
    for (const std::string &tid : threads) ticks += StatTicks("/proc/self/task/" + tid + "/stat");
    return ticks;
}

}  // namespace kernelhid
