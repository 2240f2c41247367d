// logger_host.cpp - the device programs' shared loop: line commands, the loggers'
// models, their timers and number streams, received frames forwarded at their bus's
// rate, and input reports queued until the device has room for them. The host's output
// reports come from the drain thread (output_drain.h).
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

#include "kernel_counters.h"
#include "output_drain.h"
#include "sim/can_wire.h"
#include "tests/support/numbered_frames.h"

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

// A data packet of received frames, held until its frames have crossed the bus.
struct Forward {
    Packet packet;
    uint64_t dueNs;
};

struct Logger {
    int fd = -1;
    std::string node, hidName;
    std::unique_ptr<kelposim::LoggerModel> model;
    uint64_t nextTimeNs = UINT64_MAX;
    // Input reports the device has no room for yet: answers go first, received frames
    // when their time on the bus has passed.
    std::deque<Packet> answers;
    std::deque<Forward> frames;
    bool paced = true;
    uint64_t wireFreeNs[2] = {0, 0};  // per port; a wired logger's ports share the first
    Stream streams[2];
    uint64_t received = 0, gaps = 0, handed = 0;
    int64_t lastNumber[2] = {-1, -1};  // of the numbered frames the host sent, per port

    bool Waiting() const { return !answers.empty() || !frames.empty(); }
};

class Host {
public:
    Host(Transport &transport, const char *name) : transport_(transport), name_(name), drain_(transport) {}
    int Run();

private:
    std::string Command(const std::string &verb, std::istringstream &args);
    std::string Create(std::istringstream &args);
    std::string Control(const std::string &verb, int id, Logger &logger, std::istringstream &args);
    uint64_t ForwardDue(Logger &logger, const Packet &packet, uint64_t now);
    void Queue(int id, Logger &logger, const std::vector<Packet> &packets);
    bool Hand(int id, Logger &logger, const Packet &packet);
    void Flush(int id, Logger &logger);
    void CountNumbers(Logger &logger, const std::vector<uint8_t> &report);
    void ServeOutput();
    void RunTimers();
    bool NextDue(uint64_t &due);
    bool ReadCommands(std::string &pending);

    Transport &transport_;
    const char *name_;
    std::map<int, Logger> loggers_;
    int nextId_ = 0;
    OutputDrain drain_;
    KernelLog kernelLog_;
};

// When a data packet of received frames may go to the host: once each frame has taken
// its time on the bus at the port's bit rate, after the frames before it.
uint64_t Host::ForwardDue(Logger &logger, const Packet &packet, uint64_t now) {
    uint16_t code = (uint16_t)(packet[2] | packet[3] << 8);
    uint8_t port = (uint8_t)(code - kelposim::kDataRxPort1 + 1);
    uint32_t rate = logger.model->BitRate(port);
    if (!logger.paced || rate == 0) return 0;
    uint32_t count = (uint32_t)(packet[4] | packet[5] << 8) / kelposim::kRxRecordBytes;
    uint64_t busy = 0;
    for (uint32_t i = 0; i < count && i < kelposim::kRxRecordsPerPacket; ++i) {
        const uint8_t *record = &packet[6 + i * kelposim::kRxRecordBytes];
        uint32_t idWord = numbered::Le32(record + CAN_RX_ID_WORD);
        uint32_t lengthCode = numbered::Le32(record + CAN_RX_LEN_WORD) & CAN_LENGTH_CODE_MASK;
        busy += kelposim::CanFrameNs(
            kelposim::CanFrameBits(idWord & CAN_ID_EXTENDED, idWord & CAN_ID_REMOTE, lengthCode), rate);
    }
    uint64_t &wire = logger.wireFreeNs[logger.model->Wired() ? 0 : port - 1];
    wire = std::max(wire, now) + busy;
    return wire;
}

void Host::Queue(int id, Logger &logger, const std::vector<Packet> &packets) {
    uint64_t now = NowNs();
    for (const Packet &packet : packets) {
        uint16_t code = (uint16_t)(packet[2] | packet[3] << 8);
        bool frames =
            packet[0] == kelposim::kKindData && (code == kelposim::kDataRxPort1 || code == kelposim::kDataRxPort1 + 1);
        if (frames) logger.frames.push_back({packet, ForwardDue(logger, packet, now)});
        else logger.answers.push_back(packet);
    }
    Flush(id, logger);
}

// False when the device has no room for the packet now.
bool Host::Hand(int id, Logger &logger, const Packet &packet) {
    int taken = transport_.WriteInput(id, packet);
    if (taken == 0) return false;
    if (taken < 0) fprintf(stderr, "%s: input to %s failed: %s\n", name_, logger.node.c_str(), strerror(errno));
    else ++logger.handed;
    return true;
}

void Host::Flush(int id, Logger &logger) {
    while (!logger.answers.empty() && Hand(id, logger, logger.answers.front())) logger.answers.pop_front();
    if (!logger.answers.empty()) return;
    uint64_t now = NowNs();
    while (!logger.frames.empty() && logger.frames.front().dueNs <= now &&
           Hand(id, logger, logger.frames.front().packet))
        logger.frames.pop_front();
}

