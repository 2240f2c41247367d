// logger_host.cpp - the device programs' shared loop: line commands, the loggers'
// models, their timers and number streams, and input reports queued until the device
// has room for them.
#include "logger_host.h"

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>

#include "numbered_frames.h"

namespace kelpohost {

namespace {

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

std::string ToHex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool FromHex(const std::string &text, std::vector<uint8_t> &bytes) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end;
        unsigned long value = strtoul(pair, &end, 16);
        if (*end) return false;
        bytes.push_back((uint8_t)value);
    }
    return true;
}

// Numbered frames a logger receives from its bus on one port, on a schedule. Like a
// logger, it forwards what has come from the bus when the device has room, packed
// into as few data packets as possible.
struct Stream {
    uint32_t remaining = 0;
    uint32_t next = 0;
    uint32_t perPacket = 1;
    uint64_t periodNs = 0;  // 0: a packet whenever the device has room
    uint64_t dueNs = 0;
    uint32_t owed = 0;  // frames come from the bus, not yet forwarded
};

struct Logger {
    int fd = -1;
    std::string node;
    std::unique_ptr<kelposim::LoggerModel> model;
    uint64_t nextTimeNs = UINT64_MAX;
    uint64_t reports = 0;
    std::deque<Packet> pending;  // input reports the device has no room for yet
    bool stalled = false;
    Stream streams[2];
};

class Host {
public:
    Host(Transport &transport, const char *name) : transport_(transport), name_(name) {}
    int Run();

private:
    std::string Command(const std::string &verb, std::istringstream &args);
    std::string Create(std::istringstream &args);
    void Queue(int id, Logger &logger, const std::vector<Packet> &packets);
    void Flush(int id, Logger &logger);
    void Serve(int id, Logger &logger, short revents);
    void RunTimers();
    bool NextDue(uint64_t &due);

    Transport &transport_;
    const char *name_;
    std::map<int, Logger> loggers_;
    int nextId_ = 0;
};

void Host::Queue(int id, Logger &logger, const std::vector<Packet> &packets) {
    logger.pending.insert(logger.pending.end(), packets.begin(), packets.end());
    Flush(id, logger);
}

void Host::Flush(int id, Logger &logger) {
    while (!logger.pending.empty()) {
        int taken = transport_.WriteInput(id, logger.pending.front());
        if (taken == 0) return;
        if (taken < 0) fprintf(stderr, "%s: input to %s failed: %s\n", name_, logger.node.c_str(), strerror(errno));
        logger.pending.pop_front();
    }
}

void Host::Serve(int id, Logger &logger, short revents) {
    if (revents & POLLOUT) Flush(id, logger);
    if (!(revents & POLLIN) || logger.stalled) return;
    std::vector<uint8_t> report;
    if (!transport_.ReadOutput(id, report)) return;
    ++logger.reports;
    std::vector<Packet> out;
    logger.model->OnOutputReport(report.data(), report.size(), NowNs(), out);
    logger.nextTimeNs = logger.model->OnTime(NowNs(), out);  // a delayed answer may now be planned
    Queue(id, logger, out);
}

void Host::RunTimers() {
    uint64_t now = NowNs();
    for (auto &[id, logger] : loggers_) {
        std::vector<Packet> out;
        if (logger.nextTimeNs <= now) logger.nextTimeNs = logger.model->OnTime(now, out);
        for (int port = 1; port <= 2; ++port) {
            Stream &stream = logger.streams[port - 1];
            if (stream.periodNs) {
                for (; stream.dueNs <= now && stream.owed < stream.remaining; stream.dueNs += stream.periodNs)
                    stream.owed += stream.perPacket;
            } else if (logger.pending.empty()) {
                stream.owed = stream.perPacket;
            }
            uint32_t n = std::min(stream.owed, stream.remaining);
            if (n == 0 || !logger.pending.empty()) continue;
            std::vector<uint8_t> records(n * 24);
            for (uint32_t i = 0; i < n; ++i) numbered::RxRecord(stream.next + i, &records[i * 24]);
            std::vector<Packet> packets;
            logger.model->Receive((uint8_t)port, records.data(), n, packets);
            stream.next += n;
            stream.remaining -= n;
            stream.owed = 0;
            Queue(id, logger, packets);
        }
        Queue(id, logger, out);
    }
}

