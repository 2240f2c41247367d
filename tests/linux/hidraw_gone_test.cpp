// hidraw_gone_test.cpp - the cases of a logger that goes away (device_gone_cases.h) on
// the whole library over the hidraw backend, on a fake sysfs tree: each logger is a
// pseudo-terminal behind a hidraw node, played by a thread of the test that reads the
// output reports and writes input reports; pulling it closes the terminal (a hang-up,
// as an unplugged hidraw node gives) and removes the node.
#include <poll.h>
#include <sys/ioctl.h>

#include <mutex>

#include "tests/linux/fake_hidraw.h"
#include "tests/support/device_gone_cases.h"

namespace {

namespace fs = std::filesystem;

class PtyLogger : public support::LoggerStandIn {
public:
    explicit PtyLogger(fakehidraw::FakeHidrawTree *tree) : tree_(tree) {}
    ~PtyLogger() override {
        if (master_ >= 0) Unplug();
    }

    void Plug(uint32_t serial) override {
        number_++;
        node_ = "hidraw" + std::to_string(number_);
        char device[32], uniq[16];
        snprintf(device, sizeof device, "0003:6E3D:0C41.%04X", number_);
        snprintf(uniq, sizeof uniq, "%08X", serial);
        master_ = tree_->AddNode(node_, device, fakehidraw::FakeHidrawTree::Uevent("0003:00006E3D:00000C41", uniq),
                                 fakehidraw::kLoggerDescriptor, true);
        ASSERT_GE(master_, 0);
        tree_->ptys_.pop_back();  // this stand-in closes its own terminal
        // The library's side, opened once more to see what it has not read yet.
        slave_ = open((fs::path(KELPO_HIDRAW_DEV) / node_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave_, 0);
        stop_ = false;
        reader_ = std::thread([this] { TakeOutputReports(); });
    }
    void Unplug() override {
        stop_ = true;
        reader_.join();
        std::lock_guard<std::mutex> lock(writeMutex_);
        close(slave_);
        close(master_);
        master_ = -1;
        fs::remove_all(fs::path(KELPO_HIDRAW_SYSFS) / node_);
        fs::remove(fs::path(KELPO_HIDRAW_DEV) / node_);
    }
    bool Receive(uint8_t port, const std::vector<uint8_t> &records) override {
        for (size_t at = 0; at < records.size(); at += 42 * 24) {
            size_t n = std::min(records.size() - at, (size_t)42 * 24);
            uint8_t packet[1024] = {0x3A, 0, (uint8_t)(0x0F + port), 0, (uint8_t)n, (uint8_t)(n >> 8)};
            memcpy(packet + 6, records.data() + at, n);
            std::lock_guard<std::mutex> lock(writeMutex_);
            // One report in the terminal at a time, written whole: a terminal keeps no
            // report boundaries, and a report split by a full buffer would reach the
            // library in two reads (the terminal's doing, not hidraw's).
            if (master_ < 0 || !Drained()) return false;
            if (write(master_, packet, sizeof packet) != (ssize_t)sizeof packet) return false;
        }
        return true;
    }
    void HoldWrites(bool hold) override { hold_ = hold; }
    bool KeepsReportBoundaries() const override { return false; }

private:
    // Waits until the library has read everything written to it (at most a second).
    bool Drained() {
        for (int i = 0; i < 100000; i++) {
            int waiting = 0;
            if (ioctl(slave_, FIONREAD, &waiting) != 0) return false;
            if (waiting == 0) return true;
            usleep(10);
        }
        return false;
    }

    // Reads and drops what the host writes, unless held: a held terminal fills, and
    // the host's writes then stay in progress.
    void TakeOutputReports() {
        uint8_t buffer[4096];
        while (!stop_) {
            struct pollfd fd = {master_, POLLIN, 0};
            if (hold_ || poll(&fd, 1, 10) <= 0) {
                if (hold_) usleep(10000);
                continue;
            }
            if (read(master_, buffer, sizeof buffer) <= 0) usleep(1000);
        }
    }

    fakehidraw::FakeHidrawTree *tree_;
    int master_ = -1;
    int slave_ = -1;
    unsigned number_ = 0;
    std::string node_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::mutex writeMutex_;
};

class HidrawGone : public ::testing::TestWithParam<support::GoneCase>, public fakehidraw::FakeHidrawTree {
protected:
    void SetUp() override { MakeTree(); }
    void TearDown() override {
        for (uint16_t s = 0; s < 8; s++) KELPO_CloseDevice(s);
        RemoveTree();
        KELPO_ScanDevice();
    }
};

TEST_P(HidrawGone, OnAPseudoTerminal) {
    PtyLogger logger(this);
    GetParam().run(logger);
}

INSTANTIATE_TEST_SUITE_P(Cases, HidrawGone, ::testing::ValuesIn(support::GoneCases()), support::GoneCaseName);

}  // namespace
