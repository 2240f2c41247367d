// wine_hid_test.cpp - the Windows DLL (QUORIX_KELPO.dll) under Wine against virtual
// loggers on a real kernel HID stack, inside the QEMU guest: Wine's HID bus driver
// sees the uhid loggers through hidraw, so the DLL meets them through SetupAPI, the
// HID class library and overlapped file I/O, as on Windows. Each test makes its
// loggers through kelpo_logger_socket (one device program per connection, its loggers
// gone when the connection closes). Wine learns of plugs and unplugs from udevd a
// moment later, so a test waits for the scan to show what it made. Tests of up to four
// loggers run over uhid and over USB gadgets (usbhid, as real loggers); the eight
// loggers' test opens four of each (the kernel allows at most four gadgets).
//
// Wine's HID bus driver reads a vanished hidraw node in a tight loop until its device
// is removed, and under emulation that starves Wine's device manager: loggers made or
// unplugged many at once are then added late, or not at all. So devices come and go
// one at a time here, each waited for in SetupAPI's list of HID interfaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/command_round_trip.h"
#include "tests/support/frame_flood.h"
#include "tests/support/transport_faults.h"
#include "windows_process.h"
#include "wine_devices.h"

namespace {

using namespace winehid;

class OverEachTransport : public ::testing::TestWithParam<Transport> {};

TEST(WineHid, ScanListsOnlyLoggersInOrder) {
    Devices devices;
    EXPECT_EQ(Scan(), Listed());
    devices.Create(0x0C41, "00000005");
    devices.Create(0x0C42, "00000001");
    devices.Create(0x0C41, "3");
    devices.Create(0x0C41, "1234", 0x1234);          // another vendor
    devices.Create(0x0C41, "9999", 0x6E3D, 0xFF01);  // the logger's IDs, another usage page
    devices.Create(0x0C43, "7777");                  // another product
    devices.Create(0x0C42, "123456789");             // more digits than 32 bits hold
    devices.Create(0x0C42, "00abcdef");
    const Listed expected = {{0x0C41, 3}, {0x0C41, 5}, {0x0C42, 1}, {0x0C42, 0xABCDEF}, {0x0C42, 0xFFFFFFFF}};
    EXPECT_EQ(ScanUntil(expected), expected);
    EXPECT_EQ(Scan(), expected);
}

TEST_P(OverEachTransport, EveryCommandAnswered) {
    Devices devices(GetParam());
    int id = devices.Create(0x0C42, "0000BEEF");
    ASSERT_EQ(ScanUntil({{0x0C42, 0xBEEF}}), Listed({{0x0C42, 0xBEEF}}));
    guest::ExpectEveryCommandAnswered(devices, id, Open(0x0C42, 0xBEEF));
}

// Numbered frames flooding both ways; a loss is told as the transport's (and the run
// retried once) or the library's.
TEST_P(OverEachTransport, TenThousandFramesEachWayOnBothPorts) {
    guest::RunTellingLosses([&](guest::Attempt &attempt) {
        Devices devices(GetParam());
        int id = devices.Create(0x0C41, "77");
        ASSERT_EQ(ScanUntil({{0x0C41, 0x77}}), Listed({{0x0C41, 0x77}}));
        uint16_t slot = Open(0x0C41, 0x77);
        guest::DropWatch watch(devices, {id}, TransportName(GetParam()));
        watch.WatchReader("Wine's HID stack", [slot] {
            uint32_t reports = 0, failed = 0;
            EXPECT_EQ(KELPO_GetReadCounts(slot, &reports, &failed), RC_OK);
            EXPECT_EQ(failed, 0u) << "reads that failed or came short";
            return (long long)reports;
        });
        guest::FloodBothWays(devices, id, slot, attempt);
        attempt.dropped = watch.Dropped();
        attempt.counts = watch.Summary();
        RecordProperty("transport_counts", attempt.counts);
        printf("    transport counts: %s\n", attempt.counts.c_str());
        EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    });
}

TEST(WineHid, UhidOverflowIsToldAsTheTransports) {
    Devices devices(Transport::Uhid);
    int id = devices.Create(0x0C41, "0F10");
    devices.Tell("wired", id, "0");
    ASSERT_EQ(ScanUntil({{0x0C41, 0xF10}}), Listed({{0x0C41, 0xF10}}));
    uint16_t slot = Open(0x0C41, 0xF10);
    guest::ExpectOverflowToldAsTransportFault(devices, id, slot);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(OverEachTransport, LoggerUnpluggedWhileOpen) {
    Devices devices(GetParam());
    int id = devices.Create(0x0C41, "0000D00D");
    ASSERT_EQ(ScanUntil({{0x0C41, 0xD00D}}), Listed({{0x0C41, 0xD00D}}));
    uint16_t slot = Open(0x0C41, 0xD00D);
    uint16_t firmware = 0;
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);

    devices.Destroy(id);  // also while the logger is open here, Wine drops its interface
    // A reader that restarted a read failing at once, or waited on a handle that stays
    // signalled, would spin; one core is 1 s of CPU time in 1 s.
    double before = ProcessCpuSeconds();
    Sleep(1000);
    double used = ProcessCpuSeconds() - before;
    EXPECT_LT(used, 0.3) << "the process used " << used << " s of CPU time in 1 s";

    // The slot says the logger has gone, and refuses frames and waits for it.
    EXPECT_TRUE(WaitFor([&] {
        uint8_t state = 0xFF;
        return KELPO_GetDeviceState(slot, &state) == RC_OK && state == KELPO_DEVICE_GONE;
    })) << "the slot does not say the logger has gone";
    uint8_t data[8] = {};
    EXPECT_EQ(KELPO_SetCANTxMsg(slot, 1, 0, 1, 0, 0, data), RC_LINK_BASE + LINK_DEVICE_GONE);
    EXPECT_EQ(KELPO_WaitCANRxMsg(slot, 0, KELPO_WAIT_FOREVER), RC_LINK_BASE + LINK_DEVICE_GONE);
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_TIMEOUT);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    EXPECT_EQ(Scan(), Listed());

