// fake_hidraw.h - a fake sysfs tree of hidraw nodes under the build folder, which the
// test builds of the hidraw backend read (KELPO_HIDRAW_SYSFS, KELPO_HIDRAW_DEV): HID
// devices with their uevent and report descriptor, each node a plain file or a
// pseudo-terminal standing in for the device (its hang-up ends reads as an unplugged
// hidraw node does).
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fakehidraw {

namespace fs = std::filesystem;

inline const std::vector<uint8_t> kLoggerDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                                       0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x09, 0x01, 0x81,
                                                       0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0xC0};

// Files are written whole and never appended, so a test sees exactly what it set up.
inline void WriteFile(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FakeHidrawTree {
public:
    void MakeTree() {
        fs::remove_all(root_);
        fs::create_directories(fs::path(KELPO_HIDRAW_SYSFS));
        fs::create_directories(fs::path(KELPO_HIDRAW_DEV));
    }
    void RemoveTree() {
        for (int fd : ptys_) close(fd);
        fs::remove_all(root_);
    }

    // A HID device in sysfs with its hidraw node; the node file is a plain file unless
    // a pseudo-terminal is asked for. Returns the terminal's master side, or -1.
    int AddNode(const std::string &node, const std::string &device, const std::string &uevent,
                const std::vector<uint8_t> &descriptor = kLoggerDescriptor, bool pty = false) {
        fs::path deviceDir = root_ / "sys/devices/virtual/misc/uhid" / device;
        fs::create_directories(deviceDir);
        WriteFile(deviceDir / "uevent", uevent);
        WriteFile(deviceDir / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        fs::path nodeDir = fs::path(KELPO_HIDRAW_SYSFS) / node;
        fs::create_directories(nodeDir);
        fs::remove(nodeDir / "device");
        fs::create_directory_symlink(deviceDir, nodeDir / "device");
        fs::path devNode = fs::path(KELPO_HIDRAW_DEV) / node;
        fs::remove(devNode);
        if (!pty) {
            WriteFile(devNode, "");
            return -1;
        }
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        std::string slave = ptsname(master);
        for (const std::string &side : {std::string("master"), slave}) {
            int fd = side == "master" ? master : open(slave.c_str(), O_RDWR | O_NOCTTY);
            termios raw;
            tcgetattr(fd, &raw);
            cfmakeraw(&raw);
            tcsetattr(fd, TCSANOW, &raw);
            if (fd != master) close(fd);
        }
        fs::create_symlink(slave, devNode);
        ptys_.push_back(master);
        return master;
    }

    static std::string Uevent(const char *id, const char *uniq) {
        return std::string("DRIVER=hid-generic\nHID_ID=") + id + "\nHID_NAME=x\nHID_UNIQ=" + uniq + "\n";
    }

    fs::path root_ = fs::path(KELPO_HIDRAW_SYSFS).parent_path().parent_path().parent_path();
    std::vector<int> ptys_;
};

}  // namespace fakehidraw
