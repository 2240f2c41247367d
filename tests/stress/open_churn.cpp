// open_churn.cpp - CYCLES rounds of opening and closing LOGGERS loggers. Every round
// each slot starts with empty buffers and one logger answers a command and carries a
// frame from port 1 round to port 2; after the rounds the process has as many threads
// and descriptors as after the first, and (without a sanitizer) no more memory.
// "parallel": each logger has a thread of its own that opens, uses and closes it
// CYCLES times, all at once, while one more thread scans and lists without pause;
// every open succeeds and every list holds exactly the loggers.
//
// usage: open_churn [CYCLES [LOGGERS [parallel]]]   (defaults 1000, 8, one thread)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

uint32_t Serial(unsigned logger) {
    return 0x60000000 + logger;
}

void Drain(int32_t device) {
    uint8_t report[1025], records[16 * 64];
    while (KELPOSIM_TakeReceived(device, report, nullptr) == 1) {
    }
    for (uint8_t port = 1; port <= 2; port++)
        while (KELPOSIM_TakeTransmitted(device, port, records, 64) > 0) {
        }
}

bool BuffersEmpty(uint16_t slot, unsigned cycle) {
    for (uint8_t port = 1; port <= 2; port++) {
        uint32_t waiting = 1;
        int32_t rc = KELPO_GetCANRxMsgCount(slot, port, &waiting);
        if (rc != RC_OK || waiting != 0) return Fail("receive buffer not empty at open", cycle, rc);
    }
    return true;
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
        rc =
            KELPO_GetCANRxMsg(slot, 2, &aux, &extended, &identifier, &remote, &length, got, &stampMinute, &stampSecond);
        if (rc == RC_OK)
            return (identifier == 0x321 && length == 4 && std::equal(data, data + 4, got)) ||
                   Fail("another frame came back", cycle, 0);
        if (rc != RC_RX_EMPTY) return Fail("fetch", cycle, rc);
        if (std::chrono::steady_clock::now() > deadline) return Fail("the frame did not come back", cycle, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool Use(uint16_t slot, unsigned cycle) {
    uint16_t version = 0;
    int32_t rc = KELPO_GetFwVer(slot, &version);
    if (rc != RC_OK || version != 0x0103) return Fail("firmware version", cycle, rc);
    return RoundTrip(slot, cycle);
}

bool Cycle(unsigned cycle, unsigned count, const std::vector<int32_t> &devices) {
    std::vector<uint16_t> slots(count, 0xFFFF);
    for (unsigned i = 0; i < count; i++) {
        int32_t rc = KELPO_OpenDevice(&slots[i], 0x0C41, Serial(i));
        if (rc != RC_OK) return Fail("open", cycle, rc);
        for (unsigned j = 0; j < i; j++)
            if (slots[j] == slots[i]) return Fail("two loggers in one slot", cycle, slots[i]);
        if (!BuffersEmpty(slots[i], cycle)) return false;
    }
    if (!Use(slots[cycle % count], cycle)) return false;
    int32_t rc;
    for (uint16_t slot : slots) {
        rc = KELPO_CloseDevice(slot);
        if (rc != RC_OK) return Fail("close", cycle, rc);
        uint32_t waiting;
        rc = KELPO_GetCANRxMsgCount(slot, 1, &waiting);
        if (rc != RC_LINK_BASE + LINK_NOT_OPEN) return Fail("slot still answers after close", cycle, rc);
    }
    for (int32_t d : devices) Drain(d);
    return true;
}

std::atomic<unsigned> running{0};
std::atomic<bool> failed{false};

// One logger's thread in the parallel run: its slot may be any, and is another
// logger's once closed, so only the open, the use and the close are checked.
void Worker(unsigned logger, int32_t device, unsigned cycles) {
    for (unsigned c = 1; c < cycles && !failed; c++) {
        uint16_t slot = 0xFFFF;
        int32_t rc = KELPO_OpenDevice(&slot, 0x0C41, Serial(logger));
        bool ok = rc == RC_OK ? BuffersEmpty(slot, c) && Use(slot, c) : Fail("open", c, rc);
        if (rc == RC_OK && (rc = KELPO_CloseDevice(slot)) != RC_OK) ok = Fail("close", c, rc);
        Drain(device);
        if (!ok) failed = true;
    }
    running--;
}

// Scans and lists until the workers are done; every list is the loggers, in order.
unsigned Lister(unsigned count) {
    unsigned scans = 0;
    while (running > 0 && !failed) {
        int32_t rc = KELPO_ScanDevice();
        uint16_t products[256];
        uint32_t serials[256];
        uint8_t n = KELPO_ListDevice(products, serials);
        bool right = rc == 0 && n == count;
        for (unsigned i = 0; right && i < n; i++) right = products[i] == 0x0C41 && serials[i] == Serial(i);
        if (!right) {
            Fail("a scan beside the opens listed something else", scans, n);
            failed = true;
        }
        scans++;
    }
    return scans;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned cycles = argc > 1 ? (unsigned)std::atoi(argv[1]) : 1000;
    unsigned count = argc > 2 ? (unsigned)std::atoi(argv[2]) : 8;
    bool parallel = argc > 3 && std::strcmp(argv[3], "parallel") == 0;
    if (cycles < 2 || count < 1 || count > 8 || (argc > 3 && !parallel)) {
        std::fprintf(stderr, "usage: open_churn [CYCLES >= 2 [LOGGERS 1-8 [parallel]]]\n");
        return 2;
    }
    KELPOSIM_Reset();
    std::vector<int32_t> devices;
    for (unsigned i = 0; i < count; i++) devices.push_back(KELPOSIM_Plug(0x0C41, Serial(i)));
    if (KELPO_ScanDevice() != 0) return std::fprintf(stderr, "open_churn: scan failed\n"), 1;

    ProcessStats before = ReadProcessStats();
    PrintStats("open_churn", "start", before);
    if (!Cycle(0, count, devices)) return 1;
    ProcessStats baseline = ReadProcessStats();
    PrintStats("open_churn", "baseline", baseline);
    unsigned scans = 0;
    if (parallel) {
        running = count;
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < count; i++) workers.emplace_back(Worker, i, devices[i], cycles);
        scans = Lister(count);
        for (std::thread &t : workers) t.join();
        if (failed) return 1;
    } else {
        for (unsigned c = 1; c < cycles; c++)
            if (!Cycle(c, count, devices)) return 1;
    }
    ProcessStats end = ReadProcessStats();
    PrintStats("open_churn", "end", end);
    double wall = std::chrono::duration<double>(end.at - baseline.at).count();
    std::printf("open_churn: %u cycles of %u loggers%s in %.1f s (%.2f ms a cycle)", cycles, count,
                parallel ? ", a thread each," : "", wall, 1000 * wall / (cycles - 1));
    if (parallel) std::printf(", %u scans beside them", scans);
    std::printf("\n");

    bool ok = true;
    if (end.threads != baseline.threads || end.descriptors != baseline.descriptors) {
        std::fprintf(stderr, "open_churn: threads %ld -> %ld, descriptors %ld -> %ld\n", baseline.threads, end.threads,
                     baseline.descriptors, end.descriptors);
        ok = false;
    }
    if (!kSanitized && end.rssKb > baseline.rssKb + kRssSlackKb) {
        std::fprintf(stderr, "open_churn: resident memory grew from %ld kB to %ld kB\n", baseline.rssKb, end.rssKb);
        ok = false;
    }
    std::printf("open_churn: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