// The tests' numbered frames carry their number in their first four data bytes
// (numbered_frames.h, the 10,000-frame tests); one out of turn on a port is a gap in
// what the host sent.
void Host::CountNumbers(Logger &logger, const std::vector<uint8_t> &report) {
    if (report.size() < 7 || report[1] != kelposim::kKindData || report[4] != 0 || report[3] > 1) return;
    int port = report[3];
    uint32_t length = std::min<uint32_t>((uint32_t)(report[5] | report[6] << 8), (uint32_t)report.size() - 7);
    for (uint32_t at = 0; at + kelposim::kTxRecordBytes <= length; at += kelposim::kTxRecordBytes) {
        const uint8_t *record = &report[7 + at];
        if (numbered::Le32(record + CAN_TX_LEN_WORD) < 4) continue;
        int64_t n = numbered::Le32(record + CAN_TX_DATA);
        if (logger.lastNumber[port] >= 0 && n != logger.lastNumber[port] + 1) ++logger.gaps;
        logger.lastNumber[port] = n;
    }
}

void Host::ServeOutput() {
    for (OutputReport &report : drain_.Take()) {
        auto it = loggers_.find(report.id);
        if (it == loggers_.end()) continue;
        Logger &logger = it->second;
        ++logger.received;
        CountNumbers(logger, report.bytes);
        std::vector<Packet> out;
        uint64_t now = NowNs();
        logger.model->OnOutputReport(report.bytes.data(), report.bytes.size(), now, out);
        logger.nextTimeNs = logger.model->OnTime(now, out);  // a delayed answer may now be planned
        Queue(report.id, logger, out);
    }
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
            } else if (!logger.Waiting()) {
                stream.owed = stream.perPacket;
            }
            uint32_t n = std::min(stream.owed, stream.remaining);
            if (n == 0 || logger.Waiting()) continue;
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
        if (logger.answers.empty() && !logger.frames.empty()) due = std::min(due, logger.frames.front().dueNs);
        for (const Stream &stream : logger.streams) {
            if (stream.remaining == 0) continue;
            bool room = !logger.Waiting();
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
    logger.hidName = HidDeviceName(logger.node);
    kernelLog_.Watch(logger.hidName);
    std::string reply = "ok " + std::to_string(id) + " " + logger.node;
    drain_.Add(id, logger.fd);
    loggers_.emplace(id, std::move(logger));
    return reply;
}

std::string Host::Command(const std::string &verb, std::istringstream &args) {
    if (verb == "create") return Create(args);
    if (verb == "hidraw") {
        uint64_t reports = 0, reads = 0, missed = 0;
        if (!HidrawProbeCounts(&reports, &reads, &missed)) return "error no hidraw probes";
        std::ostringstream reply;
        reply << "ok " << std::hex << reports << " " << reads << " " << missed;
        return reply.str();
    }
    int id = -1;
    args >> id;
    auto it = loggers_.find(id);
    if (it == loggers_.end()) return "error no such logger";
    if (verb == "destroy") {
        drain_.Remove(id);
        std::string failed = transport_.Destroy(id);
        loggers_.erase(it);
        return failed.empty() ? "ok" : "error " + failed;
    }
    return Control(verb, id, it->second, args);
}

std::string Host::Control(const std::string &verb, int id, Logger &logger, std::istringstream &args) {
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
    if (verb == "wired" || verb == "stall" || verb == "pace") {
        int on = 1;
        args >> on;
        if (verb == "wired") logger.model->SetWired(on != 0);
        else if (verb == "stall") drain_.SetPaused(id, on != 0);
        else logger.paced = on != 0;
        return "ok";
    }
    std::ostringstream reply;
    reply << "ok " << std::hex;
    if (verb == "serial") reply << logger.model->SerialNumber();
    else if (verb == "reports") reply << logger.received;
    else if (verb == "counts") {
        int64_t full = kernelLog_.QueueFull(logger.hidName);
        reply << logger.received << " " << logger.gaps << " " << logger.handed << " ";
        if (full < 0) reply << "-1";
        else reply << full;
    } else return "error unknown command " + verb;
    return reply.str();
}

// Serves the lines that have come on stdin; false once the test has gone or said quit.
bool Host::ReadCommands(std::string &pending) {
    char chunk[65536];
    ssize_t got = read(0, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending.append(chunk, (size_t)got);
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
        std::istringstream line(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        std::string verb;
        line >> verb;
        if (verb == "quit") return false;
        std::string reply = Command(verb, line);
        printf("%s\n", reply.c_str());
        fflush(stdout);
    }
    return true;
}

int Host::Run() {
    std::string pending;  // stdin bytes not yet a whole line
    for (;;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}, {drain_.WakeFd(), POLLIN, 0}};
        std::vector<int> ids;
        uint64_t now = NowNs();
        for (auto &[id, logger] : loggers_) {
            bool ready = !logger.answers.empty() || (!logger.frames.empty() && logger.frames.front().dueNs <= now);
            fds.push_back({ready ? logger.fd : -1, POLLOUT, 0});
            ids.push_back(id);
        }
        uint64_t due;
        timespec wait{}, *timeout = nullptr;
        if (NextDue(due)) {
            uint64_t left = due > now ? std::min<uint64_t>(due - now, 1000000000u) : 0;
            wait = {(time_t)(left / 1000000000u), (long)(left % 1000000000u)};
            timeout = &wait;
        }
        if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return 1;
        if (fds[1].revents) ServeOutput();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Logger &logger = loggers_.at(ids[i - 2]);
            if (!(fds[i].revents & POLLOUT)) {
                // A device that only reports a fault would make this loop spin.
                fprintf(stderr, "%s: %s reports a fault; no longer served\n", name_, logger.node.c_str());
                logger.answers.clear();
                logger.frames.clear();
                continue;
            }
            Flush(ids[i - 2], logger);
        }
        RunTimers();
        for (auto &[id, logger] : loggers_) Flush(id, logger);  // frames whose time has come
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !ReadCommands(pending)) break;
    }
    for (auto &[id, logger] : loggers_) {
        drain_.Remove(id);
        transport_.Destroy(id);
    }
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
