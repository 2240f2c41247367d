// kernel_hid_test.cpp - the Linux library (libQUORIX_KELPO.so) against virtual loggers
// on the kernel's real HID stack, inside the QEMU guest: each test starts its own
// device programs, makes loggers with them and drives them through the exports, as an
// application drives real loggers through hidraw. Tests of one logger run over uhid
// and over USB gadgets (usbhid); those of many mix both kinds in one scan (the kernel
// allows at most 4 gadgets at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_hid_fixture.h"
#include "quorix_kelpo.h"
#include "tests/support/command_round_trip.h"
#include "tests/support/frame_flood.h"
#include "tests/support/transport_faults.h"

namespace {

using namespace kernelhid;
using guest::Le32;
using guest::PutLe32;

// Loggers of both kinds in one set: a layout names the transport of each logger made,
// in the order they are made ('u' uhid, 'g' gadget).
class Fleet {
public:
    struct Logger {
        Devices *devices;
        int id;
        std::string node;
    };
    explicit Fleet(const std::string &layout) : layout_(layout) {}

    // Makes logger number index (of the layout) with the transport the layout gives it.
    Logger Create(size_t index, uint16_t product, const std::string &serialText, uint16_t vendor = 0x6E3D,
                  uint16_t page = 0xFF00) {
        Transport transport = layout_.at(index) == 'g' ? Transport::Gadget : Transport::Uhid;
        std::unique_ptr<Devices> &devices = programs_[transport];
        if (!devices) devices = std::make_unique<Devices>(transport);
        Logger logger{devices.get(), -1, ""};
        logger.id = devices->Create(product, serialText, vendor, page, &logger.node);
        return logger;
    }

private:
    std::string layout_;
    std::map<Transport, std::unique_ptr<Devices>> programs_;
};

class InLayout : public ::testing::TestWithParam<const char *> {};

std::string LayoutTestName(const ::testing::TestParamInfo<const char *> &info) {
    std::string layout = info.param;
    return layout.find('g') == std::string::npos ? "uhid" : "uhid_and_gadget";
}

unsigned NodeNumber(const std::string &node) {
    return (unsigned)std::stoul(node.substr(6));
}

// The logger a slot reaches: the one that takes the frame sent on it.
bool Reaches(uint16_t slot, const Fleet::Logger &logger, uint32_t identifier) {
    uint8_t data[8] = {};
    EXPECT_EQ(KELPO_SetCANTxMsg(slot, 2, 0, identifier, 0, 0, data), RC_OK);
    std::vector<uint8_t> sent = logger.devices->TakeCount(logger.id, 2, 1);
    return sent.size() == 16 && Le32(sent.data()) == identifier;
}

TEST_P(InLayout, ScanListsOnlyLoggersInOrder) {
    Fleet fleet(GetParam());
    EXPECT_EQ(Scan(), Listed());
    fleet.Create(0, 0x0C41, "00000005");
    fleet.Create(1, 0x0C42, "00000001");
    Fleet::Logger three = fleet.Create(2, 0x0C41, "3");
    fleet.Create(3, 0x0C41, "1234", 0x1234);          // another vendor
    fleet.Create(4, 0x0C41, "9999", 0x6E3D, 0xFF01);  // the logger's IDs, another usage page
    fleet.Create(5, 0x0C43, "7777");                  // another product
    fleet.Create(6, 0x0C42, "123456789");             // more digits than 32 bits hold
    fleet.Create(7, 0x0C42, "00abcdef");
    Fleet::Logger twin = fleet.Create(8, 0x0C41, "0003");  // the same IDs as logger 2
    const Listed expected = {{0x0C41, 3}, {0x0C41, 3},        {0x0C41, 5},
                             {0x0C42, 1}, {0x0C42, 0xABCDEF}, {0x0C42, 0xFFFFFFFF}};
    EXPECT_EQ(Scan(), expected);
    EXPECT_EQ(Scan(), expected);

    // Of two loggers with the same IDs the one found later (the higher node number)
    // stands first, and opening by the IDs reaches only that one.
    const Fleet::Logger &first = NodeNumber(twin.node) > NodeNumber(three.node) ? twin : three;
    const Fleet::Logger &second = &first == &twin ? three : twin;
    uint16_t slot = Open(0x0C41, 3);
    EXPECT_TRUE(Reaches(slot, first, 0x333)) << "expected " << first.node;
    EXPECT_TRUE(second.devices->Take(second.id, 2).empty());
    uint16_t other = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&other, 0x0C41, 3), RC_LINK_BASE + LINK_IN_USE);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(OverEachTransport, EveryCommandRoundTrip) {
    Devices devices(GetParam());
    int id = devices.Create(0x0C42, "0000BEEF");
    Scan();
    guest::ExpectEveryCommandAnswered(devices, id, Open(0x0C42, 0xBEEF));
}

