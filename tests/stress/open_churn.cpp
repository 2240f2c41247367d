// open_churn.cpp - CYCLES rounds of opening and closing LOGGERS loggers. Every round
// each slot starts with empty buffers and one logger answers a command and carries a
// frame from port 1 round to port 2; after the rounds the process has as many threads
// and descriptors as after the first, and (without a sanitizer) no more memory.
//
// usage: open_churn [CYCLES [LOGGERS]]   (defaults 1000 and 8)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "quorix_kelpo_sim.h"

namespace {

constexpr long kRssSlackKb = 2048;  // allocator noise allowed over the baseline

bool Fail(const char *what, unsigned cycle, int32_t rc) {
    std::fprintf(stderr, "open_churn: cycle %u: %s (0x%X)\n", cycle, what, (unsigned)rc);
    return false;
}

void Drain(const std::vector<int32_t> &devices) {
    uint8_t report[1025], records[16 * 64];
    for (int32_t d : devices) {
        while (KELPOSIM_TakeReceived(d, report, nullptr) == 1) {
        }
        for (uint8_t port = 1; port <= 2; port++)
            while (KELPOSIM_TakeTransmitted(d, port, records, 64) > 0) {
            }
    }
}

// Waits (up to 5 s) for the numbered frame on port 2 of the slot.
bool RoundTrip(uint16_t slot, unsigned cycle) {
    uint8_t data[8] = {(uint8_t)cycle, (uint8_t)(cycle >> 8), (uint8_t)(cycle >> 16), 0xC4, 0, 0, 0, 0};
    int32_t rc = KELPO_SetCANTxMsg(slot, 1, 0, 0x321, 0, 4, data);
    if (rc != RC_OK) return Fail("send", cycle, rc);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        uint8_t aux, extended, remote, length, got[8] = {};
        uint32_t identifier, stampMinute, stampSecond;
        rc = KELPO_GetCANRxMsg(slot, 2, &aux, &extended, &identifier, &remote, &length, got, &stampMinute,
                               &stampSecond);
        if (rc == RC_OK)
            return (identifier == 0x321 && length == 4 && std::equal(data, data + 4, got)) ||
                   Fail("another frame came back", cycle, 0);
        if (rc != RC_RX_EMPTY) return Fail("fetch", cycle, rc);
        if (std::chrono::steady_clock::now() > deadline) return Fail("the frame did not come back", cycle, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool Cycle(unsigned cycle, unsigned count, const std::vector<int32_t> &devices) {
    std::vector<uint16_t> slots(count, 0xFFFF);
    for (unsigned i = 0; i < count; i++) {
        int32_t rc = KELPO_OpenDevice(&slots[i], 0x0C41, 0x60000000 + i);
        if (rc != RC_OK) return Fail("open", cycle, rc);
        for (unsigned j = 0; j < i; j++)
            if (slots[j] == slots[i]) return Fail("two loggers in one slot", cycle, slots[i]);
        for (uint8_t port = 1; port <= 2; port++) {
            uint32_t waiting = 1;
            rc = KELPO_GetCANRxMsgCount(slots[i], port, &waiting);
            if (rc != RC_OK || waiting != 0) return Fail("receive buffer not empty at open", cycle, rc);
        }
    }
    uint16_t busy = slots[cycle % count];
    uint16_t version = 0;
    int32_t rc = KELPO_GetFwVer(busy, &version);
    if (rc != RC_OK || version != 0x0103) return Fail("firmware version", cycle, rc);
    if (!RoundTrip(busy, cycle)) return false;
    for (uint16_t slot : slots) {
        rc = KELPO_CloseDevice(slot);
        if (rc != RC_OK) return Fail("close", cycle, rc);
        uint32_t waiting;
        rc = KELPO_GetCANRxMsgCount(slot, 1, &waiting);
        if (rc != RC_LINK_BASE + LINK_NOT_OPEN) return Fail("slot still answers after close", cycle, rc);
    }
    Drain(devices);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned cycles = argc > 1 ? (unsigned)std::atoi(argv[1]) : 1000;
    unsigned count = argc > 2 ? (unsigned)std::atoi(argv[2]) : 8;
    if (cycles < 2 || count < 1 || count > 8) {
        std::fprintf(stderr, "usage: open_churn [CYCLES >= 2 [LOGGERS 1-8]]\n");
        return 2;
    }
    KELPOSIM_Reset();
    std::vector<int32_t> devices;
    for (unsigned i = 0; i < count; i++) devices.push_back(KELPOSIM_Plug(0x0C41, 0x60000000 + i));
    if (KELPO_ScanDevice() != 0) return std::fprintf(stderr, "open_churn: scan failed\n"), 1;

    ProcessStats before = ReadProcessStats();
    PrintStats("open_churn", "start", before);
    if (!Cycle(0, count, devices)) return 1;
    ProcessStats baseline = ReadProcessStats();
    PrintStats("open_churn", "baseline", baseline);
    for (unsigned c = 1; c < cycles; c++)
        if (!Cycle(c, count, devices)) return 1;
    ProcessStats end = ReadProcessStats();
    PrintStats("open_churn", "end", end);
    double wall = std::chrono::duration<double>(end.at - baseline.at).count();
    std::printf("open_churn: %u cycles of %u loggers in %.1f s (%.2f ms a cycle)\n", cycles, count, wall,
                1000 * wall / (cycles - 1));

    bool ok = true;
    if (end.threads != baseline.threads || end.descriptors != baseline.descriptors) {
        std::fprintf(stderr, "open_churn: threads %ld -> %ld, descriptors %ld -> %ld\n", baseline.threads,
                     end.threads, baseline.descriptors, end.descriptors);
        ok = false;
    }
    if (!kSanitized && end.rssKb > baseline.rssKb + kRssSlackKb) {
        std::fprintf(stderr, "open_churn: resident memory grew from %ld kB to %ld kB\n", baseline.rssKb, end.rssKb);
        ok = false;
    }
    std::printf("open_churn: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
