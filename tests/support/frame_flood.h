// frame_flood.h - 10,000 frames each way on both ports of one wired logger (what one
// port sends, the other receives), as both guest suites run it: every frame the host
// queued reaches the logger in order, every frame the logger heard reaches the host in
// order, nothing repeated, reordered or torn. Frames that never came are told apart
// (Attempt::lost) so that RunTellingLosses can say whose loss it was.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/logger_client.h"
#include "tests/support/transport_faults.h"

namespace guest {

// Frame n of port p: extended identifiers but every third, n in the first four data
// bytes (the device programs count gaps by it), lengths 4 to 8.
struct Frame {
    uint8_t extended;
    uint32_t identifier;
    uint8_t length;
    uint8_t data[8];
};

inline Frame FrameOf(int port, uint32_t n) {
    Frame f = {};
    f.extended = n % 3 != 0;
    f.identifier = f.extended ? (uint32_t)port << 24 | n : (n * 7 + (uint32_t)port) & 0x7FF;
    f.length = (uint8_t)(4 + n % 5);
    for (int b = 0; b < 4; ++b) f.data[b] = (uint8_t)(n >> (8 * b));
    for (int b = 4; b < 8; ++b) f.data[b] = (uint8_t)(port * 16 + b);
    return f;
}

// Where a stream of numbered frames stands: the next number due and how many never
// came (a frame numbered beyond the next due one means those between were lost).
struct Sequence {
    uint32_t next = 0;
    uint32_t missing = 0;
    // False for a number that came before (repeated or reordered).
    bool Take(uint32_t n) {
        if (n < next) return false;
        missing += n - next;
        next = n + 1;
        return true;
    }
};

inline std::string Lost(const char *what, int port, const Sequence &seq, uint32_t total) {
    uint32_t missing = seq.missing + (total - seq.next);
    if (missing == 0) return "";
    return std::string(what) + " " + std::to_string(missing) + " of " + std::to_string(total) + " frames on port " +
           std::to_string(port) + "; ";
}

// Fetches what has come on port (sent by the other port); false when nothing had.
inline bool FetchHeard(uint16_t slot, int port, uint32_t total, Sequence &seq) {
    bool any = false;
    for (;;) {
        uint8_t aux, extended, remote, length, data[8] = {};
        uint32_t identifier, stampMinute, stampSecond;
        int32_t result = KELPO_GetCANRxMsg(slot, (uint8_t)port, &aux, &extended, &identifier, &remote, &length, data,
                                           &stampMinute, &stampSecond);
        if (result == RC_RX_EMPTY) return any;
        EXPECT_EQ(result, RC_OK);
        if (result != RC_OK) return any;
        any = true;
        uint32_t n = Le32(data);
        Frame f = FrameOf(3 - port, n);
        bool whole = n < total && identifier == f.identifier && extended == f.extended && remote == 0 &&
                     length == f.length && memcmp(data, f.data, f.length) == 0;
        EXPECT_TRUE(whole) << "port " << port << " received a torn or foreign frame, number " << n;
        EXPECT_TRUE(!whole || seq.Take(n)) << "port " << port << " received frame " << n << " again or out of order";
        if (!whole) return any;
    }
}

// The flood on an open slot of logger id; what never came goes into attempt.lost.
inline void FloodBothWays(LoggerClient &devices, int id, uint16_t slot, Attempt &attempt) {
    using Clock = std::chrono::steady_clock;
    const uint32_t total = 10000;
    uint32_t sent[2] = {0, 0};
    Sequence heard[2];
    auto start = Clock::now(), lastProgress = start;
    // Until everything came, or nothing more came for 10 s after the last frame went.
    while (Clock::now() - start < std::chrono::seconds(120) &&
           (sent[0] < total || sent[1] < total || Clock::now() - lastProgress < std::chrono::seconds(10)) &&
           (heard[0].next < total || heard[1].next < total)) {
        bool progress = false;
        for (int port = 1; port <= 2; ++port) {
            for (uint32_t &n = sent[port - 1]; n < total; ++n) {
                Frame f = FrameOf(port, n);
                int32_t result = KELPO_SetCANTxMsg(slot, (uint8_t)port, f.extended, f.identifier, 0, f.length, f.data);
                if (result == RC_TX_FULL) break;
                ASSERT_EQ(result, RC_OK) << "port " << port << " frame " << n;
                progress = true;
            }
            if (FetchHeard(slot, port, total, heard[port - 1])) progress = true;
            if (::testing::Test::HasFailure()) return;
        }
        if (progress) lastProgress = Clock::now();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sent[0] + sent[1], 2 * total) << "the transmit rings did not take every frame";
    uint32_t left = 0;
    EXPECT_EQ(KELPO_GetCANRxMsgCount(slot, 1, &left), RC_OK);
    EXPECT_EQ(left, 0u) << "frames left over on port 1";

    // The logger took the frames of each port in the order sent.
    Sequence took[2];
    for (int port = 1; port <= 2; ++port) {
        std::vector<uint8_t> records = devices.TakeCount(id, port, total);
        for (size_t r = 0; r < records.size() / 16; ++r) {
            const uint8_t *record = &records[r * 16];
            uint32_t n = Le32(record + 8);
            Frame f = FrameOf(port, n);
            bool whole = n < total && Le32(record) == ((f.extended ? 0x80000000u : 0) | f.identifier) &&
                         (Le32(record + 4) & 0xF) == f.length && memcmp(record + 8, f.data, f.length) == 0;
            ASSERT_TRUE(whole) << "the logger took a torn or foreign frame on port " << port << ", number " << n;
            ASSERT_TRUE(took[port - 1].Take(n))
                << "the logger took frame " << n << " on port " << port << " again or out of order";
        }
    }
    for (int port = 1; port <= 2; ++port) {
        attempt.lost += Lost("the logger missed", port, took[port - 1], total);
        attempt.lost += Lost("the host missed", port, heard[port - 1], total);
    }
}

// A logger program that stops reading (stall) while the host writes a report every
// few milliseconds: uhid keeps 32 output reports and drops the others with "Output
// queue is full" while the writes succeed. The test's loss must be told as uhid's.
inline void ExpectOverflowToldAsTransportFault(LoggerClient &devices, int id, uint16_t slot) {
    const uint32_t frames = 100;
    DropWatch watch(devices, {id}, "uhid");
    devices.Tell("stall", id, "1");
    auto send = [&](uint32_t n) {
        Frame f = FrameOf(1, n);
        EXPECT_EQ(KELPO_SetCANTxMsg(slot, 1, f.extended, f.identifier, 0, f.length, f.data), RC_OK) << n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // one frame to a report
    };
    for (uint32_t n = 0; n < frames; ++n) send(n);
    devices.Tell("stall", id, "0");
    send(frames);  // after the resume: the logger sees the gap

    Sequence took;
    std::vector<uint8_t> records = devices.TakeCount(id, 1, frames + 1);
    for (size_t r = 0; r < records.size() / 16; ++r) ASSERT_TRUE(took.Take(Le32(&records[r * 16 + 8])));
    ASSERT_EQ(took.next, frames + 1) << "the frame sent after the resume did not come";
    Attempt found;
    found.lost = Lost("the logger missed", 1, took, frames + 1);
    found.dropped = watch.Dropped();
    EXPECT_EQ(Judge(found), Verdict::TransportFault)
        << found.lost << " / " << found.dropped << " / " << watch.Summary();
    ::testing::Test::RecordProperty("told", found.dropped);
    printf("    told: %s; %s\n", found.dropped.c_str(), found.lost.c_str());
    long long dropped = 0, gaps = 0;
    ASSERT_EQ(
        sscanf(found.dropped.c_str(), "uhid dropped %lld output reports (the logger saw %lld gaps)", &dropped, &gaps),
        2)
        << found.dropped;
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, (long long)took.missing) << "reports of one frame each, at most one a frame";
    EXPECT_EQ(gaps, 1);
}

}  // namespace guest
