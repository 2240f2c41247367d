// hid_sim_test.cpp - the simulated HID backend and the KELPOSIM_ control functions
// driven directly: enumeration, the open rules, reads, unplugging, refused controls and
// timed answers. The writes are in hid_sim_write_test.cpp.
#include "hid_sim_fixture.h"

namespace {

using namespace hidsim_test;

TEST_F(HidSimTest, PathsHaveTheWindowsShapeAndPlugOrder) {
    int32_t second = KELPOSIM_Plug(0x0C42, 1);
    int32_t third = KELPOSIM_Plug(0x0000, 2);
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(3u, paths.size());
    const char *products[3] = {"0c41", "0c42", "0000"};
    for (int i = 0; i < 3; i++) {
        const std::string &p = paths[i];
        EXPECT_EQ("\\\\?\\hid#vid_", p.substr(0, 12));
        EXPECT_EQ("6e3d", p.substr(12, 4));
        EXPECT_EQ("&pid_", p.substr(16, 5));
        EXPECT_EQ(products[i], p.substr(21, 4));
        EXPECT_EQ("#{4d1e55b2-f16f-11cf-88cb-001111000030}", p.substr(p.size() - 39));
    }
    // Unplugged, a device leaves the set; plugged again it comes back under a new path.
    ASSERT_EQ(0, KELPOSIM_Unplug(second));
    EXPECT_EQ(std::vector<std::string>({paths[0], paths[2]}), Enumerate());
    KELPOSIM_Plug(0x0C42, 1);
    std::vector<std::string> again = Enumerate();
    ASSERT_EQ(3u, again.size());
    EXPECT_EQ(paths[1].substr(0, 25), again[2].substr(0, 25));
    EXPECT_NE(paths[1], again[2]);

    HidEnumeration set;
    ASSERT_EQ(0, HidEnumBegin(&set));
    KELPOSIM_Unplug(third);  // the set was captured before
    uint32_t size = 0;
    EXPECT_EQ(1, HidEnumNext(&set, 2, &size));
    EXPECT_EQ(0, HidEnumNext(&set, 3, &size));
    std::vector<char> small(size - 1);
    EXPECT_EQ(-1, HidEnumGetPath(&set, 2, small.data(), size - 1));
    EXPECT_EQ(-1, HidEnumGetPath(&set, 3, small.data(), size - 1));
    HidEnumEnd(&set);
}

TEST_F(HidSimTest, ProbeReadsSerialStringAndUsage) {
    HidHandle probe = HidOpenShared(path.c_str());
    ASSERT_NE(0u, probe);
    EXPECT_EQ("0000ABCD", SerialOf(probe));
    uint16_t page = 0, usage = 0;
    ASSERT_EQ(0, HidGetCaps(probe, &page, &usage));
    EXPECT_EQ(0xFF00, page);
    EXPECT_EQ(1, usage);
    HidClose(probe);

    std::string raw = "\\\\?\\hid#vid_6e3d&pid_0c42#raw&1#{x}";
    ASSERT_GE(KELPOSIM_PlugRaw(raw.c_str(), "serial 1", 0xFF01, 7), 0);
    ASSERT_GE(KELPOSIM_PlugRaw("\\\\?\\other", nullptr, 0xFF00, 1), 0);
    probe = HidOpenShared(raw.c_str());
    EXPECT_EQ("serial 1", SerialOf(probe));
    ASSERT_EQ(0, HidGetCaps(probe, &page, &usage));
    EXPECT_EQ(0xFF01, page);
    EXPECT_EQ(7, usage);
    HidClose(probe);
    probe = HidOpenShared("\\\\?\\other");
    EXPECT_EQ("<unreadable>", SerialOf(probe));
    HidClose(probe);
}

TEST_F(HidSimTest, SerialStringFollowsASerialNumberSetOnTheLogger) {
    Open();
    ASSERT_EQ(0, Write({0x23, 0, 0x02, 0, 4, 0, 0x01, 0x00, 0xFE, 0xCA}));
    EXPECT_EQ(Bytes({0x21, 0, 0x02, 0, 0, 0}), Head(ReadNow()));
    HidClose(handle);
    handle = 0;
    HidHandle probe = HidOpenShared(path.c_str());
    EXPECT_EQ("CAFE0001", SerialOf(probe));
    HidClose(probe);
}

TEST_F(HidSimTest, OpenRulesFollowWindowsSharing) {
    HidHandle probeA = HidOpenShared(path.c_str());
    HidHandle probeB = HidOpenShared(path.c_str());
    ASSERT_NE(0u, probeA);
    ASSERT_NE(0u, probeB);
    EXPECT_NE(probeA, probeB);
    EXPECT_EQ(0u, HidOpenExclusive(path.c_str()));  // shared handles are open
    HidClose(probeA);
    EXPECT_EQ(0u, HidOpenExclusive(path.c_str()));
    HidClose(probeB);
    Open();
    EXPECT_EQ(0u, HidOpenShared(path.c_str()));
    EXPECT_EQ(0u, HidOpenExclusive(path.c_str()));
    // Not openable: new opens fail, the handle already open keeps working.
    ASSERT_EQ(0, KELPOSIM_SetOpenable(id, 0));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_EQ(kFirmwareAnswer, Head(ReadNow()));
    HidClose(handle);
    handle = 0;
    EXPECT_EQ(0u, HidOpenShared(path.c_str()));
    EXPECT_EQ(0u, HidOpenExclusive(path.c_str()));
    ASSERT_EQ(0, KELPOSIM_SetOpenable(id, 1));
    Open();
    EXPECT_EQ(0u, HidOpenShared("\\\\?\\hid#vid_6e3d&pid_0c41#nothing"));
    EXPECT_EQ(0u, HidOpenExclusive(nullptr));
    // Shared handles carry no transfers.
    HidClose(handle);
    handle = 0;
    HidHandle probe = HidOpenShared(path.c_str());
    buffer.assign(HID_REPORT_BYTES, 0);
    EXPECT_EQ(-1, HidStartRead(probe, buffer.data(), &read));
    report = Report(kGetFirmware);
    EXPECT_EQ(-1, HidStartWrite(probe, report.data(), &write));
    HidClose(probe);
}

TEST_F(HidSimTest, ReadsCompleteFromTheInputQueue) {
    ASSERT_EQ(0, KELPOSIM_Inject(id, kFirmwareAnswer.data(), 8));  // nobody has it open: lost
    Open();
    EXPECT_TRUE(ReadNow().empty());                             // nothing waits: the read stays pending
    EXPECT_EQ(-1, HidStartRead(handle, buffer.data(), &read));  // one read at a time
    const Bytes packet = {0x3A, 0, 0x10, 0, 1, 0, 0x77};
    ASSERT_EQ(0, KELPOSIM_Inject(id, packet.data(), (uint32_t)packet.size()));
    ASSERT_TRUE(Signalled(&read.event));
    EXPECT_EQ(0, buffer[0]);
    Bytes expected(HID_PACKET_BYTES, 0);
    std::copy(packet.begin(), packet.end(), expected.begin());
    EXPECT_EQ(expected, Bytes(buffer.begin() + 1, buffer.end()));

    // Reports queue until reads are started; each read then completes at once.
    Bytes full(HID_PACKET_BYTES, 0x5C);
    ASSERT_EQ(0, KELPOSIM_Inject(id, full.data(), HID_PACKET_BYTES));
    ASSERT_EQ(0, KELPOSIM_Inject(id, nullptr, 0));
    EXPECT_EQ(-1, KELPOSIM_Inject(id, full.data(), HID_PACKET_BYTES + 1));
    EXPECT_EQ(full, ReadNow());
    EXPECT_EQ(Bytes(HID_PACKET_BYTES, 0), ReadNow());
    EXPECT_TRUE(ReadNow().empty());
}

TEST_F(HidSimTest, UnplugAndResetEndTheOpenHandle) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "unplug");
        KELPOSIM_Reset();
        id = KELPOSIM_Plug(0x0C41, 0xABCD);
        path = Enumerate().at(0);
        Open();
        ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
        ASSERT_EQ(0, Write(kGetFirmware));
        ASSERT_EQ(kFirmwareAnswer, Head(ReadNow()));
        buffer.assign(HID_REPORT_BYTES, 0xAA);
        ASSERT_EQ(0, HidStartRead(handle, buffer.data(), &read));
        if (reset) {
            ASSERT_EQ(0, KELPOSIM_Reset());
        } else {
            ASSERT_EQ(0, KELPOSIM_Unplug(id));
        }
        EXPECT_TRUE(Signalled(&read.event));
        EXPECT_EQ(Bytes(HID_REPORT_BYTES, 0xAA), buffer);
        EXPECT_TRUE(WriteDone());
        EXPECT_EQ(-1, HidWriteResult(handle, &write));  // the held-back write failed
        EXPECT_EQ(-1, HidStartRead(handle, buffer.data(), &read));
        EXPECT_EQ(-1, Write(kGetFirmware));
        EXPECT_EQ(-1, KELPOSIM_Inject(id, kFirmwareAnswer.data(), 8));
        EXPECT_EQ(-1, KELPOSIM_Receive(id, 1, nullptr, 0));
        EXPECT_FALSE(Signalled(&read.event));
        EXPECT_FALSE(WriteDone());
        EXPECT_EQ(0u, HidOpenExclusive(path.c_str()));
        EXPECT_EQ(0u, HidOpenShared(path.c_str()));
        EXPECT_EQ("<unreadable>", SerialOf(handle));
        EXPECT_EQ(-1, KELPOSIM_Unplug(id));
        EXPECT_TRUE(Enumerate().empty());
        HidClose(handle);
        handle = 0;
    }
    // After a reset the old ids are unknown.
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(-1, KELPOSIM_TakeReceived(id, taken, nullptr));
}

