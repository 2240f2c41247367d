// transport_fault_test.cpp - losses made on purpose below the library are told as the
// transport's: uhid's output queue overflowing while the logger program does not read,
// and hidraw's input queue overflowing for a reader that does not read. They check
// what the other guest tests rely on to tell a transport's loss from the library's
// (tests/support/transport_faults.h).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kernel_hid_fixture.h"
#include "quorix_kelpo.h"
#include "tests/support/frame_flood.h"
#include "tests/support/numbered_frames.h"
#include "tests/support/transport_faults.h"

namespace {

using namespace kernelhid;

TEST(KernelHidLoss, UhidOverflowIsToldAsTheTransports) {
    Devices devices(Transport::Uhid);
    int id = devices.Create(0x0C41, "0F10");
    devices.Tell("wired", id, "0");
    Scan();
    uint16_t slot = Open(0x0C41, 0xF10);
    guest::ExpectOverflowToldAsTransportFault(devices, id, slot);
    EXPECT_EQ(KELPO_CloseDevice(slot), RC_OK);
}

// A reader of the logger's hidraw node that reads nothing while 100 input reports
// come: hidraw keeps 63 of them for it and drops the rest without a word.
TEST(KernelHidLoss, HidrawOverflowIsToldAsTheTransports) {
    Devices devices(Transport::Uhid);
    std::string node;
    int id = devices.Create(0x0C41, "0F11", 0x6E3D, 0xFF00, &node);
    int reader = open(("/dev/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << node;
    guest::DropWatch watch(devices, {id}, "uhid");
    long long handedBefore = guest::Counts(devices, id).handed;
    for (uint32_t n = 0; n < 100; ++n) {
        std::vector<uint8_t> record(24);
        numbered::RxRecord(n, record.data());
        devices.Tell("receive", id, "1 " + Hex(record));  // one report each
    }
    ASSERT_TRUE(WaitFor([&] { return guest::Counts(devices, id).handed - handedBefore == 100; }));
    int read = 0;
    uint8_t report[1024];
    while (::read(reader, report, sizeof report) == (ssize_t)sizeof report) ++read;
    close(reader);
    EXPECT_EQ(read, 63);
    std::string dropped = watch.Dropped();
    EXPECT_EQ(dropped, "hidraw dropped " + std::to_string(100 - read) + " input reports") << watch.Summary();
    guest::Attempt found{"the reader missed " + std::to_string(100 - read) + " frames", dropped, ""};
    EXPECT_EQ(guest::Judge(found), guest::Verdict::TransportFault);
}

}  // namespace
