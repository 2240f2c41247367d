// win32_platform_test.cpp - the Win32 platform layer on its own, under Wine: events,
// waits, threads and locks of the OS services; and the HID backend's opens, sharing
// rules and overlapped transfers, driven through a named pipe (which takes overlapped
// reads and writes as a HID interface does) and a plain file, since no logger exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "link/hid_platform.h"
#include "link/link_slots.h"
#include "link/link_threads.h"

namespace {

// ---- OS services ------------------------------------------------------------------

bool Signalled(const PlatformEvent &event) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(event.handle), 0) == WAIT_OBJECT_0;
}

TEST(Win32Events, WaitReportsTheEarliestSignalledEventAndResetsOnlyThatOne) {
    PlatformEvent events[3] = {};
    for (PlatformEvent &e : events) ASSERT_EQ(PlatformEventCreate(&e), 0);
    PlatformEvent *list[3] = {&events[0], &events[1], &events[2]};
    PlatformEventSet(&events[2]);
    PlatformEventSet(&events[1]);
    EXPECT_EQ(PlatformWaitEvents(list, 3), 1);
    EXPECT_EQ(PlatformWaitEvents(list, 3), 2);
    // Auto-reset and not signalled at creation: nothing is left to wake a wait.
    for (PlatformEvent &e : events) EXPECT_FALSE(Signalled(e));
    for (PlatformEvent &e : events) {
        PlatformEventClose(&e);
        EXPECT_EQ(e.handle, 0u);
    }
    PlatformEventClose(&events[0]);  // closing a closed event does nothing
}

TEST(Win32Events, TimedWaitReportsTheSignalOrTheTimeout) {
    PlatformEvent events[2] = {};
    for (PlatformEvent &e : events) ASSERT_EQ(PlatformEventCreate(&e), 0);
    PlatformEvent *list[2] = {&events[0], &events[1]};
    EXPECT_EQ(PlatformWaitEventsTimeout(list, 2, 0), PLATFORM_WAIT_TIMEOUT);
    EXPECT_EQ(PlatformWaitEventsTimeout(list, 2, 10), PLATFORM_WAIT_TIMEOUT);
    PlatformEventSet(&events[1]);
    EXPECT_EQ(PlatformWaitEventsTimeout(list, 2, 10), 1);
    EXPECT_FALSE(Signalled(events[1]));
    for (PlatformEvent &e : events) PlatformEventClose(&e);
    PlatformEventSet(&events[0]);  // handle 0: nothing happens
}

// The high-resolution timer where the system has one (else plain sleeps);
// either way the sleep never ends before its deadline.
TEST(Win32Time, SleepUntilTheDeadlineNeverEndsEarly) {
    PlatformTimer timer = {};
    bool made = PlatformTimerCreate(&timer) == 0;
    EXPECT_EQ(made, timer.handle != 0);
    EXPECT_EQ(made ? 0u : 1u, timer.raisedResolution);  // plain sleeps raise the timer resolution
    int64_t step = PlatformCounterFrequency() / 1000;
    for (int i = 0; i < 20; i++) {
        int64_t deadline = PlatformCounter() + step * (i % 3) + step / 7 * i;
        PlatformSleepUntil(&timer, deadline);
        EXPECT_GE(PlatformCounter(), deadline) << i;
    }
    PlatformTimerClose(&timer);
    EXPECT_EQ(timer.handle, 0u);
    EXPECT_EQ(timer.raisedResolution, 0u);
    printf("deadline sleeps used %s\n", made ? "a high-resolution timer" : "plain sleeps");
}

struct LockProbe {
    PlatformLock lock;
    uint32_t counter;
};

uint32_t CountUnderLock(void *argument) {
    LockProbe *probe = static_cast<LockProbe *>(argument);
    for (int i = 0; i < 100000; i++) {
        PlatformLockAcquire(&probe->lock);
        probe->counter++;
        PlatformLockRelease(&probe->lock);
    }
    return 0;
}

