// hid_sim_test.cpp - the simulated HID backend and the KELPOSIM_ control functions
// driven directly: enumeration, the open rules, reads and writes with their events,
// unplugging, stalled and failing writes, the received-report log and timed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_platform.h"
#include "quorix_kelpo_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The clock of the simulator's arrival times (CLOCK_MONOTONIC on Linux).
uint64_t MonotonicNow() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> Enumerate() {
    std::vector<std::string> paths;
    HidEnumeration set;
    EXPECT_EQ(0, HidEnumBegin(&set));
    uint32_t size = 0;
    for (uint32_t i = 0; HidEnumNext(&set, i, &size) == 1; i++) {
        std::vector<char> path(size);
        EXPECT_EQ(0, HidEnumGetPath(&set, i, path.data(), size));
        paths.emplace_back(path.data());
        EXPECT_EQ(size, paths.back().size() + 1);
    }
    HidEnumEnd(&set);
    return paths;
}

std::string SerialOf(HidHandle handle) {
    uint16_t wide[256];
    if (HidGetSerialString(handle, wide) != 0) return "<unreadable>";
    std::string text;
    for (int i = 0; wide[i] != 0; i++) text += (char)wide[i];
    return text;
}

// A packet's header and payload, as far as its payload length says.
Bytes Head(const Bytes &packet) {
    if (packet.size() < 6) return packet;
    size_t length = std::min<size_t>(6 + (packet[4] | packet[5] << 8), packet.size());
    return Bytes(packet.begin(), packet.begin() + length);
}

Bytes Report(const Bytes &packet) {
    Bytes report(HID_REPORT_BYTES, 0);
    std::memcpy(&report[1], packet.data(), packet.size());
    return report;
}

const Bytes kGetFirmware = {0x24, 0, 0x00, 0, 0, 0};
const Bytes kFirmwareAnswer = {0x21, 0, 0x00, 0, 2, 0, 0x03, 0x01};

// A virtual logger opened exclusively, with the transfer events a slot would make.
class HidSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELPOSIM_Reset();
        ASSERT_EQ(0, PlatformEventCreate(&read.event));
        ASSERT_EQ(0, PlatformEventCreate(&write.event));
        ASSERT_EQ(0, PlatformEventCreate(&poke));
        id = KELPOSIM_Plug(0x0C41, 0xABCD);
        ASSERT_GE(id, 0);
        path = Enumerate().at(0);
    }
    void TearDown() override {
        HidClose(handle);
        KELPOSIM_Reset();
        PlatformEventClose(&read.event);
        PlatformEventClose(&write.event);
        PlatformEventClose(&poke);
    }

    void Open() {
        handle = HidOpenExclusive(path.c_str());
        ASSERT_NE(0u, handle);
    }
    // Whether the event is signalled now, without blocking: a second event set by the
    // test itself stands behind it in the wait list. Consumes the signal.
    // A write's completion, looked at as the writer thread does (consumed).
    bool WriteDone() {
        return HidWriteDone(handle, &write) == 1;
    }
    bool Signalled(PlatformEvent *event) {
        PlatformEventSet(&poke);
        PlatformEvent *both[2] = {event, &poke};
        if (PlatformWaitEvents(both, 2) == 1) return false;
        PlatformEvent *pokeOnly[1] = {&poke};
        PlatformWaitEvents(pokeOnly, 1);
        return true;
    }
    bool SignalledWithin(PlatformEvent *event, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Signalled(event)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Starts a read and returns the packet when it completes at once.
    Bytes ReadNow() {
        buffer.assign(HID_REPORT_BYTES, 0xAA);
        EXPECT_EQ(0, HidStartRead(handle, buffer.data(), &read));
        if (!Signalled(&read.event)) return {};
        EXPECT_EQ(0, buffer[0]);
        return Bytes(buffer.begin() + 1, buffer.end());
    }
    int Write(const Bytes &packet) {
        report = Report(packet);
        return HidStartWrite(handle, report.data(), &write);
    }

    int32_t id = -1;
    std::string path;
    HidHandle handle = 0;
    HidOverlapped read{};
    HidOverlapped write{};
    PlatformEvent poke{};
    Bytes buffer;
    Bytes report;
};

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
    EXPECT_TRUE(ReadNow().empty());  // nothing waits: the read stays pending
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