TEST_F(HidSimTest, UnknownIdsPortsAndModesAreRefused) {
    const int32_t unknown = id + 1000;
    uint8_t bytes[HID_REPORT_BYTES] = {};
    EXPECT_EQ(-1, KELPOSIM_Unplug(unknown));
    EXPECT_EQ(-1, KELPOSIM_SetOpenable(unknown, 1));
    EXPECT_EQ(-1, KELPOSIM_SetAnswer(unknown, 0, 0));
    EXPECT_EQ(-1, KELPOSIM_Inject(unknown, bytes, 1));
    EXPECT_EQ(-1, KELPOSIM_TakeReceived(unknown, bytes, nullptr));
    EXPECT_EQ(-1, KELPOSIM_StallWrites(unknown, 1));
    EXPECT_EQ(-1, KELPOSIM_FailWrites(unknown, 1));
    EXPECT_EQ(-1, KELPOSIM_Receive(unknown, 1, bytes, 1));
    EXPECT_EQ(-1, KELPOSIM_TakeTransmitted(unknown, 1, bytes, 1));
    EXPECT_EQ(-1, KELPOSIM_SetWired(unknown, 1));
    EXPECT_EQ(-1, KELPOSIM_SetClockError(unknown, 0, 0));
    EXPECT_EQ(-1, KELPOSIM_SetBackgroundTraffic(unknown, 1));
    EXPECT_EQ(-1, KELPOSIM_SetClockError(id, 1000000000, 0));
    EXPECT_EQ(-1, KELPOSIM_SetClockError(id, -1000000000, 0));
    EXPECT_EQ(0, KELPOSIM_SetClockError(id, 999999999, 0));
    EXPECT_EQ(-1, KELPOSIM_SetAnswer(id, 4, 0));
    EXPECT_EQ(-1, KELPOSIM_Receive(id, 3, bytes, 1));
    EXPECT_EQ(-1, KELPOSIM_TakeTransmitted(id, 0, bytes, 1));
    EXPECT_EQ(-1, KELPOSIM_PlugRaw(nullptr, "1", 0xFF00, 1));
}