    // Plugged in again while the session runs, it appears at a later scan and works.
    devices.Create(0x0C41, "0000D00D");
    ASSERT_EQ(ScanUntil({{0x0C41, 0xD00D}}), Listed({{0x0C41, 0xD00D}}));
    slot = Open(0x0C41, 0xD00D);
    EXPECT_EQ(KELPO_GetFwVer(slot, &firmware), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(OverEachTransport, SecondProcessCannotOpenAnOpenLogger) {
    Devices devices(GetParam());
    devices.Create(0x0C42, "5A5A");
    ASSERT_EQ(ScanUntil({{0x0C42, 0x5A5A}}), Listed({{0x0C42, 0x5A5A}}));
    const std::string probe = "\"" + ProgramFolder() + "\\kelpo_wine_open_probe.exe\"";
    WindowsLineProcess other(probe);
    EXPECT_EQ(other.Ask("scan"), "0 1 c42:5a5a");  // listed there while nobody holds it

    uint16_t slot = Open(0x0C42, 0x5A5A);
    EXPECT_EQ(other.Ask("open c42 5a5a"), "10001 ffff");  // held exclusively here
    EXPECT_EQ(other.Ask("scan"), "0 1 c42:5a5a");         // a rescan keeps what it listed
    {
        WindowsLineProcess fresh(probe);
        EXPECT_EQ(fresh.Ask("scan"), "0 0");  // its probe open fails: not listed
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

// Four gadget loggers (every other one) and five uhid loggers, eight of them opened.
TEST(WineHid, EightLoggersAtOnce) {
    Devices gadgets(Transport::Gadget), uhids(Transport::Uhid);
    std::vector<std::pair<Devices *, int>> made;
    Listed expected;
    for (int i = 0; i < 9; ++i) {
        uint16_t product = i < 5 ? 0x0C41 : 0x0C42;
        Devices *devices = i % 2 == 0 && i < 8 ? &gadgets : &uhids;
        made.push_back({devices, devices->Create(product, std::to_string(10 + i))});
        expected.push_back({product, (uint32_t)(0x10 + i)});
    }
    Listed listed = ScanUntil(expected);
    ASSERT_EQ(listed, expected);

    std::vector<uint16_t> slots;
    for (int i = 0; i < 8; ++i) {
        slots.push_back(Open(listed[i].first, listed[i].second));
        EXPECT_EQ(slots.back(), i);
    }
    uint16_t ninth = 0xFFFF;
    EXPECT_EQ(KELPO_OpenDevice(&ninth, listed[8].first, listed[8].second), RC_LINK_BASE + LINK_TOO_MANY);

    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(KELPO_SetCANOPMode(slots[i], 1, (uint16_t)(0x100 + i), 0), RC_OK);
        uint8_t data[8] = {(uint8_t)i};
        EXPECT_EQ(KELPO_SetCANTxMsg(slots[i], 2, 0, (uint32_t)(0x700 + i), 0, 1, data), RC_OK);
    }
    for (int i = 0; i < 8; ++i) {
        uint16_t mode1 = 0, mode2 = 0;
        EXPECT_EQ(KELPO_GetCANOPMode(slots[i], 1, &mode1, &mode2), RC_OK);
        EXPECT_EQ(mode1, 0x100 + i);
        std::vector<uint8_t> sent = made[i].first->TakeCount(made[i].second, 2, 1);
        ASSERT_EQ(sent.size(), 16u) << "logger " << i;
        EXPECT_EQ(Le32(sent.data()), (uint32_t)(0x700 + i));
    }
    for (uint16_t slot : slots) EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

TEST_P(OverEachTransport, KelpoToolListInfoDump) {
    Devices devices(GetParam());
    int first = devices.Create(0x0C41, "00000A01");
    devices.Create(0x0C42, "00000B02");
    ASSERT_EQ(ScanUntil({{0x0C41, 0xA01}, {0x0C42, 0xB02}}), Listed({{0x0C41, 0xA01}, {0x0C42, 0xB02}}));
    const std::string kelpo = "\"" + ProgramFolder() + "\\kelpo.exe\"";

    ProgramRun list = RunProgram(kelpo + " list");
    EXPECT_EQ(list.exitCode, 0u) << list.output;
    EXPECT_NE(list.output.find("0   0x0C41   00000A01  free\n1   0x0C42   00000B02  free\n"), std::string::npos)
        << list.output;

    // A setting changed here shows in what info reads from the logger.
    uint16_t slot = Open(0x0C42, 0xB02);
    EXPECT_EQ(KELPO_SetCANOPMode(slot, 2, 0x1234, 0x5678), RC_OK);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
    ProgramRun info = RunProgram(kelpo + " info -d 00000B02");
    EXPECT_EQ(info.exitCode, 0u) << info.output;
    for (const char *line :
         {"logger 00000B02, product 0x0C42", "firmware version         0x0103\n", "battery                  3.00 V\n",
          "operating mode           0x0001 0x0000                0x1234 0x5678\n"})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << " not in:\n" << info.output;

    // dump -n 3 ends after three frames: the logger sends one every 100 ms until then,
    // so dump prints three in a row, whichever it met first.
    HANDLE output = nullptr;
    HANDLE process = StartProcess(kelpo + " dump -d 0 -p 1 -n 3 --duration 60", nullptr, &output);
    uint32_t fed = 0;
    for (; fed < 200 && WaitForSingleObject(process, 100) == WAIT_TIMEOUT; ++fed)
        devices.Expect("receive " + std::to_string(first) + " 1 " + Hex(RxRecord(fed)));
    ProgramRun dump = FinishProgram(process, output, 10000);
    EXPECT_EQ(dump.exitCode, 0u) << dump.output;
    std::vector<uint32_t> shown;
    std::istringstream lines(dump.output);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("port 1  ");
        if (at == std::string::npos) continue;
        unsigned identifier = 0, n = 0, bytes[4] = {};
        ASSERT_EQ(sscanf(line.c_str() + at + 8, "%x [4] %x %x %x %x", &identifier, &bytes[0], &bytes[1], &bytes[2],
                         &bytes[3]),
                  5)
            << line;
        for (int b = 0; b < 4; ++b) n |= bytes[b] << (8 * b);
        EXPECT_EQ(identifier, 0x100 + n) << line;
        shown.push_back(n);
    }
    ASSERT_EQ(shown.size(), 3u) << dump.output;
    EXPECT_EQ(shown[1], shown[0] + 1);
    EXPECT_EQ(shown[2], shown[0] + 2);
    EXPECT_NE(dump.output.find("dump: port 1: 3 frames"), std::string::npos) << dump.output;
}

std::string TransportTestName(const ::testing::TestParamInfo<Transport> &param) {
    return TransportName(param.param);
}

INSTANTIATE_TEST_SUITE_P(WineHid, OverEachTransport, ::testing::Values(Transport::Uhid, Transport::Gadget),
                         TransportTestName);

}  // namespace