TEST(Win32Threads, ThreadsExcludeEachOtherUnderTheLockAndJoinWhenDone) {
    LockProbe probe = {};
    ASSERT_EQ(PlatformLockCreate(&probe.lock), 0);
    PlatformThread threads[2] = {};
    for (PlatformThread &t : threads) ASSERT_EQ(PlatformThreadStart(&t, CountUnderLock, &probe), 0);
    CountUnderLock(&probe);
    for (PlatformThread &t : threads) {
        PlatformThreadJoin(&t);
        PlatformThreadClose(&t);
        EXPECT_EQ(t.handle, 0u);
    }
    EXPECT_EQ(probe.counter, 300000u);
    PlatformLockDestroy(&probe.lock);
}

uint32_t RecordPriority(void *argument) {
    *static_cast<int *>(argument) = GetThreadPriority(GetCurrentThread());
    return 0;
}

TEST(Win32Threads, ThreadRunsWithItsArgumentAtTimeCriticalPriority) {
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    PlatformThread thread = {};
    ASSERT_EQ(PlatformThreadStart(&thread, RecordPriority, &priority), 0);
    PlatformThreadJoin(&thread);
    PlatformThreadClose(&thread);
    EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
}

TEST(Win32Time, CounterHasARateAndMovesOn) {
    EXPECT_GT(PlatformCounterFrequency(), 0);
    int64_t before = PlatformCounter();
    PlatformSleep(1);
    EXPECT_GT(PlatformCounter(), before);
}

// ---- HID backend ------------------------------------------------------------------

std::vector<uint8_t> Pattern(uint8_t seed, size_t size = HID_REPORT_BYTES) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(seed + i * 7);
    return bytes;
}

// A pipe server standing in for a logger: the backend's exclusive, overlapped open
// reaches it by path, and whole 1025-byte messages travel both ways.
class PipeDevice : public ::testing::Test {
protected:
    void SetUp() override {
        path = "\\\\.\\pipe\\kelpo-platform-test-" + std::to_string(GetCurrentProcessId());
        server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        handle = HidOpenExclusive(path.c_str());
        ASSERT_NE(handle, 0u);
        for (PlatformEvent *e : {&readOverlapped.event, &writeOverlapped.event, &stopEvent}) {
            ASSERT_EQ(PlatformEventCreate(e), 0);
        }
    }
    void TearDown() override {
        HidClose(handle);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        for (PlatformEvent *e : {&readOverlapped.event, &writeOverlapped.event, &stopEvent}) PlatformEventClose(e);
    }

    void ServerSends(const std::vector<uint8_t> &report) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server, report.data(), (DWORD)report.size(), &written, nullptr));
        ASSERT_EQ(written, report.size());
    }
    std::vector<uint8_t> ServerReceives() {
        std::vector<uint8_t> report(2 * HID_REPORT_BYTES);
        DWORD got = 0;
        if (!ReadFile(server, report.data(), (DWORD)report.size(), &got, nullptr)) got = 0;
        report.resize(got);
        return report;
    }
    int Wait() { return HidWait(handle, &readOverlapped, &writeOverlapped, &stopEvent); }

    std::string path;
    HANDLE server = INVALID_HANDLE_VALUE;
    HidHandle handle = 0;
    HidOverlapped readOverlapped = {};
    HidOverlapped writeOverlapped = {};
    PlatformEvent stopEvent = {};
    uint8_t buffer[HID_REPORT_BYTES] = {};
};

TEST_F(PipeDevice, PendingReadCompletesOntoTheReadEvent) {
    ASSERT_EQ(HidStartRead(handle, buffer, &readOverlapped), 0);
    std::vector<uint8_t> report = Pattern(3);
    ServerSends(report);
    EXPECT_EQ(Wait(), HID_WAIT_READ);
    EXPECT_EQ(memcmp(buffer, report.data(), HID_REPORT_BYTES), 0);
}

TEST_F(PipeDevice, WriteSendsTheWholeReportAndCompletesOntoTheWriteEvent) {
    std::vector<uint8_t> report = Pattern(11);
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    EXPECT_EQ(ServerReceives(), report);
    EXPECT_EQ(Wait(), HID_WAIT_WRITE);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);
}

