// uhid_logger.cpp - virtual KELPO loggers behind real kernel HID devices: each one is a
// /dev/uhid device with the logger's identity and report descriptor, driven by the
// simulated logger's device logic. The kernel's HID core and hid-generic bind it, so
// the library meets it through hidraw exactly as it meets a real logger.
//
// Controlled by line commands on stdin, each answered by one line on stdout, "ok ..."
// or "error <why>" (numbers in hexadecimal, records as hex text):
//   create VENDOR PRODUCT SERIALTEXT [USAGEPAGE]  -> ok ID NODE   (NODE: hidrawN, ready)
//   destroy ID                                    -> ok          (its node has gone)
//   receive ID PORT HEX      the logger receives these 24-byte records on PORT
//   take ID PORT             -> ok HEX   the 16-byte records it sent on PORT since the last take
//   answer ID MODE VALUE     answer mode as LoggerModel::SetAnswerMode
//   wired ID 0|1             serial ID -> ok SERIAL       reports ID -> ok COUNT
//   quit
#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logger_model.h"

namespace {

using kelposim::LoggerModel;
using kelposim::Packet;

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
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

std::string ToHex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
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

struct VirtualLogger {
    int fd = -1;
    std::string phys;
    std::string node;
    std::unique_ptr<LoggerModel> model;
    uint64_t nextTimeNs = UINT64_MAX;
    uint64_t reports = 0;
};

class Loggers {
public:
    std::string Create(uint16_t vendor, uint16_t product, const std::string &serialText, uint16_t usagePage);
    std::string Destroy(int id);
    std::string Command(const std::string &verb, std::istringstream &args);
    void Serve(int id);           // events the kernel has for this device
    int PollTimeoutMs();
    void RunTimers();
    std::map<int, VirtualLogger> &All() { return loggers_; }

private:
    void Send(VirtualLogger &logger, const std::vector<Packet> &packets);
    bool Read(VirtualLogger &logger, uhid_event &event);
    std::string FindNode(const std::string &phys);

    std::map<int, VirtualLogger> loggers_;
    int nextId_ = 0;
};

void Loggers::Send(VirtualLogger &logger, const std::vector<Packet> &packets) {
    for (const Packet &packet : packets) {
        uhid_event event{};
        event.type = UHID_INPUT2;
        event.u.input2.size = (uint16_t)packet.size();
        memcpy(event.u.input2.data, packet.data(), packet.size());
        if (write(logger.fd, &event, sizeof event) != (ssize_t)sizeof event)
            fprintf(stderr, "uhid_logger: input to %s failed: %s\n", logger.node.c_str(), strerror(errno));
    }
}

bool Loggers::Read(VirtualLogger &logger, uhid_event &event) {
    ssize_t got = read(logger.fd, &event, sizeof event);
    return got > 0;
}

std::string Loggers::FindNode(const std::string &phys) {
    DIR *dir = opendir("/sys/class/hidraw");
    if (!dir) return "";
    std::string found;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string uevent = ReadText(std::string("/sys/class/hidraw/") + entry->d_name + "/device/uevent");
        if (uevent.find("HID_PHYS=" + phys + "\n") != std::string::npos) found = entry->d_name;
    }
    closedir(dir);
    struct stat info;
    if (!found.empty() && stat(("/dev/" + found).c_str(), &info) != 0) return "";  // not yet in /dev
    return found;
}

std::string Loggers::Create(uint16_t vendor, uint16_t product, const std::string &serialText, uint16_t usagePage) {
    // The logger's descriptor: vendor page, usage 1, 1024-byte input and output reports.
    uint8_t descriptor[] = {0x06, (uint8_t)usagePage, (uint8_t)(usagePage >> 8), 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                            0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x09, 0x01, 0x81, 0x02, 0x96,
                            0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0xC0};
    int id = nextId_++;
    VirtualLogger logger;
    logger.phys = "kelpo-uhid/" + std::to_string(id);
    logger.model = std::make_unique<LoggerModel>(product, (uint32_t)strtoul(serialText.c_str(), nullptr, 16));
    logger.fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (logger.fd < 0) return std::string("error /dev/uhid: ") + strerror(errno);

    uhid_event event{};
    event.type = UHID_CREATE2;
    snprintf((char *)event.u.create2.name, sizeof event.u.create2.name, "QUORIX KELPO (uhid %d)", id);
    snprintf((char *)event.u.create2.phys, sizeof event.u.create2.phys, "%s", logger.phys.c_str());
    snprintf((char *)event.u.create2.uniq, sizeof event.u.create2.uniq, "%s", serialText.c_str());
    event.u.create2.rd_size = sizeof descriptor;
    event.u.create2.bus = 0x03;  // BUS_USB
    event.u.create2.vendor = vendor;
    event.u.create2.product = product;
    memcpy(event.u.create2.rd_data, descriptor, sizeof descriptor);
    if (write(logger.fd, &event, sizeof event) != (ssize_t)sizeof event) {
        close(logger.fd);
        return std::string("error UHID_CREATE2: ") + strerror(errno);
    }
    // hid-generic binds at once; the node follows within milliseconds.
    for (int attempt = 0; attempt < 500 && logger.node.empty(); ++attempt) {
        usleep(2000);
        logger.node = FindNode(logger.phys);
    }
    if (logger.node.empty()) {
        close(logger.fd);
        return "error no hidraw node appeared";
    }
    std::string reply = "ok " + std::to_string(id) + " " + logger.node;
    loggers_.emplace(id, std::move(logger));
    return reply;
}

