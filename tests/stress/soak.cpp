// soak.cpp - loggers with their two ports wired together, every frame numbered: each
// logger sends on both ports as fast as the library takes frames and fetches what
// comes back on the other port, for SECONDS, while two more threads per logger run
// settings reads on it at once. Counts sent, accepted, received, lost, duplicated,
// reordered and torn frames; all but the first two must stay 0, as must the library's
// own count of dropped frames and every wrong or failed command.
//
// usage: soak [SECONDS [LOGGERS]]   (defaults 10 and 8)
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "quorix_kelpo_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// A numbered frame: extended identifier = logger (3 bits), source port (1 bit), the
// number's low 25 bits; data = the number, logger, port and a check word.
struct Numbered {
    uint32_t identifier;
    uint8_t data[8];
};

uint16_t CheckWord(uint32_t number, unsigned logger, unsigned port) {
    return (uint16_t)(((number * 2654435761u) >> 16) ^ (logger << 8) ^ port);
}

Numbered Make(unsigned logger, unsigned port, uint32_t number) {
    Numbered f;
    f.identifier = logger << 26 | (port - 1) << 25 | (number & 0x1FFFFFF);
    for (int i = 0; i < 4; i++) f.data[i] = (uint8_t)(number >> (8 * i));
    f.data[4] = (uint8_t)logger;
    f.data[5] = (uint8_t)port;
    uint16_t check = CheckWord(number, logger, port);
    f.data[6] = (uint8_t)check;
    f.data[7] = (uint8_t)(check >> 8);
    return f;
}

// What one logger's receiver saw of the frames sent from one of its ports.
struct Stream {
    std::atomic<uint64_t> sent{0}, accepted{0};
    std::vector<bool> seen;
    uint64_t received = 0, distinct = 0, duplicated = 0, reordered = 0;
    int64_t highest = -1;

    void Take(uint32_t number) {
        received++;
        if (number >= seen.size()) seen.resize(number + 65536);
        if (seen[number]) {
            duplicated++;
            return;
        }
        seen[number] = true;
        distinct++;
        if ((int64_t)number < highest) reordered++;
        else highest = number;
    }
};

struct Logger {
    unsigned index = 0;
    int32_t device = -1;
    uint16_t slot = 0xFFFF;
    Stream streams[2];  // by source port
    uint64_t torn = 0;
    std::atomic<uint64_t> errors{0};
    std::atomic<int32_t> lastError{0};
    std::atomic<uint64_t> commands{0}, badCommands{0};
    uint32_t dropped[2] = {0, 0};  // the library's count of frames it had no room for

    bool Complete() const {
        return streams[0].distinct == streams[0].accepted.load() && streams[1].distinct == streams[1].accepted.load();
    }
};

std::atomic<bool> sending{true};

