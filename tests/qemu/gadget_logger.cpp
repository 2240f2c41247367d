// gadget_logger.cpp - virtual KELPO loggers that are real high-speed USB HID devices:
// each one is a configfs USB gadget with one HID function, bound to a free dummy_udc
// controller, so usbhid and hid-generic bind it on the paired dummy_hcd host side and
// the library meets it through hidraw over interrupt endpoints, with writes that block
// while the logger does not read (stall) and fail after the USB timeout. Driven by the
// simulated logger's device logic; line commands as logger_host.h describes.
//
// Gadgets outlive the process that made them, so each is removed at exit, and the
// gadgets of a process that no longer runs are removed at start. The kernel allows at
// most 4 HID gadget functions at once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "logger_host.h"

namespace {

using kelpohost::Packet;

const std::string kGadgets = "/sys/kernel/config/usb_gadget";
const std::string kPrefix = "kelpo.";  // kelpo.PID.ID

bool WriteFile(const std::string &path, const void *bytes, size_t length) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t written = write(fd, bytes, length);
    int error = errno;
    close(fd);
    errno = error;
    return written == (ssize_t)length;
}

bool WriteText(const std::string &path, const std::string &text) {
    return WriteFile(path, text.data(), text.size());
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<std::string> Entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// Unbinds a gadget and removes its configfs folders, deepest first; what was never
// made is skipped.
void RemoveGadget(const std::string &dir) {
    WriteText(dir + "/UDC", "\n");
    unlink((dir + "/configs/c.1/hid.usb0").c_str());
    rmdir((dir + "/configs/c.1").c_str());
    rmdir((dir + "/functions/hid.usb0").c_str());
    rmdir((dir + "/strings/0x409").c_str());
    rmdir(dir.c_str());
}

// The hidraw node behind host controller dummy_hcd.N, once it is in /dev too.
std::string FindNode(const std::string &hcd) {
    std::string found;
    for (const std::string &name : Entries("/sys/class/hidraw")) {
        char target[4096];
        ssize_t length = readlink(("/sys/class/hidraw/" + name).c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, (size_t)length).find("/" + hcd + "/") != std::string::npos) found = name;
    }
    struct stat info;
    if (!found.empty() && stat(("/dev/" + found).c_str(), &info) != 0) return "";
    return found;
}

class GadgetTransport : public kelpohost::Transport {
public:
    GadgetTransport();
    std::string Create(int id, uint16_t vendor, uint16_t product, const std::string &serialText, uint16_t usagePage,
                       int &fd, std::string &node) override;
    std::string Destroy(int id) override;
    int ReadOutput(int fd, std::vector<uint8_t> &report) override;
    int WriteInput(int id, const Packet &packet) override;

private:
    struct Gadget {
        std::string dir;
        int fd;
        std::string node;
    };
    std::string FreeController();
    std::string Build(const std::string &dir, uint16_t vendor, uint16_t product, const std::string &serialText,
                      uint16_t usagePage, std::string &udc);
    std::map<int, Gadget> gadgets_;
};

GadgetTransport::GadgetTransport() {
    for (const std::string &name : Entries(kGadgets)) {
        if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        pid_t owner = (pid_t)strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) RemoveGadget(kGadgets + "/" + name);
    }
}

// A controller no gadget is bound to (a controller's state stays "configured" after an
// unbind, so the gadgets' UDC files are what tells).
std::string GadgetTransport::FreeController() {
    std::set<std::string> used;
    for (const std::string &name : Entries(kGadgets))
        used.insert(Trimmed(kelpohost::ReadText(kGadgets + "/" + name + "/UDC")));
    for (const std::string &udc : Entries("/sys/class/udc"))
        if (!used.count(udc)) return udc;
    return "";
}