TEST_F(HidSimTest, RoomForManyLoggersAtOnce) {
    int plugged = 1;
    while (KELPOSIM_Plug(0x0C42, (uint32_t)plugged) >= 0) plugged++;
    EXPECT_GE(plugged, 32);
    EXPECT_EQ((size_t)plugged, Enumerate().size());
    KELPOSIM_Unplug(id);
    EXPECT_GE(KELPOSIM_Plug(0x0C41, 1), 0);  // an unplugged logger frees its room
}

TEST_F(HidSimTest, DelayedAnswerComesFromTheTimerThread) {
    Open();
    ASSERT_EQ(0, KELPOSIM_SetAnswer(id, 3, 30));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    buffer.assign(HID_REPORT_BYTES, 0);
    ASSERT_EQ(0, HidStartRead(handle, buffer.data(), &read));
    ASSERT_TRUE(SignalledWithin(&read.event, std::chrono::seconds(5)));
    uint64_t answered = MonotonicNow();
    EXPECT_EQ(kFirmwareAnswer, Head(Bytes(buffer.begin() + 1, buffer.end())));
    uint8_t taken[HID_REPORT_BYTES];
    uint64_t arrived = 0;
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, &arrived));
    EXPECT_GE(answered - arrived, 30000000u);  // never before it is due

    // An answer due after the handle closed goes nowhere.
    ASSERT_EQ(0, KELPOSIM_SetAnswer(id, 3, 20));
    ASSERT_EQ(0, Write(kGetFirmware));
    HidClose(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Open();
    EXPECT_TRUE(ReadNow().empty());
}

