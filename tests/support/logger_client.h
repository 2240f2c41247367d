// logger_client.h - what the two guest suites share (tests/qemu, the Linux library on
// the kernel's HID stack; tests/qemu-wine, the Windows DLL under Wine on the same
// stack): a client of the device programs' line protocol (kelpo_uhid_logger and
// kelpo_gadget_logger: "create", "take", "receive", "answer", ...), whatever channel
// carries the lines, and scanning, opening and record bytes through the exports.
// The kernel suite speaks to a device program through pipes, the Wine suite through a
// TCP connection to kelpo_logger_socket; each subclass gives Ask its channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix_kelpo.h"

namespace guest {

using Listed = std::vector<std::pair<uint16_t, uint32_t>>;

// Polls until the condition holds or the time has passed (the guest runs under emulation).
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit,
                    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Scans and lists the loggers, as (product, serial number) in the library's order.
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

// Bytes as the line protocol writes them: two lower-case hexadecimal digits each.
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
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// The little-endian words of records.
inline uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

// A device program's loggers, spoken to a line at a time.
class LoggerClient {
public:
    virtual ~LoggerClient() = default;

    // Sends one line and returns the answer line, or a line beginning "error" when the
    // channel fails.
    virtual std::string Ask(const std::string &line) = 0;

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
        WaitFor(
            [&] {
                std::vector<uint8_t> more = Take(id, port);
                all.insert(all.end(), more.begin(), more.end());
                return all.size() >= count * 16;
            },
            waitLimit_);
        return all;
    }

protected:
    // waitLimit: how long TakeCount waits for records.
    explicit LoggerClient(std::chrono::milliseconds waitLimit) : waitLimit_(waitLimit) {}

    // The request that makes a logger: "create VENDOR PRODUCT SERIAL PAGE".
    static std::string CreateLine(uint16_t product, const std::string &serialText, uint16_t vendor, uint16_t page) {
        char line[128];
        snprintf(line, sizeof line, "create %x %x %s %x", vendor, product, serialText.c_str(), page);
        return line;
    }

    // Asks the device program to make a logger. Returns the id its answer gives, the
    // hidraw node in *node when asked, and in *made whether the answer was "ok".
    int AskCreate(uint16_t product, const std::string &serialText, uint16_t vendor, uint16_t page, std::string *node,
                  bool *made) {
        std::istringstream answer(Ask(CreateLine(product, serialText, vendor, page)));
        std::string ok, madeNode;
        int id = -1;
        answer >> ok >> id >> madeNode;
        EXPECT_EQ(ok, "ok") << answer.str();
        if (node) *node = madeNode;
        if (made) *made = ok == "ok";
        return id;
    }

private:
    std::chrono::milliseconds waitLimit_;
};

}  // namespace guest