std::vector<uint8_t> RxRecords(int count, uint32_t seed) {
    std::vector<uint8_t> records;
    for (int i = 0; i < count; ++i) {
        uint32_t n = seed + (uint32_t)i;
        PutLe32(records, (i % 3 == 0 ? 0x80000000u | (0x1ABC0000u + n) : n & 0x7FF) | (i % 7 == 0 ? 0x40000000u : 0));
        PutLe32(records, (uint32_t)(i % 9) | (n & 0xFF) << 24);  // length code, aux byte
        for (int b = 0; b < 8; ++b) records.push_back((uint8_t)(n * 13 + (uint32_t)b));
        PutLe32(records, 2030u << 20 | 6u << 16 | 15u << 11 | 12u << 6 | 30u);
        PutLe32(records, 45u << 24 | n);
    }
    return records;
}

void ExpectReceived(uint16_t slot, uint8_t port, const std::vector<uint8_t> &records) {
    ASSERT_TRUE(WaitFor([&] {
        uint32_t count = 0;
        return KELPO_GetCANRxMsgCount(slot, port, &count) == RC_OK && count == records.size() / 24;
    })) << "port "
        << (int)port;
    for (size_t r = 0; r < records.size() / 24; ++r) {
        const uint8_t *record = &records[r * 24];
        uint8_t aux, extended, remote, length, data[8] = {};
        uint32_t identifier, stampMinute, stampSecond;
        ASSERT_EQ(KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &stampMinute,
                                    &stampSecond),
                  RC_OK);
        uint32_t idWord = Le32(record);
        EXPECT_EQ(identifier, idWord & 0x1FFFFFFF) << "record " << r;
        EXPECT_EQ(extended, idWord >> 31);
        EXPECT_EQ(remote, (idWord >> 30) & 1);
        EXPECT_EQ(length, record[4] & 0xF);
        EXPECT_EQ(aux, record[7]);
        EXPECT_EQ(0, memcmp(data, record + 8, std::min<int>(length, 8)));
        EXPECT_EQ(stampMinute, Le32(record + 16));
        EXPECT_EQ(stampSecond, Le32(record + 20));
    }
    uint8_t aux, extended, remote, length, data[8];
    uint32_t identifier, stampMinute, stampSecond;
    EXPECT_EQ(
        KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &stampMinute, &stampSecond),
        RC_RX_EMPTY);
}