TEST_F(HidSimTest, WritesAreAnsweredAndLoggedInOrderWithArrivalTimes) {
    Open();
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    uint64_t before = MonotonicNow();
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    ASSERT_EQ(0, Write({0x24, 0, 0x11, 0, 0, 0}));
    uint64_t after = MonotonicNow();
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(kFirmwareAnswer, Head(ReadNow()));
    EXPECT_EQ(Bytes({0x21, 0, 0x11, 0, 1, 0, 5}), Head(ReadNow()));

    uint64_t first = 0, second = 0;
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, &first));
    EXPECT_EQ(Report(kGetFirmware), Bytes(taken, taken + HID_REPORT_BYTES));
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, &second));
    EXPECT_EQ(0x11, taken[3]);
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, &second));
    EXPECT_LE(before, first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, after);

    // Only the most recent 4096 reports are kept.
    for (uint32_t i = 0; i < 4100; i++) {
        ASSERT_EQ(0, Write({0x3A, 0, 0x77, 0, 2, 0, (uint8_t)i, (uint8_t)(i >> 8)}));
        WriteDone();
    }
    int kept = 0;
    uint64_t last = 0;
    for (uint64_t at; KELPOSIM_TakeReceived(id, taken, &at) == 1; kept++) {
        EXPECT_EQ(4 + kept, taken[7] | taken[8] << 8);
        EXPECT_LE(last, at);
        last = at;
    }
    EXPECT_EQ(4096, kept);
}

TEST_F(HidSimTest, StalledWritesCompleteOnlyWhenReleased) {
    Open();
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    // The logger has the report all the same: it is logged and answered.
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(1, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_EQ(kFirmwareAnswer, Head(ReadNow()));
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
    EXPECT_TRUE(WriteDone());
    EXPECT_FALSE(Signalled(&write.event));  // consumed with the completion: no stale wake-up
    EXPECT_FALSE(WriteDone());

    // The writer's blocking wait: the wake ends it while the write is held back; the
    // completion ends it, whether it came within the start or later.
    PlatformEvent wake{};
    ASSERT_EQ(0, PlatformEventCreate(&wake));
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    PlatformEventSet(&wake);
    EXPECT_EQ(0, HidWaitWrite(handle, &write, &wake));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KELPOSIM_StallWrites(id, 0);
    });
    EXPECT_EQ(1, HidWaitWrite(handle, &write, &wake));
    release.join();
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_EQ(1, HidWaitWrite(handle, &write, &wake));
    PlatformEventClose(&wake);
}

// A wait given no write leaves a write's completion alone, signalled or not, for the
// writer to collect.
TEST_F(HidSimTest, AWaitWithoutTheWriteLeavesItsCompletionAlone) {
    Open();
    PlatformEvent stop{};
    ASSERT_EQ(0, PlatformEventCreate(&stop));
    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "completed later" : "completed within the start");
        ASSERT_EQ(0, KELPOSIM_StallWrites(id, stalled ? 1 : 0));
        ASSERT_EQ(0, Write(kGetFirmware));
        ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
        PlatformEventSet(&stop);
        EXPECT_EQ(HID_WAIT_STOP, HidWait(handle, &read, nullptr, &stop) & (HID_WAIT_STOP | HID_WAIT_WRITE));
        EXPECT_TRUE(WriteDone());
        EXPECT_EQ(0, HidWriteResult(handle, &write));
        ReadNow();
    }
    PlatformEventClose(&stop);
}

TEST_F(HidSimTest, FailedWritesDoNotStartAndReachNothing) {
    Open();
    ASSERT_EQ(0, KELPOSIM_FailWrites(id, 2));
    EXPECT_EQ(-1, Write(kGetFirmware));
    EXPECT_EQ(-1, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    uint8_t taken[HID_REPORT_BYTES];
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_TRUE(ReadNow().empty());
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_TRUE(Signalled(&read.event));  // the pending read got the answer
}

// A write that starts and then fails: under way at once, completing (when a stall lets
// it) with an error, and the logger never gets the report. Later writes succeed.
TEST_F(HidSimTest, WritesThatFailOnCompletionReachNothing) {
    Open();
    ASSERT_EQ(0, Write(kGetFirmware));
    ASSERT_TRUE(WriteDone());
    EXPECT_EQ(0, HidWriteResult(handle, &write));
    ASSERT_EQ(kFirmwareAnswer, Head(ReadNow()));
    uint8_t taken[HID_REPORT_BYTES];
    ASSERT_EQ(1, KELPOSIM_TakeReceived(id, taken, nullptr));

    ASSERT_EQ(0, KELPOSIM_FailWriteCompletions(id, 2));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(-1, HidWriteResult(handle, &write));
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 1));
    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_FALSE(WriteDone());
    ASSERT_EQ(0, KELPOSIM_StallWrites(id, 0));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(-1, HidWriteResult(handle, &write));
    EXPECT_EQ(0, KELPOSIM_TakeReceived(id, taken, nullptr));
    EXPECT_TRUE(ReadNow().empty());  // nothing was answered

    ASSERT_EQ(0, Write(kGetFirmware));
    EXPECT_TRUE(WriteDone());
    EXPECT_EQ(0, HidWriteResult(handle, &write));
    EXPECT_TRUE(Signalled(&read.event));  // the pending read got the answer
}

// Pulling the device out and resetting the simulator both end an open handle the same
// way: the pending read and a held-back write complete, the read with its buffer as it
// was and the write with an error, and from then on no transfer starts and no event is signalled.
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
