// kernel_hid_soak_test.cpp - four loggers with numbered frames flowing both ways on both
// ports for a while (20 s, or KELPO_SOAK_SECONDS), 200 frames/s per port and direction:
// none repeated, reordered or torn, none lost unless a layer below the library dropped
// it (then the run is retried: tests/support/transport_faults.h), and the CPU the slot
// threads and the logger program used is reported.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_hid_fixture.h"
#include "quorix_kelpo.h"
#include "tests/support/frame_flood.h"
#include "tests/support/numbered_frames.h"
#include "tests/support/transport_faults.h"

namespace {

using namespace kernelhid;

std::string HexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

// What came in on one port of one slot: frames are numbered from base on.
struct Inflow {
    uint32_t base = 0;
    guest::Sequence seq;     // of the numbers less base
    uint32_t outOfStep = 0;  // repeated, reordered or torn
};

void Drain(uint16_t slot, uint8_t port, Inflow &flow) {
    uint8_t aux, extended, remote, length, data[8];
    uint32_t identifier, stampMinute, stampSecond;
    while (KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &stampMinute,
                             &stampSecond) == RC_OK) {
        uint32_t n = numbered::Le32(data);
        bool whole = n >= flow.base && numbered::Le32(data + 4) == ~n && identifier == numbered::Identifier(n) &&
                     extended == numbered::Extended(n) && remote == 0 && length == 8 && aux == (n & 0xFF) &&
                     stampMinute == n && stampSecond == n;
        if (!whole || !flow.seq.Take(n - flow.base)) ++flow.outOfStep;
    }
}

// One run of the soak; what never came goes into attempt.lost.
void FramesBothWays(Transport transport, guest::Attempt &attempt) {
    const int loggers = 4, periodMs = 5;  // 200 frames/s on each port, each way
    const char *seconds = getenv("KELPO_SOAK_SECONDS");
    const uint32_t frames = (uint32_t)(seconds ? atoi(seconds) : 20) * (1000 / periodMs);
    Devices devices(transport);
    std::vector<int> ids;
    std::vector<uint16_t> slots;
    for (int i = 0; i < loggers; ++i) {
        ids.push_back(devices.Create(0x0C41, HexText(0x50A0 + i)));
        devices.Tell("wired", ids.back(), "0");
    }
    Scan();
    std::set<std::string> before = Threads();
    for (int i = 0; i < loggers; ++i) slots.push_back(Open(0x0C41, 0x50A0 + i));
    std::set<std::string> slotThreads = ThreadsSince(before);
    guest::DropWatch watch(devices, ids, TransportName(transport));

    // Each port's stream of frames, in and out, has its own numbers.
    auto base = [](int logger, int port, bool out) { return (uint32_t)(logger * 4 + (port - 1) * 2 + out) << 24; };
    Inflow inflow[loggers][2];
    long ticksBefore = CpuTicks(slotThreads);
    std::string program = "/proc/" + std::to_string(devices.ProgramPid()) + "/stat";
    long programBefore = StatTicks(program);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < loggers; ++i)
        for (int port = 1; port <= 2; ++port) {
            inflow[i][port - 1].base = base(i, port, false);
            devices.Tell("stream", ids[i],
                         std::to_string(port) + " " + HexText(frames) + " " + HexText(base(i, port, false)) + " " +
                             HexText(periodMs * 1000) + " 1");
        }
    uint32_t refused = 0;
    for (uint32_t k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(periodMs * k));
        for (int i = 0; i < loggers; ++i)
            for (uint8_t port = 1; port <= 2; ++port) {
                uint32_t n = base(i, port, true) + k;
                uint8_t data[8];
                numbered::Data(n, data);
                if (KELPO_SetCANTxMsg(slots[i], port, numbered::Extended(n), numbered::Identifier(n), 0, 8, data) !=
                    RC_OK)
                    ++refused;
                if (k % 10 == 0) Drain(slots[i], port, inflow[i][port - 1]);
            }
    }
    double sending = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    WaitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < loggers; ++i)
                for (uint8_t port = 1; port <= 2; ++port) {
                    Drain(slots[i], port, inflow[i][port - 1]);
                    all = all && inflow[i][port - 1].seq.next >= frames;
                }
            return all;
        },
        std::chrono::seconds(30));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long ticks = CpuTicks(slotThreads) - ticksBefore, programTicks = StatTicks(program) - programBefore;

    EXPECT_EQ(refused, 0u);
    for (int i = 0; i < loggers; ++i)
        for (uint8_t port = 1; port <= 2; ++port) {
            std::string where = "logger " + std::to_string(i) + " port " + std::to_string(port);
            const Inflow &flow = inflow[i][port - 1];
            EXPECT_EQ(flow.outOfStep, 0u) << where;
            uint32_t lost = 1;
            EXPECT_EQ(KELPO_GetCANRxLostCount(slots[i], port, &lost), RC_OK);
            EXPECT_EQ(lost, 0u) << where;
            attempt.lost += guest::Lost(("the host missed, " + where + ":").c_str(), port, flow.seq, frames);
            std::vector<uint8_t> sent = devices.TakeCount(ids[i], port, frames);
            guest::Sequence took;
            uint32_t outOfStep = 0;
            for (size_t k = 0; k < sent.size() / 16; ++k) {
                int64_t n = numbered::TxRecordNumber(&sent[k * 16]);
                if (n < base(i, port, true) || !took.Take((uint32_t)(n - base(i, port, true)))) ++outOfStep;
            }
            EXPECT_EQ(outOfStep, 0u) << where;
            attempt.lost += guest::Lost(("the logger missed, " + where + ":").c_str(), port, took, frames);
        }
    attempt.dropped = watch.Dropped();
    attempt.counts = watch.Summary();
    for (uint16_t slot : slots) EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);

    auto share = [&](long used) {
        char text[64];
        snprintf(text, sizeof text, "%.1f%% of one core (%ld ticks)", 100.0 * used / sysconf(_SC_CLK_TCK) / elapsed,
                 used);
        return std::string(text);
    };
    Report("soak_slot_threads_cpu", share(ticks) + " in " + std::to_string(slotThreads.size()) + " threads");
    Report("soak_logger_program_cpu", share(programTicks));
    char text[96];
    snprintf(text, sizeof text, "%u per port each way, sent in %.1f s, all in after %.1f s", frames, sending, elapsed);
    Report("soak_frames", text);
    Report("soak_transport_counts", attempt.counts);
}

// Four loggers with numbered frames both ways; a loss is told as the transport's
// (uhid's full output queue, hidraw's full input queue: the run is retried once) or
// fails as the library's.
TEST_P(OverEachTransport, FramesBothWaysForAWhile) {
    guest::RunTellingLosses([&](guest::Attempt &attempt) { FramesBothWays(GetParam(), attempt); });
}

}  // namespace
