// uhid_logger.cpp - virtual KELPO loggers behind real kernel HID devices: each one is a
// /dev/uhid device with the logger's identity and report descriptor, driven by the
// simulated logger's device logic. The kernel's HID core and hid-generic bind it, so
// the library meets it through hidraw exactly as it meets a real logger. Writes to
// uhid never block: the HID core hands each output report over at once. Line commands
// as logger_host.h describes; the devices go with the process.
#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "logger_host.h"

namespace {

using kelpohost::Packet;

class UhidTransport : public kelpohost::Transport {
public:
    std::string Create(int id, uint16_t vendor, uint16_t product, const std::string &serialText, uint16_t usagePage,
                       int &fd, std::string &node) override;
    std::string Destroy(int id) override;
    int ReadOutput(int fd, std::vector<uint8_t> &report) override;
    int WriteInput(int id, const Packet &packet) override;

private:
    struct Device {
        int fd;
        std::string node;
    };
    std::map<int, Device> devices_;
};

// The hidraw node of the uhid device with this phys text, once it is in /dev too.
std::string FindNode(const std::string &phys) {
    DIR *dir = opendir("/sys/class/hidraw");
    if (!dir) return "";
    std::string found;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string uevent = kelpohost::ReadText(std::string("/sys/class/hidraw/") + entry->d_name + "/device/uevent");
        if (uevent.find("HID_PHYS=" + phys + "\n") != std::string::npos) found = entry->d_name;
    }
    closedir(dir);
    struct stat info;
    if (!found.empty() && stat(("/dev/" + found).c_str(), &info) != 0) return "";
    return found;
}

std::string UhidTransport::Create(int id, uint16_t vendor, uint16_t product, const std::string &serialText,
                                  uint16_t usagePage, int &fd, std::string &node) {
    std::vector<uint8_t> descriptor = kelpohost::LoggerDescriptor(usagePage);
    std::string phys = "kelpo-uhid/" + std::to_string(id);
    fd = open("/dev/uhid", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/uhid: ") + strerror(errno);

    uhid_event event{};
    event.type = UHID_CREATE2;
    snprintf((char *)event.u.create2.name, sizeof event.u.create2.name, "QUORIX KELPO (uhid %d)", id);
    snprintf((char *)event.u.create2.phys, sizeof event.u.create2.phys, "%s", phys.c_str());
    snprintf((char *)event.u.create2.uniq, sizeof event.u.create2.uniq, "%s", serialText.c_str());
    event.u.create2.rd_size = (uint16_t)descriptor.size();
    event.u.create2.bus = 0x03;  // BUS_USB
    event.u.create2.vendor = vendor;
    event.u.create2.product = product;
    memcpy(event.u.create2.rd_data, descriptor.data(), descriptor.size());
    if (write(fd, &event, sizeof event) != (ssize_t)sizeof event) {
        std::string why = std::string("UHID_CREATE2: ") + strerror(errno);
        close(fd);
        return why;
    }
    // hid-generic binds at once; the node follows within milliseconds.
    kelpohost::WaitUntil(1000, [&] { return !(node = FindNode(phys)).empty(); });
    if (node.empty()) {
        close(fd);
        return "no hidraw node appeared";
    }
    devices_[id] = {fd, node};
    return "";
}

std::string UhidTransport::Destroy(int id) {
    Device device = devices_.at(id);
    devices_.erase(id);
    uhid_event event{};
    event.type = UHID_DESTROY;
    std::string failed;
    if (write(device.fd, &event, sizeof event) < 0) failed = std::string("UHID_DESTROY: ") + strerror(errno);
    close(device.fd);  // closing ends the device in any case
    std::string sysfs = "/sys/class/hidraw/" + device.node;
    struct stat info;
    kelpohost::WaitUntil(1000, [&] { return stat(sysfs.c_str(), &info) != 0; });
    return failed;
}

int UhidTransport::ReadOutput(int fd, std::vector<uint8_t> &report) {
    uhid_event event{};
    if (read(fd, &event, sizeof event) <= 0) return errno == EAGAIN ? kelpohost::kReadNothing : kelpohost::kReadFailed;
    uhid_event reply{};
    switch (event.type) {
    case UHID_OUTPUT:
        report.assign(event.u.output.data, event.u.output.data + event.u.output.size);
        return kelpohost::kReadReport;
    case UHID_GET_REPORT:  // the logger has no feature reports
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        if (write(fd, &reply, sizeof reply) < 0) perror("uhid_logger: get report reply");
        return kelpohost::kReadOther;
    case UHID_SET_REPORT:
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        if (write(fd, &reply, sizeof reply) < 0) perror("uhid_logger: set report reply");
        return kelpohost::kReadOther;
    default:  // start, stop, open, close: nothing to do
        return kelpohost::kReadOther;
    }
}

int UhidTransport::WriteInput(int id, const Packet &packet) {
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = (uint16_t)packet.size();
    memcpy(event.u.input2.data, packet.data(), packet.size());
    return write(devices_.at(id).fd, &event, sizeof event) == (ssize_t)sizeof event ? 1 : -1;
}

}  // namespace

int main() {
    UhidTransport transport;
    return kelpohost::RunLoggers(transport, "uhid_logger");
}