// A wait given no write leaves the write's completion alone (the stop ends it); the
// writer's zero-timeout look then collects it, once.
TEST_F(PipeDevice, AWaitWithoutTheWriteLeavesItsCompletionAlone) {
    std::vector<uint8_t> report = Pattern(17);
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    EXPECT_EQ(ServerReceives(), report);
    ASSERT_EQ(HidStartRead(handle, buffer, &readOverlapped), 0);
    PlatformEventSet(&stopEvent);
    EXPECT_EQ(HidWait(handle, &readOverlapped, nullptr, &stopEvent), HID_WAIT_STOP);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 1);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 0);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);
    // The writer's blocking wait ends with the completion, consumed.
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    EXPECT_EQ(ServerReceives(), report);
    EXPECT_EQ(HidWaitWrite(handle, &writeOverlapped, &stopEvent), 1);
    EXPECT_EQ(HidWriteDone(handle, &writeOverlapped), 0);
    PlatformEventSet(&stopEvent);
    ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
    EXPECT_EQ(ServerReceives(), report);
    EXPECT_EQ(HidWaitWrite(handle, &writeOverlapped, &stopEvent), 1);  // the completion comes first
    PlatformEvent *stop[1] = {&stopEvent};
    EXPECT_EQ(PlatformWaitEventsTimeout(stop, 1, 0), 0);  // and the stop is still there
}

// A write left pending (nobody reads the pipe once its buffer is full) that fails when
// the far end goes reports the failure.
TEST_F(PipeDevice, WriteThatCompletesWithAnErrorSaysSo) {
    std::vector<uint8_t> report = Pattern(13);
    bool pending = false;
    for (int i = 0; i < 16 && !pending; i++) {
        ASSERT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), 0);
        pending = WaitForSingleObject(reinterpret_cast<HANDLE>(writeOverlapped.event.handle), 100) != WAIT_OBJECT_0;
        if (!pending) {
            EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), 0);
        }
    }
    ASSERT_TRUE(pending);
    CloseHandle(server);
    server = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Wait(), HID_WAIT_WRITE);
    EXPECT_EQ(HidWriteResult(handle, &writeOverlapped), -1);
}

// A read that completes at once still signals its event, and a stop that came with it
// is reported by the same wait; the wait consumes both.
TEST_F(PipeDevice, ImmediateReadIsSignalledAndServedWithTheStop) {
    std::vector<uint8_t> report = Pattern(5);
    ServerSends(report);
    ASSERT_EQ(HidStartRead(handle, buffer, &readOverlapped), 0);
    PlatformEventSet(&stopEvent);
    EXPECT_EQ(Wait(), HID_WAIT_READ | HID_WAIT_STOP);
    EXPECT_EQ(memcmp(buffer, report.data(), HID_REPORT_BYTES), 0);
    EXPECT_FALSE(Signalled(readOverlapped.event));
    EXPECT_FALSE(Signalled(stopEvent));
}

// The far end gone, as with an unplugged logger: neither transfer starts, and neither
// event is signalled.
TEST_F(PipeDevice, TransfersFailToStartWhenTheDeviceIsGone) {
    CloseHandle(server);
    server = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> report = Pattern(1);
    EXPECT_EQ(HidStartRead(handle, buffer, &readOverlapped), -1);
    EXPECT_EQ(HidStartWrite(handle, report.data(), &writeOverlapped), -1);
    EXPECT_FALSE(Signalled(readOverlapped.event));
    EXPECT_FALSE(Signalled(writeOverlapped.event));
}

// Every completed read is reported by its outcome: a whole report, a read that
// completed short or with an error (never to be parsed), or the device gone (the far
// end closed, as the HID class driver ends a read when its device is unplugged).
TEST_F(PipeDevice, CompletedReadIsReportedByItsOutcome) {
    enum FarEnd { SENDS, CLOSES, CANCELLED };
    struct Case {
        const char *name;
        FarEnd farEnd;
        size_t sent;  // bytes of the one message the far end sends
        int outcome;
        uint32_t transferred;
    } cases[] = {
        {"whole report", SENDS, HID_REPORT_BYTES, HID_WAIT_READ, HID_REPORT_BYTES},
        {"short report", SENDS, 100, HID_WAIT_READ_FAILED, 100},
        {"completes with an error (cancelled)", CANCELLED, 0, HID_WAIT_READ_FAILED, 0},
        {"far end closed", CLOSES, 0, HID_WAIT_GONE, 0},
    };
    DWORD mode = PIPE_READMODE_MESSAGE;  // one message per read, as one report per read
    ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(handle), &mode, nullptr, nullptr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        readOverlapped.transferred = 0xDEAD;
        ASSERT_EQ(HidStartRead(handle, buffer, &readOverlapped), 0);
        if (c.farEnd == SENDS) ServerSends(Pattern(7, c.sent));
        if (c.farEnd == CANCELLED) {
            ASSERT_TRUE(CancelIo(reinterpret_cast<HANDLE>(handle)));
        }
        if (c.farEnd == CLOSES) {
            CloseHandle(server);
            server = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(Wait(), c.outcome);
        EXPECT_EQ(readOverlapped.transferred, c.transferred);
    }
}