std::string Loggers::Destroy(int id) {
    auto it = loggers_.find(id);
    if (it == loggers_.end()) return "error no such logger";
    uhid_event event{};
    event.type = UHID_DESTROY;
    if (write(it->second.fd, &event, sizeof event) < 0) return std::string("error UHID_DESTROY: ") + strerror(errno);
    close(it->second.fd);
    std::string sysfs = "/sys/class/hidraw/" + it->second.node;
    struct stat info;
    for (int attempt = 0; attempt < 500 && stat(sysfs.c_str(), &info) == 0; ++attempt) usleep(2000);
    loggers_.erase(it);
    return "ok";
}

void Loggers::Serve(int id) {
    VirtualLogger &logger = loggers_.at(id);
    uhid_event event{};
    if (!Read(logger, event)) return;
    std::vector<Packet> out;
    uhid_event reply{};
    switch (event.type) {
    case UHID_OUTPUT:
        ++logger.reports;
        logger.model->OnOutputReport(event.u.output.data, event.u.output.size, NowNs(), out);
        Send(logger, out);
        out.clear();
        logger.nextTimeNs = logger.model->OnTime(NowNs(), out);  // a delayed answer may now be planned
        Send(logger, out);
        break;
    case UHID_GET_REPORT:  // the logger has no feature reports
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        if (write(logger.fd, &reply, sizeof reply) < 0) perror("uhid_logger: get report reply");
        break;
    case UHID_SET_REPORT:
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        if (write(logger.fd, &reply, sizeof reply) < 0) perror("uhid_logger: set report reply");
        break;
    default:  // start, stop, open, close: nothing to do
        break;
    }
}

int Loggers::PollTimeoutMs() {
    uint64_t next = UINT64_MAX;
    for (auto &[id, logger] : loggers_) next = std::min(next, logger.nextTimeNs);
    if (next == UINT64_MAX) return -1;
    uint64_t now = NowNs();
    return next <= now ? 0 : (int)std::min<uint64_t>((next - now) / 1000000 + 1, 1000);
}

void Loggers::RunTimers() {
    uint64_t now = NowNs();
    for (auto &[id, logger] : loggers_) {
        if (logger.nextTimeNs > now) continue;
        std::vector<Packet> out;
        logger.nextTimeNs = logger.model->OnTime(now, out);
        Send(logger, out);
    }
}

std::string Loggers::Command(const std::string &verb, std::istringstream &args) {
    if (verb == "create") {
        std::string vendor, product, serial, page = "ff00";
        args >> vendor >> product >> serial >> page;
        if (serial.empty()) return "error usage: create VENDOR PRODUCT SERIALTEXT [USAGEPAGE]";
        return Create((uint16_t)strtoul(vendor.c_str(), nullptr, 16), (uint16_t)strtoul(product.c_str(), nullptr, 16),
                      serial, (uint16_t)strtoul(page.c_str(), nullptr, 16));
    }
    int id = -1;
    args >> id;
    if (verb == "destroy") return Destroy(id);
    auto it = loggers_.find(id);
    if (it == loggers_.end()) return "error no such logger";
    VirtualLogger &logger = it->second;
    std::vector<Packet> out;
    if (verb == "receive") {
        int port = 0;
        std::string hex;
        std::vector<uint8_t> records;
        args >> port >> hex;
        if (!FromHex(hex, records) || records.size() % 24) return "error bad records";
        if (!logger.model->Receive((uint8_t)port, records.data(), (uint32_t)(records.size() / 24), out))
            return "error bad port";
        Send(logger, out);
        return "ok";
    }
    if (verb == "take") {
        int port = 0;
        args >> port;
        std::vector<uint8_t> records(16 * 4096);
        std::string hex;
        int32_t taken;
        while ((taken = logger.model->TakeTransmitted((uint8_t)port, records.data(), 4096)) > 0)
            hex += ToHex(records.data(), (size_t)taken * 16);
        if (taken < 0) return "error bad port";
        return "ok " + hex;
    }
    if (verb == "answer") {
        int32_t mode = -1;
        uint32_t value = 0;
        args >> mode >> std::hex >> value;
        return logger.model->SetAnswerMode(mode, value) ? "ok" : "error bad mode";
    }
    if (verb == "wired") {
        int wired = 1;
        args >> wired;
        logger.model->SetWired(wired != 0);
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

}  // namespace

int main() {
    Loggers loggers;
    std::string pending;  // stdin bytes not yet a whole line
    for (;;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}};
        std::vector<int> ids;
        for (auto &[id, logger] : loggers.All()) {
            fds.push_back({logger.fd, POLLIN, 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), loggers.PollTimeoutMs()) < 0 && errno != EINTR) return 1;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) loggers.Serve(ids[i - 1]);
        loggers.RunTimers();
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;

        char chunk[65536];
        ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) return 0;  // the test has gone: every device goes with this process
        pending.append(chunk, (size_t)got);
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            std::string verb;
            line >> verb;
            if (verb == "quit") return 0;
            std::string reply = loggers.Command(verb, line);
            printf("%s\n", reply.c_str());
            fflush(stdout);
        }
    }
}
