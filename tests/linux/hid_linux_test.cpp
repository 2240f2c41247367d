// hid_linux_test.cpp - the hidraw backend on a fake sysfs tree: discovery, probe and
// exclusive opens, and transfers over a pseudo-terminal standing in for the device
// node (its hang-up ends reads with EIO as an unplugged hidraw node does, and a full
// terminal buffer holds a write back as a logger that stops answering does).
// The test build points the backend at the tree (KELPO_HIDRAW_SYSFS, KELPO_HIDRAW_DEV).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/hid_platform.h"
#include "link/os/posix_event.h"
#include "tests/linux/fake_hidraw.h"

namespace {

namespace fs = std::filesystem;

using fakehidraw::kLoggerDescriptor;
using fakehidraw::WriteFile;

class FakeHidraw : public ::testing::Test, public fakehidraw::FakeHidrawTree {
protected:
    void SetUp() override { MakeTree(); }
    void TearDown() override { RemoveTree(); }

    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        HidEnumeration set;
        EXPECT_EQ(HidEnumBegin(&set), 0);
        uint32_t size;
        for (uint32_t index = 0; HidEnumNext(&set, index, &size) == 1; ++index) {
            std::string path;
            if (size != 0) {
                std::vector<char> buffer(size);
                EXPECT_EQ(HidEnumGetPath(&set, index, buffer.data(), size), 0);
                EXPECT_EQ(HidEnumGetPath(&set, index, buffer.data(), size - 1), -1);
                path = buffer.data();
            }
            paths.push_back(path);
        }
        HidEnumEnd(&set);
        return paths;
    }
};

const char kLoggerPath[] = "hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0001/hidraw0";

struct Event {
    PlatformEvent event{0};
    Event() { event.handle = PosixEventHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }
    ~Event() { close(PosixEventFd(&event)); }
    void Set() {
        uint64_t one = 1;
        EXPECT_EQ(write(PosixEventFd(&event), &one, sizeof one), 8);
    }
    bool Signalled(int timeoutMs) {
        pollfd fd = {PosixEventFd(&event), POLLIN, 0};
        return poll(&fd, 1, timeoutMs) == 1;
    }
    // Waits for the signal and consumes it.
    bool Take(int timeoutMs) {
        uint64_t value;
        return Signalled(timeoutMs) && read(PosixEventFd(&event), &value, sizeof value) == 8;
    }
};

TEST_F(FakeHidraw, EnumeratesNodesInNumberOrder) {
    AddNode("hidraw10", "0005:1234:5678.000A", Uevent("0005:00001234:00005678", ""));
    AddNode("hidraw2", "0003:6E3D:0C42.0003", Uevent("0003:00006E3D:00000C42", "42"));
    AddNode("hidraw0", "0003:6E3D:0C41.0001", "DRIVER=hid-generic\n");  // no HID_ID: no path
    fs::create_directories(fs::path(KELPO_HIDRAW_SYSFS) / "hiddev0");   // not a hidraw node
    std::vector<std::string> expected = {"", "hidraw:/vid_6e3d&pid_0c42/0003:6E3D:0C42.0003/hidraw2",
                                         "hidraw:/vid_1234&pid_5678/0005:1234:5678.000A/hidraw10"};
    EXPECT_EQ(Paths(), expected);
}

TEST_F(FakeHidraw, NoHidrawClassMeansNoDevices) {
    fs::remove_all(KELPO_HIDRAW_SYSFS);
    EXPECT_EQ(Paths(), std::vector<std::string>());
}

TEST_F(FakeHidraw, ProbeReadsSerialAndCapabilities) {
    AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1234ABCD"));
    AddNode("hidraw1", "0003:6E3D:0C41.0002", Uevent("0003:00006E3D:00000C41", "caf\xc3\xa9"), {0xA1, 0x01});
    HidHandle probe = HidOpenShared(kLoggerPath);
    ASSERT_NE(probe, 0u);
    uint16_t serial[256], page = 0, usage = 0;
    ASSERT_EQ(HidGetSerialString(probe, serial), 0);
    EXPECT_EQ(std::u16string((const char16_t *)serial), u"1234ABCD");
    ASSERT_EQ(HidGetCaps(probe, &page, &usage), 0);
    EXPECT_EQ(page, 0xFF00);
    EXPECT_EQ(usage, 1);
    HidClose(probe);

    probe = HidOpenShared("hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0002/hidraw1");
    ASSERT_NE(probe, 0u);
    ASSERT_EQ(HidGetSerialString(probe, serial), 0);
    EXPECT_EQ(std::u16string((const char16_t *)serial), u"caf\u00e9");
    EXPECT_EQ(HidGetCaps(probe, &page, &usage), -1);  // unbalanced collection
    HidClose(probe);
}