// The link's reader on the Win32 backend: whole reports reach the receive callback,
// a short one is counted and not parsed, and the far end closing marks the slot gone,
// once, after which the reader waits for the stop alone.
std::atomic<int> readerReports{0}, readerGone{0};
void CountReport(uint16_t, const uint8_t *packet) {
    if (packet[0] == 7) readerReports++;
}
void CountGone(uint16_t) {
    readerGone++;
}

// A device seen gone gives up its claim on the path at once: the logger back on the
// same port (Windows gives it the same path) is probed and opened while the gone
// handle is still open.
TEST_F(PipeDevice, AGoneDeviceNoLongerHoldsItsPath) {
    EXPECT_EQ(HidOpenShared(path.c_str()), 0u);  // held exclusively
    ASSERT_EQ(HidStartRead(handle, buffer, &readOverlapped), 0);
    CloseHandle(server);
    server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              2, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ASSERT_EQ(Wait(), HID_WAIT_GONE);
    HANDLE second = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    HidHandle probe = HidOpenShared(path.c_str());
    EXPECT_NE(probe, 0u);
    HidClose(probe);
    HidHandle back = HidOpenExclusive(path.c_str());
    EXPECT_NE(back, 0u);
    HidClose(back);
    CloseHandle(second);
}

// The link's reader on the pipe, in a slot of its own; the test ends it.
class PipeReader : public PipeDevice {
protected:
    void StartReader() {
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(handle), &mode, nullptr, nullptr));
        slot->slotIndex = 5;
        slot->deviceHandle = handle;
        slot->readOverlapped = readOverlapped;
        slot->stopEvent = stopEvent;
        slot->receiveCallback = CountReport;
        slot->goneCallback = CountGone;
        slot->deviceGone.store(0);
        slot->readCounters.reports.store(0);
        slot->readCounters.errors.store(0);
        slot->readCounters.bytes.store(0);
        slot->running.store(1);
        readerReports = 0;
        readerGone = 0;
        ASSERT_EQ(PlatformThreadStart(&reader, ReaderThread, slot), 0);
    }
    void TearDown() override {
        PlatformEventSet(&slot->stopEvent);
        PlatformThreadJoin(&reader);
        PlatformThreadClose(&reader);
        EXPECT_EQ(slot->running.load(), 0u);
        slot->deviceHandle = 0;
        PipeDevice::TearDown();
    }
    template <typename Condition>
    static bool WaitFor(Condition condition) {
        for (int i = 0; i < 500 && !condition(); i++) Sleep(10);
        return condition();
    }
    // Cancels the reader's pending read (it completes with an error), again until it
    // is counted: a cancel that comes before the reader has started its next read
    // finds nothing to cancel. n failed reads in a row.
    void FailReads(int n) {
        for (int i = 0; i < n; i++) {
            uint32_t before = slot->readCounters.errors.load();
            bool counted = false;
            for (int tries = 0; tries < 200 && !counted; tries++) {
                CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
                for (int k = 0; k < 20 && !counted; k++) {
                    counted = slot->readCounters.errors.load() != before;
                    if (!counted) Sleep(1);
                }
            }
            ASSERT_EQ(slot->readCounters.errors.load(), before + 1);
        }
    }
    std::vector<uint8_t> Report() {
        std::vector<uint8_t> report = Pattern(0, HID_REPORT_BYTES);
        report[1] = 7;  // the packet's kind byte the callback looks for
        return report;
    }

    LinkSlot *slot = &linkSlots[5];
    PlatformThread reader = {};
};