bool Host::NextDue(uint64_t &due) {
    due = UINT64_MAX;
    for (auto &[id, logger] : loggers_) {
        due = std::min(due, logger.nextTimeNs);
        for (const Stream &stream : logger.streams) {
            if (stream.remaining == 0) continue;
            bool room = logger.pending.empty();
            if (room && (stream.owed || !stream.periodNs)) due = 0;  // forward now
            else if (stream.periodNs && stream.owed < stream.remaining) due = std::min(due, stream.dueNs);
        }
    }
    return due != UINT64_MAX;
}

std::string Host::Create(std::istringstream &args) {
    std::string vendor, product, serial, page = "ff00";
    args >> vendor >> product >> serial >> page;
    if (serial.empty()) return "error usage: create VENDOR PRODUCT SERIALTEXT [USAGEPAGE]";
    uint16_t productId = (uint16_t)strtoul(product.c_str(), nullptr, 16);
    int id = nextId_++;
    Logger logger;
    std::string failed = transport_.Create(id, (uint16_t)strtoul(vendor.c_str(), nullptr, 16), productId, serial,
                                           (uint16_t)strtoul(page.c_str(), nullptr, 16), logger.fd, logger.node);
    if (!failed.empty()) return "error " + failed;
    logger.model = std::make_unique<kelposim::LoggerModel>(productId, (uint32_t)strtoul(serial.c_str(), nullptr, 16));
    std::string reply = "ok " + std::to_string(id) + " " + logger.node;
    loggers_.emplace(id, std::move(logger));
    return reply;
}

std::string Host::Command(const std::string &verb, std::istringstream &args) {
    if (verb == "create") return Create(args);
    int id = -1;
    args >> id;
    auto it = loggers_.find(id);
    if (it == loggers_.end()) return "error no such logger";
    Logger &logger = it->second;
    if (verb == "destroy") {
        std::string failed = transport_.Destroy(id);
        loggers_.erase(it);
        return failed.empty() ? "ok" : "error " + failed;
    }
    std::vector<Packet> out;
    if (verb == "receive") {
        int port = 0;
        std::string hex;
        std::vector<uint8_t> records;
        args >> port >> hex;
        if (!FromHex(hex, records) || records.size() % 24) return "error bad records";
        if (!logger.model->Receive((uint8_t)port, records.data(), (uint32_t)(records.size() / 24), out))
            return "error bad port";
        Queue(id, logger, out);
        return "ok";
    }
    if (verb == "stream") {
        int port = 0;
        uint32_t count = 0, first = 0, periodUs = 0, perPacket = 0;
        args >> port >> std::hex >> count >> first >> periodUs >> perPacket;
        if (port != 1 && port != 2) return "error bad port";
        if (perPacket < 1 || perPacket > kelposim::kRxRecordsPerPacket) return "error bad records per packet";
        Stream &stream = logger.streams[port - 1];
        stream = Stream{count, first, perPacket, (uint64_t)periodUs * 1000, NowNs()};
        return "ok";
    }
    if (verb == "take" || verb == "count") {
        int port = 0;
        args >> port;
        std::vector<uint8_t> records(16 * 4096);
        std::string hex;
        uint64_t count = 0;
        int32_t taken;
        while ((taken = logger.model->TakeTransmitted((uint8_t)port, records.data(), 4096)) > 0) {
            count += (uint64_t)taken;
            if (verb == "take") hex += ToHex(records.data(), (size_t)taken * 16);
        }
        if (taken < 0) return "error bad port";
        if (verb == "take") return "ok " + hex;
        std::ostringstream reply;
        reply << "ok " << std::hex << count;
        return reply.str();
    }
    if (verb == "answer") {
        int32_t mode = -1;
        uint32_t value = 0;
        args >> mode >> std::hex >> value;
        return logger.model->SetAnswerMode(mode, value) ? "ok" : "error bad mode";
    }
    if (verb == "wired" || verb == "stall") {
        int on = 1;
        args >> on;
        if (verb == "wired") logger.model->SetWired(on != 0);
        else logger.stalled = on != 0;
        return "ok";
    }
    char text[32];
    if (verb == "serial") {
        snprintf(text, sizeof text, "ok %x", logger.model->SerialNumber());
        return text;
    }
    if (verb == "reports") {
        snprintf(text, sizeof text, "ok %llx", (unsigned long long)logger.reports);
        return text;
    }
    return "error unknown command " + verb;
}