std::string GadgetTransport::Build(const std::string &dir, uint16_t vendor, uint16_t product,
                                   const std::string &serialText, uint16_t usagePage, std::string &udc) {
    char number[16];
    auto hex = [&](uint16_t value) {
        snprintf(number, sizeof number, "0x%04x", value);
        return std::string(number);
    };
    std::string function = dir + "/functions/hid.usb0";
    std::vector<uint8_t> descriptor = kelpohost::LoggerDescriptor(usagePage);
    if (mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir + ": " + strerror(errno);
    if (!WriteText(dir + "/idVendor", hex(vendor)) || !WriteText(dir + "/idProduct", hex(product)) ||
        !WriteText(dir + "/bcdUSB", "0x0200") || mkdir((dir + "/strings/0x409").c_str(), 0755) != 0 ||
        !WriteText(dir + "/strings/0x409/serialnumber", serialText) ||
        !WriteText(dir + "/strings/0x409/manufacturer", "QUORIX") ||
        !WriteText(dir + "/strings/0x409/product", "KELPO (gadget)") ||
        mkdir((dir + "/configs/c.1").c_str(), 0755) != 0)
        return std::string("gadget attributes: ") + strerror(errno);
    if (mkdir(function.c_str(), 0755) != 0)
        return errno == ENODEV ? "no HID gadget function left (at most 4 at once)"
                               : std::string("mkdir hid.usb0: ") + strerror(errno);
    if (!WriteText(function + "/protocol", "0") || !WriteText(function + "/subclass", "0") ||
        !WriteText(function + "/report_length", "1024") ||
        !WriteFile(function + "/report_desc", descriptor.data(), descriptor.size()))
        return std::string("HID function attributes: ") + strerror(errno);
    struct stat info;
    if (stat((function + "/no_out_endpoint").c_str(), &info) == 0 && !WriteText(function + "/no_out_endpoint", "0"))
        return std::string("no_out_endpoint: ") + strerror(errno);
    if (symlink(function.c_str(), (dir + "/configs/c.1/hid.usb0").c_str()) != 0)
        return std::string("link the function: ") + strerror(errno);
    udc = FreeController();
    if (udc.empty()) return "no free dummy_udc controller";
    if (!WriteText(dir + "/UDC", udc)) return "bind to " + udc + ": " + strerror(errno);
    return "";
}

std::string GadgetTransport::Create(int id, uint16_t vendor, uint16_t product, const std::string &serialText,
                                    uint16_t usagePage, int &fd, std::string &node) {
    std::string dir = kGadgets + "/" + kPrefix + std::to_string(getpid()) + "." + std::to_string(id);
    std::string udc;
    std::string failed = Build(dir, vendor, product, serialText, usagePage, udc);
    // The gadget side's character device exists from the bind on.
    std::string device;
    if (failed.empty()) {
        std::string numbers = Trimmed(kelpohost::ReadText(dir + "/functions/hid.usb0/dev"));
        std::string uevent = kelpohost::ReadText("/sys/dev/char/" + numbers + "/uevent");
        size_t at = uevent.find("DEVNAME=");
        if (at == std::string::npos) failed = "no character device for the HID function";
        else device = "/dev/" + uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
    }
    if (failed.empty()) {
        struct stat info;
        kelpohost::WaitUntil(2000, [&] { return stat(device.c_str(), &info) == 0; });
        fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) failed = device + ": " + strerror(errno);
    }
    if (failed.empty()) {
        // Enumeration and the usbhid bind take about half a second under emulation.
        std::string hcd = "dummy_hcd." + udc.substr(udc.rfind('.') + 1);
        kelpohost::WaitUntil(10000, [&] { return !(node = FindNode(hcd)).empty(); });
        if (node.empty()) {
            failed = "no hidraw node appeared behind " + hcd;
            close(fd);
        }
    }
    if (!failed.empty()) {
        RemoveGadget(dir);
        return failed;
    }
    gadgets_[id] = {dir, fd, node};
    return "";
}

std::string GadgetTransport::Destroy(int id) {
    Gadget gadget = gadgets_.at(id);
    gadgets_.erase(id);
    // Unplugged first, so the host sees the device go while the logger's end is open.
    std::string failed;
    if (!WriteText(gadget.dir + "/UDC", "\n")) failed = std::string("unbind: ") + strerror(errno);
    close(gadget.fd);
    std::string sysfs = "/sys/class/hidraw/" + gadget.node;
    struct stat info;
    kelpohost::WaitUntil(5000, [&] { return stat(sysfs.c_str(), &info) != 0; });
    RemoveGadget(gadget.dir);
    if (failed.empty() && stat(gadget.dir.c_str(), &info) == 0) failed = "cannot remove " + gadget.dir;
    return failed;
}

int GadgetTransport::ReadOutput(int fd, std::vector<uint8_t> &report) {
    report.assign(1 + 1024, 0);  // report ID 0, then the packet: usbhid strips the ID
    ssize_t got = read(fd, report.data() + 1, 1024);
    if (got < 0) return errno == EAGAIN ? kelpohost::kReadNothing : kelpohost::kReadFailed;
    if (got == 0) return kelpohost::kReadNothing;
    report.resize(1 + (size_t)got);
    return kelpohost::kReadReport;
}

int GadgetTransport::WriteInput(int id, const Packet &packet) {
    // The function takes one input report at a time: EAGAIN until the host has it.
    ssize_t written = write(gadgets_.at(id).fd, packet.data(), packet.size());
    if (written == (ssize_t)packet.size()) return 1;
    return written < 0 && errno == EAGAIN ? 0 : -1;
}

}  // namespace

int main() {
    GadgetTransport transport;
    return kelpohost::RunLoggers(transport, "gadget_logger");
}
