// scan_churn.cpp - ROUNDS scans with loggers plugged, unplugged, made unopenable,
// opened and closed between them (a seeded random walk). After every scan the device
// list is exactly the loggers a scan must list, and every open gives the result the
// list says it must.
//
// usage: scan_churn [ROUNDS [SEED]]   (defaults 1000 and 1)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "process_stats.h"
#include "quorix_kelpo_sim.h"

namespace {

constexpr unsigned kMaxPlugged = 20;
constexpr unsigned kMaxOpen = 4;  // below eight, so "no free slot" never decides an open

struct Device {
    int32_t id;
    uint16_t product;
    uint32_t serial;
    bool plugged = true, openable = true, listed = false;
    int slot = -1;  // the slot it is open in
};

std::vector<Device> devices;
std::mt19937 rng;
unsigned failures = 0;
bool trace = std::getenv("SCAN_CHURN_TRACE") != nullptr;

void Trace(const char *what, const Device &d) {
    if (trace) std::fprintf(stderr, "  %s id %d %04X %08X slot %d\n", what, d.id, d.product, d.serial, d.slot);
}

unsigned Pick(size_t n) {
    return (unsigned)(rng() % n);
}

void Fail(unsigned round, const char *what, long a = 0, long b = 0) {
    std::fprintf(stderr, "scan_churn: round %u: %s (%lX, %lX)\n", round, what, a, b);
    failures++;
}

std::vector<Device *> Where(bool (*test)(const Device &)) {
    std::vector<Device *> found;
    for (Device &d : devices)
        if (test(d)) found.push_back(&d);
    return found;
}

unsigned ListedWith(uint16_t product, uint32_t serial) {
    unsigned n = 0;
    for (const Device &d : devices) n += d.listed && d.product == product && d.serial == serial;
    return n;
}

void Plug() {
    if (Where([](const Device &d) { return d.plugged; }).size() >= kMaxPlugged) return;
    // Few serial numbers, so twins (same IDs, two interfaces) turn up; 0x0C40 is not a
    // logger's product ID and is never listed.
    static const uint16_t kProducts[] = {0x0C41, 0x0C42, 0x0C41, 0x0C40};
    Device d{};
    d.product = kProducts[Pick(4)];
    d.serial = Pick(8) == 0 ? (uint32_t)rng() : 0x1000 + Pick(6);
    d.id = KELPOSIM_Plug(d.product, d.serial);
    d.plugged = d.id >= 0;
    d.openable = true;
    if (d.plugged) devices.push_back(d);
    if (d.plugged) Trace("plug", d);
}

void Open(unsigned round, unsigned &openCount) {
    std::vector<Device *> listed = Where([](const Device &d) { return d.listed; });
    if (listed.empty() || openCount >= kMaxOpen) return;
    Device &d = *listed[Pick(listed.size())];
    if (ListedWith(d.product, d.serial) != 1) return;  // which twin opens is the list's order
    int32_t want = d.slot >= 0                 ? RC_LINK_BASE + LINK_IN_USE
                   : !d.plugged || !d.openable ? RC_LINK_BASE + LINK_BAD_SLOT
                                               : RC_OK;
    uint16_t slot = 0xFFFF;
    int32_t rc = KELPO_OpenDevice(&slot, d.product, d.serial);
    Trace(rc == RC_OK ? "open" : "open refused", d);
    if (rc != want) Fail(round, "open result", rc, want);
    if (rc == RC_OK) {
        d.slot = slot;
        openCount++;
    }
}

void Close(unsigned round, unsigned &openCount) {
    std::vector<Device *> open = Where([](const Device &d) { return d.slot >= 0; });
    if (open.empty()) return;
    Device &d = *open[Pick(open.size())];
    Trace("close", d);
    int32_t rc = KELPO_CloseDevice((uint16_t)d.slot);
    if (rc != RC_OK) Fail(round, "close result", rc);
    d.slot = -1;
    openCount--;
}

void OpenUnlisted(unsigned round) {
    uint32_t serial = 0x2000 + Pick(16);  // never plugged
    uint16_t slot = 0xFFFF;
    int32_t rc = KELPO_OpenDevice(&slot, 0x0C41, serial);
    if (rc != RC_LINK_BASE + LINK_NO_DEVICE) Fail(round, "open of an unlisted logger", rc);
}

void Scan(unsigned round) {
    if (trace) std::fprintf(stderr, " scan %u\n", round);
    int32_t rc = KELPO_ScanDevice();
    if (rc != 0) Fail(round, "scan result", rc);
    // Listed loggers stay while plugged; new ones join when a probe can open them.
    for (Device &d : devices) {
        bool logger = d.product == 0x0C41 || d.product == 0x0C42;
        if (d.listed) d.listed = d.plugged;
        else d.listed = logger && d.plugged && d.openable && d.slot < 0;
    }
    std::vector<std::pair<uint16_t, uint32_t>> want, got;
    for (const Device &d : devices)
        if (d.listed) want.emplace_back(d.product, d.serial);
    std::sort(want.begin(), want.end());
    uint16_t products[256];
    uint32_t serials[256];
    uint8_t n = KELPO_ListDevice(products, serials);
    for (unsigned i = 0; i < n; i++) got.emplace_back(products[i], serials[i]);
    if (got != want) {
        Fail(round, "device list", (long)got.size(), (long)want.size());
        for (auto &e : got) std::fprintf(stderr, "  listed   %04X %08X\n", e.first, e.second);
        for (auto &e : want) std::fprintf(stderr, "  expected %04X %08X\n", e.first, e.second);
    }
}

}  // namespace

int main(int argc, char **argv) {
    unsigned rounds = argc > 1 ? (unsigned)std::atoi(argv[1]) : 1000;
    unsigned seed = argc > 2 ? (unsigned)std::atoi(argv[2]) : 1;
    rng.seed(seed);
    KELPOSIM_Reset();
    ProcessStats start = ReadProcessStats();
    unsigned openCount = 0;
    for (unsigned round = 0; round < rounds && failures < 5; round++) {
        for (unsigned step = 1 + Pick(4); step > 0; step--) {
            switch (Pick(9)) {
            case 0:
            case 1: Plug(); break;
            case 2: {
                std::vector<Device *> plugged = Where([](const Device &d) { return d.plugged; });
                if (!plugged.empty()) {
                    Device &d = *plugged[Pick(plugged.size())];
                    KELPOSIM_Unplug(d.id);
                    Trace("unplug", d);
                    d.plugged = false;
                }
                break;
            }
            case 3: {
                std::vector<Device *> plugged = Where([](const Device &d) { return d.plugged; });
                if (!plugged.empty()) {
                    Device &d = *plugged[Pick(plugged.size())];
                    d.openable = !d.openable;
                    KELPOSIM_SetOpenable(d.id, d.openable);
                    Trace(d.openable ? "openable" : "unopenable", d);
                }
                break;
            }
            case 4:
            case 5: Open(round, openCount); break;
            case 6:
            case 7: Close(round, openCount); break;
            default: OpenUnlisted(round); break;
            }
        }
        Scan(round);
        // Forget loggers that are gone for good.
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [](const Device &d) { return !d.plugged && !d.listed && d.slot < 0; }),
                      devices.end());
    }
    for (Device &d : devices)
        if (d.slot >= 0) KELPO_CloseDevice((uint16_t)d.slot);
    ProcessStats end = ReadProcessStats();
    std::printf("scan_churn: %u scans (seed %u) in %.1f s, %ld -> %ld threads\n", rounds, seed,
                std::chrono::duration<double>(end.at - start.at).count(), start.threads, end.threads);
    std::printf("scan_churn: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