int Host::Run() {
    std::string pending;  // stdin bytes not yet a whole line
    for (;;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}};
        std::vector<int> ids;
        for (auto &[id, logger] : loggers_) {
            short events = (short)((logger.stalled ? 0 : POLLIN) | (logger.pending.empty() ? 0 : POLLOUT));
            fds.push_back({events ? logger.fd : -1, events, 0});
            ids.push_back(id);
        }
        uint64_t due;
        timespec wait{}, *timeout = nullptr;
        if (NextDue(due)) {
            uint64_t now = NowNs(), left = due > now ? std::min<uint64_t>(due - now, 1000000000u) : 0;
            wait = {(time_t)(left / 1000000000u), (long)(left % 1000000000u)};
            timeout = &wait;
        }
        if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return 1;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Logger &logger = loggers_.at(ids[i - 1]);
            if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[i].revents & (POLLIN | POLLOUT))) {
                // A device that only reports a fault would make this loop spin.
                fprintf(stderr, "%s: %s reports a fault; no longer served\n", name_, logger.node.c_str());
                logger.stalled = true;
                logger.pending.clear();
                continue;
            }
            Serve(ids[i - 1], logger, fds[i].revents);
        }
        RunTimers();
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;

        char chunk[65536];
        ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) break;  // the test has gone
        pending.append(chunk, (size_t)got);
        size_t newline;
        bool quit = false;
        while (!quit && (newline = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            std::string verb;
            line >> verb;
            if (verb == "quit") {
                quit = true;
                break;
            }
            std::string reply = Command(verb, line);
            printf("%s\n", reply.c_str());
            fflush(stdout);
        }
        if (quit) break;
    }
    for (auto &[id, logger] : loggers_) transport_.Destroy(id);
    loggers_.clear();
    return 0;
}

}  // namespace

std::vector<uint8_t> LoggerDescriptor(uint16_t usagePage) {
    return {0x06,
            (uint8_t)usagePage,
            (uint8_t)(usagePage >> 8),
            0x09,
            0x01,
            0xA1,
            0x01,
            0x15,
            0x00,
            0x26,
            0xFF,
            0x00,
            0x75,
            0x08,
            0x96,
            0x00,
            0x04,
            0x09,
            0x01,
            0x81,
            0x02,
            0x96,
            0x00,
            0x04,
            0x09,
            0x01,
            0x91,
            0x02,
            0xC0};
}

std::string ReadText(const std::string &path) {
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return "";
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    fclose(file);
    return text;
}

bool WaitUntil(int timeoutMs, const std::function<bool()> &condition) {
    for (int waited = 0; !condition(); waited += 2) {
        if (waited >= timeoutMs) return false;
        usleep(2000);
    }
    return true;
}

int RunLoggers(Transport &transport, const char *name) {
    // A logger is hardware, which never waits for the host's processor. Here it shares
    // the guest's two with the library's raised threads (nice -5) it serves, and uhid
    // drops the output reports it does not read in time, so it runs above them
    // (best effort: the guest's tests run as root).
    setpriority(PRIO_PROCESS, 0, -10);
    return Host(transport, name).Run();
}

}  // namespace kelpohost
