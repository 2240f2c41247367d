// synced_stamps_replay.cpp - the tool's synced stamps of recorded frames: reads lines
// "PORT ARRIVAL_MONOTONIC_NS HOST_MICROSECONDS STAMP_MINUTE STAMP_SECOND" and writes
// "STAMP_MICROSECONDS SYNCED" for each, through the SyncedClock the commands use, so
// that a test can give the Python package the same frames and compare.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/synced_stamps.h"

int main(int argc, char **argv) {
    const uint32_t subsecondHz = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    kelpo::SyncedClock clock(subsecondHz);
    kelpo::Received received;
    unsigned port = 0;
    while (std::scanf("%u %" SCNd64 " %" SCNd64 " %" SCNu32 " %" SCNu32, &port, &received.arrivalMonotonicNs,
                      &received.hostMicroseconds, &received.stampMinute, &received.stampSecond) == 5) {
        received.port = static_cast<uint8_t>(port);
        bool synced = false;
        const int64_t stampUs = clock.StampMicroseconds(received, synced);
        if (std::printf("%" PRId64 " %d\n", stampUs, synced ? 1 : 0) < 0) return 1;
    }
    return std::fflush(stdout) == 0 && std::feof(stdin) ? 0 : 1;
}