TEST_P(OverEachTransport, FramesOnBothPorts) {
    Devices devices(GetParam());
    int id = devices.Create(0x0C41, "77");
    devices.Expect("wired " + std::to_string(id) + " 0");
    Scan();
    uint16_t slot = Open(0x0C41, 0x77);

    // Received: 100 records on port 1 come in three data packets, 5 on port 2 in one.
    std::vector<uint8_t> port1 = RxRecords(100, 1000), port2 = RxRecords(5, 7000);
    devices.Expect("receive " + std::to_string(id) + " 1 " + Hex(port1));
    devices.Expect("receive " + std::to_string(id) + " 2 " + Hex(port2));
    ExpectReceived(slot, 1, port1);
    ExpectReceived(slot, 2, port2);

    // Transmitted: 70 frames on port 1 (two data packets) and 3 on port 2, in order.
    for (int i = 0; i < 70; ++i) {
        uint8_t data[8] = {(uint8_t)i, 1, 2, 3, 4, 5, 6, 7};
        ASSERT_EQ(KELPO_SetCANTxMsg(slot, 1, i % 2, 0x100 + i, i == 5, (uint8_t)(i % 9), data), RC_OK);
    }
    for (int i = 0; i < 3; ++i) {
        uint8_t data[8] = {0xEE, (uint8_t)i};
        ASSERT_EQ(KELPO_SetCANTxMsg(slot, 2, 1, 0x1FFFFF00 + i, 0, 2, data), RC_OK);
    }
    std::vector<uint8_t> sent1 = devices.TakeCount(id, 1, 70), sent2 = devices.TakeCount(id, 2, 3);
    ASSERT_EQ(sent1.size(), 70u * 16);
    ASSERT_EQ(sent2.size(), 3u * 16);
    for (int i = 0; i < 70; ++i) {
        const uint8_t *r = &sent1[i * 16];
        uint32_t idWord = (i % 2 ? 0x80000000u : 0) | (uint32_t)(0x100 + i) | (i == 5 ? 0x40000000u : 0);
        EXPECT_EQ(Le32(r), idWord) << "frame " << i;
        uint32_t length = (uint32_t)std::min(i % 9, 8);
        EXPECT_EQ(Le32(r + 4), length);
        EXPECT_EQ(r[8], length ? (uint8_t)i : 0);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Le32(&sent2[i * 16]), 0x80000000u | (0x1FFFFF00u + i));

    // Wired, the other port hears what one port sends.
    devices.Expect("wired " + std::to_string(id) + " 1");
    uint8_t data[8] = {9, 8, 7};
    ASSERT_EQ(KELPO_SetCANTxMsg(slot, 2, 0, 0x321, 0, 3, data), RC_OK);
    ASSERT_TRUE(WaitFor([&] {
        uint32_t count = 0;
        return KELPO_GetCANRxMsgCount(slot, 1, &count) == RC_OK && count == 1;
    }));
    uint8_t aux, extended, remote, length, got[8] = {};
    uint32_t identifier, stampMinute, stampSecond;
    ASSERT_EQ(
        KELPO_GetCANRxMsg(slot, 1, &aux, &extended, &identifier, &remote, &length, got, &stampMinute, &stampSecond),
        RC_OK);
    EXPECT_EQ(identifier, 0x321u);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(0, memcmp(got, data, 3));
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

// Numbered frames flooding both ways; a loss is told as the transport's (and the run
// retried once) or the library's.
TEST_P(OverEachTransport, TenThousandFramesEachWayOnBothPorts) {
    guest::RunTellingLosses([&](guest::Attempt &attempt) {
        Devices devices(GetParam());
        int id = devices.Create(0x0C41, "77");
        Scan();
        uint16_t slot = Open(0x0C41, 0x77);
        guest::DropWatch watch(devices, {id}, TransportName(GetParam()));
        guest::FloodBothWays(devices, id, slot, attempt);
        attempt.dropped = watch.Dropped();
        attempt.counts = watch.Summary();
        RecordProperty("transport_counts", attempt.counts);
        printf("    transport counts: %s\n", attempt.counts.c_str());
        EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    });
}

TEST_P(OverEachTransport, LoggerUnpluggedWhileOpen) {
    Devices devices(GetParam());
    int id = devices.Create(0x0C41, "0000D00D");
    Scan();
    std::set<std::string> before = Threads();
    uint16_t slot = Open(0x0C41, 0xD00D);
    std::set<std::string> slotThreads;
    for (const std::string &tid : Threads())
        if (!before.count(tid)) slotThreads.insert(tid);
    EXPECT_GE(slotThreads.size(), 2u);  // reader and writer, and the backend's write helper

    devices.Expect("destroy " + std::to_string(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader sees the hang-up
    // A reader polling a vanished device would spin on its hang-up. Over a second the
    // slot threads together stay far below one busy core.
    long ticksBefore = CpuTicks(slotThreads);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = CpuTicks(slotThreads) - ticksBefore;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) * 3 / 10) << "slot threads used " << used << " ticks in 1 s";

    // The slot says the logger has gone, and refuses frames for it.
    uint8_t state = 0xFF;
    EXPECT_EQ(KELPO_GetDeviceState(slot, &state), RC_OK);
    EXPECT_EQ(state, KELPO_DEVICE_GONE);
    uint8_t data[8] = {};
    EXPECT_EQ(KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 0, data), RC_LINK_BASE + LINK_DEVICE_GONE);
    EXPECT_EQ(KELPO_WaitCANRxMsg(slot, 0, KELPO_WAIT_FOREVER), RC_LINK_BASE + LINK_DEVICE_GONE);
    uint16_t firmware;
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_TIMEOUT);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    EXPECT_EQ(Scan(), Listed());

    // Plugged in again it comes back under a new node and path, listed and openable anew.
    devices.Create(0x0C41, "0000D00D");
    EXPECT_EQ(Scan(), Listed({{0x0C41, 0xD00D}}));
    slot = Open(0x0C41, 0xD00D);
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(OverEachTransport, SecondProcessCannotTakeAnOpenLogger) {
    Devices devices(GetParam());
    devices.Create(0x0C42, "5A5A");
    LineProcess other(ProgramFolder() + "/kelpo_open_probe");
    EXPECT_EQ(other.Ask("scan"), "0 1 c42:5a5a");  // listed there while nobody holds it

    Scan();
    uint16_t slot = Open(0x0C42, 0x5A5A);
    EXPECT_EQ(other.Ask("open c42 5a5a"), "10001 ffff");  // held exclusively here
    EXPECT_EQ(other.Ask("scan"), "0 1 c42:5a5a");         // a rescan keeps what it listed
    {
        LineProcess fresh(ProgramFolder() + "/kelpo_open_probe");
        EXPECT_EQ(fresh.Ask("scan"), "0 0");  // the probe open fails: not listed
    }
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);

    EXPECT_EQ(other.Ask("open c42 5a5a"), "0 0");
    uint16_t unused = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&unused, 0x0C42, 0x5A5A), RC_LINK_BASE + LINK_BAD_SLOT);
    EXPECT_EQ(unused, 0xFFFF);
    EXPECT_EQ(other.Ask("close 0"), "0");
    slot = Open(0x0C42, 0x5A5A);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(InLayout, EightLoggersAtOnce) {
    Fleet fleet(GetParam());
    std::vector<Fleet::Logger> loggers;
    for (size_t i = 0; i < 9; ++i) loggers.push_back(fleet.Create(i, i < 5 ? 0x0C41 : 0x0C42, std::to_string(10 + i)));
    Listed listed = Scan();
    ASSERT_EQ(listed.size(), 9u);

    std::vector<uint16_t> slots;
    for (int i = 0; i < 8; ++i) {
        slots.push_back(Open(listed[i].first, listed[i].second));
        EXPECT_EQ(slots.back(), i);
    }
    uint16_t ninth = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&ninth, listed[8].first, listed[8].second), RC_LINK_BASE + LINK_TOO_MANY);

    // Every logger answers and sends on its own link. The list order matches creation
    // order here (product 0x0C41 first, serials ascending), whatever the transport.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(KELPO_SetCANOPMode(slots[i], 1, (uint16_t)(0x100 + i), 0), RC_OK);
        uint8_t data[8] = {(uint8_t)i};
        EXPECT_EQ(KELPO_SetCANTxMsg(slots[i], 2, 0, (uint32_t)(0x700 + i), 0, 1, data), RC_OK);
    }
    for (int i = 0; i < 8; ++i) {
        uint16_t mode1 = 0, mode2 = 0;
        EXPECT_EQ(KELPO_GetCANOPMode(slots[i], 1, &mode1, &mode2), RC_OK);
        EXPECT_EQ(mode1, 0x100 + i);
        std::vector<uint8_t> sent = loggers[i].devices->TakeCount(loggers[i].id, 2, 1);
        ASSERT_EQ(sent.size(), 16u) << "logger " << i;
        EXPECT_EQ(Le32(sent.data()), (uint32_t)(0x700 + i));
    }
    for (uint16_t slot : slots) EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

INSTANTIATE_TEST_SUITE_P(KernelHid, OverEachTransport, ::testing::Values(Transport::Uhid, Transport::Gadget),
                         TransportTestName);
// Nine loggers: all over uhid, and four gadgets among them, interleaved in the list.
INSTANTIATE_TEST_SUITE_P(KernelHid, InLayout, ::testing::Values("uuuuuuuuu", "gugguuugu"), LayoutTestName);

}  // namespace