TEST_F(HidSimTest, HundredThousandReceivedFramesAllArriveInOrder) {
    Open();
    const uint32_t count = 100000;
    std::vector<uint8_t> records(count * 24);
    for (uint32_t i = 0; i < count; i++) std::memcpy(&records[i * 24], &i, 4);
    ASSERT_EQ(0, KELPOSIM_Receive(id, 2, records.data(), count));
    uint32_t next = 0, packets = 0;
    for (Bytes packet; !(packet = ReadNow()).empty(); packets++) {
        ASSERT_EQ(0x3A, packet[0]);
        ASSERT_EQ(0x11, packet[2]);
        uint32_t length = packet[4] | packet[5] << 8;
        for (uint32_t at = 6; at < 6 + length; at += 24, next++) {
            uint32_t number;
            std::memcpy(&number, &packet[at], 4);
            ASSERT_EQ(next, number);
        }
    }
    EXPECT_EQ(count, next);
    EXPECT_EQ((count + 41) / 42, packets);
}

TEST_F(HidSimTest, FramesSentOnOnePortComeBackOnTheOther) {
    Open();
    Bytes packet = {0x3A, 0, 0x01, 0, 32, 0};
    for (uint8_t i = 0; i < 2; i++) {
        Bytes record = {0x21, 0x03, 0, 0, 8, 0, 0, 0, i, 1, 2, 3, 4, 5, 6, 7};
        packet.insert(packet.end(), record.begin(), record.end());
    }
    ASSERT_EQ(0, Write(packet));
    Bytes echoed = ReadNow();
    ASSERT_FALSE(echoed.empty());
    EXPECT_EQ(Bytes({0x3A, 0, 0x10, 0, 48, 0}), Bytes(echoed.begin(), echoed.begin() + 6));
    EXPECT_EQ(Bytes(packet.begin() + 22, packet.end()), Bytes(echoed.begin() + 30, echoed.begin() + 46));
    uint8_t sent[3 * 16];
    ASSERT_EQ(2, KELPOSIM_TakeTransmitted(id, 2, sent, 3));
    EXPECT_EQ(Bytes(packet.begin() + 6, packet.end()), Bytes(sent, sent + 32));
    EXPECT_EQ(0, KELPOSIM_TakeTransmitted(id, 1, sent, 3));

    ASSERT_EQ(0, KELPOSIM_SetWired(id, 0));
    ASSERT_EQ(0, Write(packet));
    EXPECT_TRUE(ReadNow().empty());
    EXPECT_EQ(2, KELPOSIM_TakeTransmitted(id, 2, sent, 3));
}

}  // namespace
