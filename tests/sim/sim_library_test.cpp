// sim_library_test.cpp - the simulator as the library sees it: the logger a fresh
// simulator holds, and the hub under the library's reader and writer threads, test
// threads and the timer thread at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_platform.h"
#include "quorix_kelpo_sim.h"
#include "tests/support/sim_loggers.h"

namespace {

// What the simulator held before any test touched it, looked at through the HID
// operations before the first test runs.
struct FreshState {
    std::vector<std::string> paths;
    std::string serial;
    uint16_t usagePage = 0, usage = 0;
    std::vector<std::vector<uint8_t>> traffic;  // the first packets it sent when opened
} fresh;

class FreshSimulator : public ::testing::Environment {
public:
    void SetUp() override {
        HidEnumeration set;
        if (HidEnumBegin(&set) != 0) return;
        uint32_t size = 0;
        for (uint32_t i = 0; HidEnumNext(&set, i, &size) == 1; i++) {
            std::vector<char> path(size);
            if (HidEnumGetPath(&set, i, path.data(), size) == 0) fresh.paths.emplace_back(path.data());
        }
        HidEnumEnd(&set);
        if (fresh.paths.size() != 1) return;
        HidHandle probe = HidOpenShared(fresh.paths[0].c_str());
        uint16_t wide[256];
        if (HidGetSerialString(probe, wide) == 0) {
            for (int i = 0; wide[i] != 0; i++) fresh.serial += (char)wide[i];
        }
        HidGetCaps(probe, &fresh.usagePage, &fresh.usage);
        HidClose(probe);
        ReadTraffic();
    }

private:
    static void ReadTraffic() {
        HidHandle handle = HidOpenExclusive(fresh.paths[0].c_str());
        HidOverlapped read{};
        PlatformEvent poke{};
        PlatformEventCreate(&read.event);
        PlatformEventCreate(&poke);
        std::vector<uint8_t> buffer(HID_REPORT_BYTES);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool pending = false;
        while (fresh.traffic.size() < 4 && std::chrono::steady_clock::now() < deadline) {
            if (!pending && HidStartRead(handle, buffer.data(), &read) != 0) break;
            pending = true;
            PlatformEventSet(&poke);
            PlatformEvent *both[2] = {&read.event, &poke};
            if (PlatformWaitEvents(both, 2) == 0) {
                fresh.traffic.emplace_back(buffer.begin() + 1, buffer.end());
                PlatformEvent *pokeOnly[1] = {&poke};
                PlatformWaitEvents(pokeOnly, 1);
                pending = false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        HidClose(handle);
        PlatformEventClose(&read.event);
        PlatformEventClose(&poke);
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new FreshSimulator);

TEST(FreshSimulator, HoldsOneLoggerThatSendsBackgroundTraffic) {
    ASSERT_EQ(1u, fresh.paths.size());
    EXPECT_EQ("0c41", fresh.paths[0].substr(21, 4));
    EXPECT_EQ("12345678", fresh.serial);
    EXPECT_EQ(0xFF00, fresh.usagePage);
    EXPECT_EQ(1, fresh.usage);
    ASSERT_EQ(4u, fresh.traffic.size());
    bool ports[2] = {false, false};
    for (const std::vector<uint8_t> &packet : fresh.traffic) {
        EXPECT_EQ(0x3A, packet[0]);
        ASSERT_TRUE(packet[2] == 0x10 || packet[2] == 0x11);
        ports[packet[2] - 0x10] = true;
        EXPECT_EQ(0, (packet[4] | packet[5] << 8) % 24);
    }
    EXPECT_TRUE(ports[0] && ports[1]);
}

// The longest wait for what the library's threads do under the load below.
template <typename Condition>
bool WaitFor(Condition condition) {
    return support::WaitFor(condition, std::chrono::seconds(10));
}

// Commands answered by the timer thread, frames pushed in by one test thread and sent
// by another over the wired bus, all on one open logger; then it is pulled out while
// open and closed.
TEST(SimulatorUnderLoad, EverythingArrivesAndUnplugEndsCleanly) {
    KELPOSIM_Reset();
    support::PluggedLogger logger = support::PlugScanOpen(0x0C42, 0x00C0FFEE);
    int32_t id = logger.device;
    uint16_t slot = logger.slot;
    ASSERT_EQ(RC_OK, logger.scanned);
    ASSERT_EQ(RC_OK, logger.opened);
    ASSERT_EQ(0, KELPOSIM_SetAnswer(id, 3, 1));

    std::atomic<int> commandFaults{0};
    std::thread commands([&] {
        for (int i = 0; i < 100; i++) {
            uint16_t version = 0;
            if (KELPO_GetFwVer(slot, &version) != RC_OK || version != 0x0103) commandFaults++;
        }
    });
    const uint32_t kReceived = 2000;
    std::thread receiver([&] {
        std::vector<uint8_t> records(10 * 24, 0);
        for (uint32_t i = 0; i < kReceived / 10; i++) KELPOSIM_Receive(id, 1, records.data(), 10);
    });
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        while (sent < 1000) {
            int32_t rc = KELPO_SetCANTxMsg(slot, 2, 0, 0x123, 0, 8, data);
            if (rc == RC_OK) sent++;
            else std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    commands.join();
    receiver.join();
    sender.join();
    EXPECT_EQ(0, commandFaults.load());

    uint32_t expected = kReceived + sent;  // each sent frame comes back on port 1
    uint32_t count = 0;
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetCANRxMsgCount(slot, 1, &count) == RC_OK && count == expected; }));
    std::vector<uint8_t> taken(2000 * 16);
    uint32_t transmitted = 0;
    for (int32_t n; (n = KELPOSIM_TakeTransmitted(id, 2, taken.data(), 2000)) > 0;) transmitted += (uint32_t)n;
    EXPECT_EQ(sent.load(), transmitted);

    ASSERT_EQ(0, KELPOSIM_Unplug(id));
    uint8_t data[1] = {0};
    uint8_t state = KELPO_DEVICE_PRESENT;
    EXPECT_TRUE(WaitFor([&] { return KELPO_GetDeviceState(slot, &state) == RC_OK && state == KELPO_DEVICE_GONE; }));
    EXPECT_EQ(RC_LINK_BASE + LINK_DEVICE_GONE, KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 1, data));
    EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    uint16_t products[4];
    uint32_t serials[4];
    EXPECT_EQ(0, KELPO_ListDevice(products, serials));
}

}  // namespace