TEST_F(PipeReader, CountsEveryCompletionAndMarksTheSlotGone) {
    StartReader();
    std::vector<uint8_t> report = Report();
    std::vector<uint8_t> shortReport(report.begin(), report.begin() + 64);
    ServerSends(report);
    ServerSends(shortReport);
    ServerSends(report);
    EXPECT_TRUE(
        WaitFor([&] { return slot->readCounters.reports.load() == 2 && slot->readCounters.errors.load() == 1; }));
    EXPECT_EQ(readerReports.load(), 2);
    EXPECT_EQ(slot->readCounters.bytes.load(), 2u * HID_REPORT_BYTES + 64);
    EXPECT_EQ(slot->deviceGone.load(), 0);
    CloseHandle(server);
    server = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(WaitFor([&] { return readerGone.load() == 1; }));
    EXPECT_EQ(slot->deviceGone.load(), 1);
    Sleep(50);
    EXPECT_EQ(readerGone.load(), 1);
    EXPECT_EQ(slot->readCounters.errors.load(), 1u);  // the end is no failed read
}

// Failed reads start the next read, however many; only a long run of them with no
// report between, as from a device that fails every read, is taken as its end.
TEST_F(PipeReader, OnlyALongRunOfFailedReadsEndsTheDevice) {
    StartReader();
    FailReads(63);
    ServerSends(Report());
    ASSERT_TRUE(WaitFor([&] { return slot->readCounters.reports.load() == 1; }));
    FailReads(63);
    Sleep(20);
    EXPECT_EQ(readerGone.load(), 0);
    FailReads(1);
    EXPECT_TRUE(WaitFor([&] { return readerGone.load() == 1; }));
    EXPECT_EQ(slot->readCounters.errors.load(), 127u);
}

// A plain file stands in for an interface: the probe open shares, the link open does
// not, and a handle that is no HID interface gives no serial number or capabilities.
class FileInterface : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
        path = std::string(folder) + "kelpo-platform-test-" + std::to_string(GetCurrentProcessId());
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
    }
    void TearDown() override { DeleteFileA(path.c_str()); }
    std::string path;
};

TEST_F(FileInterface, ProbeOpensShareAndTheExclusiveOpenSharesWithNoOne) {
    HidHandle exclusive = HidOpenExclusive(path.c_str());
    ASSERT_NE(exclusive, 0u);
    EXPECT_EQ(HidOpenShared(path.c_str()), 0u);
    EXPECT_EQ(HidOpenExclusive(path.c_str()), 0u);
    HidClose(exclusive);

    HidHandle first = HidOpenShared(path.c_str());
    HidHandle second = HidOpenShared(path.c_str());
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_EQ(HidOpenExclusive(path.c_str()), 0u);
    HidClose(first);
    HidClose(second);
    HidClose(0);  // closing no handle does nothing

    std::string missing = path + "-missing";
    EXPECT_EQ(HidOpenShared(missing.c_str()), 0u);
    EXPECT_EQ(HidOpenExclusive(missing.c_str()), 0u);
}

TEST_F(FileInterface, NoSerialNumberOrCapabilitiesFromAHandleThatIsNoHidInterface) {
    HidHandle probe = HidOpenShared(path.c_str());
    ASSERT_NE(probe, 0u);
    uint16_t serial[256];
    uint16_t usagePage = 0x1234, usage = 0x5678;
    EXPECT_EQ(HidGetSerialString(probe, serial), -1);
    EXPECT_EQ(HidGetCaps(probe, &usagePage, &usage), -1);
    EXPECT_EQ(usagePage, 0x1234);
    EXPECT_EQ(usage, 0x5678);
    HidClose(probe);
}

// Whatever HID interfaces the system has, each one's path comes whole at the size
// that was reported for it, and only for the interface just looked at.
TEST(Win32Enumeration, EveryInterfaceYieldsItsPathAtTheReportedSize) {
    HidEnumeration set;
    ASSERT_EQ(HidEnumBegin(&set), 0);
    uint32_t index = 0, size = 0;
    for (; index < 1000 && HidEnumNext(&set, index, &size) == 1; index++) {
        if (size == 0) continue;
        std::vector<char> path(size, 'x');
        ASSERT_EQ(HidEnumGetPath(&set, index, path.data(), size), 0);
        EXPECT_EQ(strlen(path.data()), size - 1);
        EXPECT_EQ(HidEnumGetPath(&set, index + 1, path.data(), size), -1);
    }
    EXPECT_LT(index, 1000u);
    EXPECT_EQ(HidEnumNext(&set, index, &size), 0);
    HidEnumEnd(&set);
}

}  // namespace