TEST_F(FakeHidraw, OpensOnlyTheDeviceOfThePath) {
    AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"));
    // Unplugged and plugged in again: the node name is reused by a new device.
    AddNode("hidraw0", "0003:6E3D:0C41.0002", Uevent("0003:00006E3D:00000C41", "1"));
    EXPECT_EQ(HidOpenShared(kLoggerPath), 0u);
    EXPECT_EQ(HidOpenExclusive(kLoggerPath), 0u);
    EXPECT_EQ(HidOpenShared("hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0001/hidraw7"), 0u);
    EXPECT_EQ(HidOpenShared("/dev/hidraw0"), 0u);
    HidHandle probe = HidOpenShared("hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0002/hidraw0");
    EXPECT_NE(probe, 0u);
    HidClose(probe);
}

TEST_F(FakeHidraw, ExclusiveOpenShutsOutEveryOtherOpen) {
    AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"));
    HidHandle probe = HidOpenShared(kLoggerPath);
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(HidOpenExclusive(kLoggerPath), 0u);  // a probe holds it shared
    HidClose(probe);

    HidHandle first = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(HidOpenExclusive(kLoggerPath), 0u);
    EXPECT_EQ(HidOpenShared(kLoggerPath), 0u);
    HidClose(first);
    HidHandle again = HidOpenExclusive(kLoggerPath);
    EXPECT_NE(again, 0u);
    HidClose(again);
    HidClose(0);
}

TEST_F(FakeHidraw, CompletedTransfersAndTheStopAreServedInOneWait) {
    int device =
        AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"), kLoggerDescriptor, true);
    HidHandle handle = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(handle, 0u);
    HidOverlapped readOverlapped{}, writeOverlapped{};
    Event writeDone, stop;
    writeOverlapped.event = writeDone.event;

    std::vector<uint8_t> report(HID_REPORT_BYTES, 0);
    for (int i = 1; i < HID_REPORT_BYTES; ++i) report[i] = (uint8_t)(i * 7);
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    std::vector<uint8_t> arrived(HID_REPORT_BYTES);
    size_t got = 0;
    while (got < arrived.size()) {
        ssize_t n = read(device, arrived.data() + got, arrived.size() - got);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    EXPECT_EQ(arrived, report);  // all 1025 bytes, report ID 0 first

    // Input waiting, the write done and the stop signalled: one wait serves all three.
    std::vector<uint8_t> input(HID_PACKET_BYTES);
    for (size_t i = 0; i < input.size(); ++i) input[i] = (uint8_t)(i + 3);
    ASSERT_EQ(write(device, input.data(), input.size()), (ssize_t)input.size());
    ASSERT_TRUE(writeDone.Signalled(5000));
    stop.Set();
    std::vector<uint8_t> buffer(HID_REPORT_BYTES, 0);
    ASSERT_EQ(HidStartRead(handle, buffer.data(), &readOverlapped), 0);
    ASSERT_EQ(HidWait(handle, &readOverlapped, &writeOverlapped, &stop.event),
              HID_WAIT_READ | HID_WAIT_WRITE | HID_WAIT_STOP);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);
    EXPECT_FALSE(writeDone.Signalled(0));
    EXPECT_FALSE(stop.Signalled(0));
    EXPECT_EQ(buffer[0], 0);
    // A terminal may hand over the report in pieces; the rest comes with later reads.
    std::vector<uint8_t> received(buffer.begin() + 1, buffer.end());
    size_t filled = HID_PACKET_BYTES;
    while (filled > 0 && received[filled - 1] == 0) --filled;
    EXPECT_GT(filled, 0u);
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + (long)filled, input.begin()));
    HidClose(handle);
}

// A wait given no write leaves the write's completion alone; the writer's own look
// collects it, once.
TEST_F(FakeHidraw, AWaitWithoutTheWriteLeavesItsCompletionAlone) {
    int device =
        AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"), kLoggerDescriptor, true);
    HidHandle handle = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(handle, 0u);
    HidOverlapped readOverlapped{}, writeOverlapped{};
    Event writeDone, stop;
    writeOverlapped.event = writeDone.event;
    std::vector<uint8_t> report(HID_REPORT_BYTES, 0x55);
    report[0] = 0;
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    std::vector<uint8_t> arrived(HID_REPORT_BYTES);
    for (size_t got = 0; got < arrived.size();) {
        ssize_t n = read(device, arrived.data() + got, arrived.size() - got);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    ASSERT_TRUE(writeDone.Signalled(5000));
    stop.Set();
    std::vector<uint8_t> buffer(HID_REPORT_BYTES, 0);
    ASSERT_EQ(HidStartRead(handle, buffer.data(), &readOverlapped), 0);
    EXPECT_EQ(HidWait(handle, &readOverlapped, nullptr, &stop.event), HID_WAIT_STOP);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 1);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 0);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);

    // The writer's blocking wait: the wake ends it while the write is under way, the
    // completion when it comes (consumed, so that the next look finds nothing).
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    stop.Set();
    EXPECT_EQ(HidWaitWrite(handle, &writeOverlapped, &stop.event), 0);
    for (size_t got = 0; got < arrived.size();) {
        ssize_t n = read(device, arrived.data() + got, arrived.size() - got);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    EXPECT_EQ(HidWaitWrite(handle, &writeOverlapped, &stop.event), 1);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 0);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);
    HidClose(handle);
}

