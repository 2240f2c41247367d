// kernel_hid_fixture.h - what the kernel HID tests share: the device programs that make
// virtual loggers (over uhid or as USB gadgets), scanning and opening through the
// exports, record text, and the CPU use of the library's slot threads.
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

namespace kernelhid {

using Listed = std::vector<std::pair<uint16_t, uint32_t>>;

// Polls until the condition holds or the time has passed (the guest runs under emulation).
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

inline Listed Scan() {
    EXPECT_EQ(KELPO_ScanDevice(), 0);
    uint16_t products[256];
    uint32_t serials[256];
    uint8_t count = KELPO_ListDevice(products, serials);
    Listed listed;
    for (int i = 0; i < count; ++i) listed.push_back({products[i], serials[i]});
    return listed;
}

inline uint16_t Open(uint16_t product, uint32_t serial) {
    uint16_t slot = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&slot, product, serial), RC_OK);
    return slot;
}

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

inline std::vector<uint8_t> Unhex(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// The two kinds of virtual logger and the device program that makes each.
enum class Transport { Uhid, Gadget };

inline const char *TransportName(Transport transport) {
    return transport == Transport::Uhid ? "uhid" : "gadget";
}

// A device program: virtual loggers of one transport, gone with it at the end of a test.
class Devices {
public:
    explicit Devices(Transport transport)
        : process_(ProgramFolder() + (transport == Transport::Uhid ? "/kelpo_uhid_logger" : "/kelpo_gadget_logger")) {}

    // Makes a logger; returns its id, and its hidraw node in *node when asked.
    int Create(uint16_t product, const std::string &serialText, uint16_t vendor = 0x6E3D, uint16_t page = 0xFF00,
               std::string *node = nullptr) {
        char line[128];
        snprintf(line, sizeof line, "create %x %x %s %x", vendor, product, serialText.c_str(), page);
        std::istringstream answer(process_.Ask(line));
        std::string ok, made;
        int id = -1;
        answer >> ok >> id >> made;
        EXPECT_EQ(ok, "ok") << answer.str();
        if (node) *node = made;
        return id;
    }
    std::string Ask(const std::string &line) { return process_.Ask(line); }
    pid_t ProgramPid() const { return process_.Pid(); }
    void Expect(const std::string &line) { EXPECT_EQ(Ask(line), "ok") << line; }
    // Asks "VERB ID ARGS" and expects "ok".
    void Tell(const std::string &verb, int id, const std::string &args = "") {
        Expect(verb + " " + std::to_string(id) + (args.empty() ? "" : " " + args));
    }
    // The number an "ok N" answer of "VERB ID ARGS" carries (hexadecimal), or -1.
    long long Number(const std::string &verb, int id, const std::string &args = "") {
        std::string answer = Ask(verb + " " + std::to_string(id) + (args.empty() ? "" : " " + args));
        EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
        return answer.size() > 3 ? std::stoll(answer.substr(3), nullptr, 16) : -1;
    }

    // The 16-byte records the logger has sent on port since the last take.
    std::vector<uint8_t> Take(int id, int port) {
        std::string answer = Ask("take " + std::to_string(id) + " " + std::to_string(port));
        EXPECT_EQ(answer.substr(0, 2), "ok") << answer;
        return answer.size() > 3 ? Unhex(answer.substr(3)) : std::vector<uint8_t>();
    }
    // Takes records until count have come (or the wait ends).
    std::vector<uint8_t> TakeCount(int id, int port, size_t count) {
        std::vector<uint8_t> all;
        WaitFor([&] {
            std::vector<uint8_t> more = Take(id, port);
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= count * 16;
        });
        return all;
    }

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