void Sender(Logger &logger) {
    uint32_t next[2] = {0, 0};
    while (sending.load(std::memory_order_relaxed)) {
        bool progress = false;
        for (unsigned port = 1; port <= 2; port++) {
            Numbered f = Make(logger.index, port, next[port - 1]);
            Stream &stream = logger.streams[port - 1];
            stream.sent++;
            int32_t rc = KELPO_SetCANTxMsg(logger.slot, (uint8_t)port, 1, f.identifier, 0, 8, f.data);
            if (rc == RC_OK) {
                next[port - 1]++;
                stream.accepted++;
                progress = true;
            } else if (rc != RC_TX_FULL) {
                logger.errors++;
                logger.lastError = rc;
            }
        }
        if (!progress) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Settings reads on the logger's slot from two threads at once, each checking that it
// gets its own answer; a few hundred a second, so that the frames keep most reports.
void Commander(Logger &logger, int kind) {
    while (sending.load(std::memory_order_relaxed)) {
        bool right;
        if (kind == 0) {
            uint16_t version = 0;
            right = KELPO_GetFwVer(logger.slot, &version) == RC_OK && version == 0x0103;
        } else {
            uint32_t word1 = 0, word2 = 0;
            right = KELPO_GetCANBaudSP(logger.slot, 2, &word1, &word2) == RC_OK && word1 == 250000 && word2 == 875;
        }
        logger.commands++;
        if (!right) logger.badCommands++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Checks one received frame; false when it is not a whole numbered frame of this
// logger from the other port.
bool Check(Logger &logger, unsigned port, uint8_t extended, uint32_t identifier, uint8_t remote, uint8_t length,
           const uint8_t *data, uint32_t &number) {
    number = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    unsigned source = 3 - port;
    return extended == 1 && remote == 0 && length == 8 && data[4] == logger.index && data[5] == source &&
           Make(logger.index, source, number).identifier == identifier &&
           (uint16_t)(data[6] | data[7] << 8) == CheckWord(number, logger.index, source);
}

void Receiver(Logger &logger, std::chrono::seconds drainLimit) {
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        uint64_t fetched = 0;
        for (unsigned port = 1; port <= 2; port++) {
            for (int i = 0; i < 4096; i++) {
                uint8_t aux, extended, remote, length, data[8];
                uint32_t identifier, stampMinute, stampSecond, number;
                if (KELPO_GetCANRxMsg(logger.slot, (uint8_t)port, &aux, &extended, &identifier, &remote, &length, data,
                                      &stampMinute, &stampSecond) != RC_OK)
                    break;
                fetched++;
                if (Check(logger, port, extended, identifier, remote, length, data, number)) {
                    logger.streams[2 - port].Take(number);
                } else {
                    logger.torn++;
                    logger.streams[2 - port].received++;
                }
            }
        }
        Clock::time_point now = Clock::now();
        if (fetched != 0) lastProgress = now;
        if (!sending.load()) {
            // Senders have stopped: wait for every accepted frame, as long as frames
            // keep coming.
            if (logger.Complete() || now - lastProgress > drainLimit) return;
        }
        if (fetched == 0) {
            int32_t rc = KELPO_WaitCANRxMsg(logger.slot, 0, 100);
            if (rc != RC_OK && rc != RC_RX_EMPTY) {
                logger.errors++;
                logger.lastError = rc;
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    unsigned count = argc > 2 ? (unsigned)std::atoi(argv[2]) : 8;
    if (count < 1 || count > 8 || seconds <= 0) {
        std::fprintf(stderr, "usage: soak [SECONDS [LOGGERS 1-8]]\n");
        return 2;
    }
    KELPOSIM_Reset();
    std::vector<Logger> loggers(count);
    for (unsigned i = 0; i < count; i++) {
        loggers[i].index = i;
        loggers[i].device = KELPOSIM_Plug(0x0C41, 0x50000000 + i);
    }
    if (KELPO_ScanDevice() != 0) return std::fprintf(stderr, "soak: scan failed\n"), 1;
    for (Logger &l : loggers) {
        int32_t rc = KELPO_OpenDevice(&l.slot, 0x0C41, 0x50000000 + l.index);
        if (rc != RC_OK) return std::fprintf(stderr, "soak: open of logger %u: 0x%X\n", l.index, (unsigned)rc), 1;
    }

    ProcessStats start = ReadProcessStats();
    PrintStats("soak", "start", start);
    std::vector<std::thread> threads;
    for (Logger &l : loggers) {
        threads.emplace_back(Sender, std::ref(l));
        threads.emplace_back(Receiver, std::ref(l), std::chrono::seconds(10));
        threads.emplace_back(Commander, std::ref(l), 0);
        threads.emplace_back(Commander, std::ref(l), 1);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ProcessStats running = ReadProcessStats();
    sending = false;
    for (std::thread &t : threads) t.join();
    ProcessStats end = ReadProcessStats();
    for (Logger &l : loggers) {
        for (uint8_t port = 1; port <= 2; port++)
            if (KELPO_GetCANRxLostCount(l.slot, port, &l.dropped[port - 1]) != RC_OK) l.errors++;
        KELPO_CloseDevice(l.slot);
    }

    uint64_t sent = 0, accepted = 0, received = 0, lost = 0, duplicated = 0, reordered = 0, torn = 0, errors = 0;
    uint64_t dropped = 0, commands = 0, badCommands = 0;
    for (Logger &l : loggers) {
        for (Stream &s : l.streams) {
            sent += s.sent;
            accepted += s.accepted;
            received += s.received;
            lost += s.accepted - s.distinct;
            duplicated += s.duplicated;
            reordered += s.reordered;
        }
        torn += l.torn;
        errors += l.errors;
        dropped += l.dropped[0] + l.dropped[1];
        commands += l.commands;
        badCommands += l.badCommands;
        if (l.errors != 0)
            std::fprintf(stderr, "soak: logger %u: %" PRIu64 " calls failed, last with 0x%X\n", l.index,
                         l.errors.load(), (unsigned)l.lastError.load());
    }
    double wall = std::chrono::duration<double>(running.at - start.at).count();
    std::printf("soak: %u loggers x 2 ports, %.1f s: sent %" PRIu64 ", accepted %" PRIu64 ", received %" PRIu64
                " (%.0f frames/s), lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64 ", torn %" PRIu64 "\n",
                count, wall, sent, accepted, received, (double)received / wall, lost, duplicated, reordered, torn);
    std::printf("soak: dropped by the library %" PRIu64 "; commands %" PRIu64 ", wrong or failed %" PRIu64 "\n",
                dropped, commands, badCommands);
    std::printf("soak: cpu while sending %.2f cores\n", CpuShare(start, running));
    PrintStats("soak", "end", end);
    bool ok = lost == 0 && duplicated == 0 && reordered == 0 && torn == 0 && errors == 0 && accepted > 0 &&
              dropped == 0 && badCommands == 0 && commands > 0;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