TEST_F(FakeHidraw, HangUpIsReportedOnceAndStopsReadsAndWritesWithoutSpinning) {
    int device =
        AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"), kLoggerDescriptor, true);
    HidHandle handle = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(handle, 0u);
    HidOverlapped readOverlapped{}, writeOverlapped{};
    Event writeDone, stop;
    writeOverlapped.event = writeDone.event;
    std::vector<uint8_t> buffer(HID_REPORT_BYTES, 0);
    ASSERT_EQ(HidStartRead(handle, buffer.data(), &readOverlapped), 0);

    close(device);  // the terminal hangs up as an unplugged node does
    ptys_.clear();
    // The read ends as gone, once; then the wait goes on with the stop, not the device.
    EXPECT_EQ(HidWait(handle, &readOverlapped, &writeOverlapped, &stop.event), HID_WAIT_GONE);
    EXPECT_EQ(readOverlapped.transferred, 0u);
    stop.Set();
    EXPECT_EQ(HidWait(handle, &readOverlapped, &writeOverlapped, &stop.event), HID_WAIT_STOP);
    EXPECT_EQ(HidStartRead(handle, buffer.data(), &readOverlapped), -1);
    EXPECT_EQ(HidStartWrite(handle, buffer.data(), &writeOverlapped), -1);
    writeDone.Set();
    EXPECT_EQ(HidWait(handle, &readOverlapped, &writeOverlapped, &stop.event), HID_WAIT_WRITE);
    HidClose(handle);
}

// A write that is under way when the device goes completes, and reports that it failed;
// the next write that gets through reports success again.
TEST_F(FakeHidraw, WriteThatCompletesWithAnErrorSaysSo) {
    int device =
        AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"), kLoggerDescriptor, true);
    HidHandle handle = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(handle, 0u);
    HidOverlapped writeOverlapped{};
    Event writeDone;
    writeOverlapped.event = writeDone.event;
    std::vector<uint8_t> report(HID_REPORT_BYTES, 0x21);
    report[0] = 0;
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    ASSERT_TRUE(writeDone.Take(5000));
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);

    close(device);  // the far end is gone before the next write reaches the kernel
    ptys_.clear();
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    ASSERT_TRUE(writeDone.Take(5000));
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), -1);
    HidClose(handle);
}

TEST_F(FakeHidraw, CloseLeavesAStuckWriteBehind) {
    int device =
        AddNode("hidraw0", "0003:6E3D:0C41.0001", Uevent("0003:00006E3D:00000C41", "1"), kLoggerDescriptor, true);
    HidHandle handle = HidOpenExclusive(kLoggerPath);
    ASSERT_NE(handle, 0u);
    HidOverlapped writeOverlapped{};
    Event writeDone;
    writeOverlapped.event = writeDone.event;
    std::vector<uint8_t> report(HID_REPORT_BYTES, 0x55);
    report[0] = 0;
    // Nobody reads the terminal: once its buffers are full, a write stays in the kernel.
    bool stuck = false;
    for (int i = 0; i < 1000 && !stuck; ++i) {
        ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
        stuck = !writeDone.Signalled(500);
        if (!stuck) {
            uint64_t value;
            ASSERT_EQ(read(PosixEventFd(&writeDone.event), &value, sizeof value), 8);
        }
    }
    ASSERT_TRUE(stuck);
    EXPECT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), -1);  // one write at a time

    HidClose(handle);  // returns at once and frees the logger for the next open
    HidHandle next = HidOpenExclusive(kLoggerPath);
    EXPECT_NE(next, 0u);

    // The stuck write ends; its completion is no longer signalled to the closed slot.
    std::vector<char> drain(65536);
    while (!writeDone.Signalled(0)) {
        pollfd fd = {device, POLLIN, 0};
        if (poll(&fd, 1, 300) != 1) break;
        if (read(device, drain.data(), drain.size()) <= 0) break;
    }
    EXPECT_FALSE(writeDone.Signalled(100));
    HidClose(next);
    HidHandle third = HidOpenExclusive(kLoggerPath);  // joins the helper that was left
    EXPECT_NE(third, 0u);
    HidClose(third);
}

}  // namespace
