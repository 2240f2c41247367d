// can_transmit_test.cpp - queued frames leave in batches of up to 60, alternating between
// the ports, none lost; write errors take precedence; the wired bus loops them back.
#include <algorithm>
#include <atomic>
#include <random>

#include "records.h"
#include "sim_fixture.h"

namespace {

class CanTransmit : public SimTest {
protected:
    // Holds the writer back: a first frame's write stays in progress and a reset waits
    // behind it in the output queue, so the transmit packer is not called meanwhile.
    void HoldWriter(uint16_t slot) {
        ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
        ASSERT_EQ(RC_OK, Send(slot, 1, 0x7FF));
        ASSERT_EQ(16, PayloadLength(NextSent()));
        ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    }
    void ReleaseWriter() {
        ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
        ASSERT_EQ(Bytes({0x3A, 0, 0xE0, 0, 0, 0}), Head(NextSent(), 6));
    }
    static int32_t Send(uint16_t slot, uint8_t port, uint32_t id) {
        const uint8_t data[8] = {(uint8_t)id, (uint8_t)(id >> 8), 3, 4, 5, 6, 7, 8};
        return KELPO_SetCANTxMsg(slot, port, 0, id, 0, 8, data);
    }
    static int PayloadLength(const Bytes &packet) { return packet.size() < 6 ? -1 : packet[4] | packet[5] << 8; }
    static int Code(const Bytes &packet) { return packet.size() < 6 ? -1 : packet[2] | packet[3] << 8; }
    // Identifiers of the frames the logger sent on port, oldest first.
    std::vector<uint32_t> Transmitted(uint8_t port) {
        std::vector<uint8_t> records(16 * 1000);
        std::vector<uint32_t> ids;
        int32_t n;
        while ((n = KELPOSIM_TakeTransmitted(device, port, records.data(), 1000)) > 0) {
            for (int32_t i = 0; i < n; i++) ids.push_back(GetLe32(&records[16 * i]) & 0x1FFFFFFF);
        }
        return ids;
    }
};

TEST_F(CanTransmit, HundredFramesLeaveAsSixtyThenForty) {
    uint16_t slot = PlugAndOpen();
    HoldWriter(slot);
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(RC_OK, Send(slot, 1, i));
    ReleaseWriter();
    Bytes first = NextSent(), second = NextSent();
    EXPECT_EQ(0, Code(first));
    EXPECT_EQ(960, PayloadLength(first));
    EXPECT_EQ(640, PayloadLength(second));
    std::vector<uint32_t> expected = {0x7FF};
    for (uint32_t i = 0; i < 100; i++) expected.push_back(i);
    EXPECT_EQ(expected, Transmitted(1));
}

TEST_F(CanTransmit, PacketsAlternateBetweenBusyPorts) {
    uint16_t slot = PlugAndOpen();
    HoldWriter(slot);
    for (uint32_t i = 0; i < 100; i++) {
        ASSERT_EQ(RC_OK, Send(slot, 1, i));
        ASSERT_EQ(RC_OK, Send(slot, 2, 0x400 + i));
    }
    ReleaseWriter();
    std::vector<std::pair<int, int>> packets;
    for (int i = 0; i < 4; i++) {
        Bytes p = NextSent();
        packets.emplace_back(Code(p), PayloadLength(p) / 16);
    }
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 60}, {0, 60}, {1, 40}, {0, 40}}), packets);
}

TEST_F(CanTransmit, RingTakes127FramesThenIsFull) {
    uint16_t slot = PlugAndOpen();
    HoldWriter(slot);
    for (uint32_t i = 0; i < 127; i++) ASSERT_EQ(RC_OK, Send(slot, 2, i)) << i;
    EXPECT_EQ(RC_TX_FULL, Send(slot, 2, 127));
    EXPECT_EQ(RC_OK, Send(slot, 1, 1));  // the other port has its own ring
    ReleaseWriter();
    ASSERT_TRUE(WaitFor([&] { return Send(slot, 2, 1000) == RC_OK; }));
    std::vector<uint32_t> ids;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<uint32_t> more = Transmitted(2);
        ids.insert(ids.end(), more.begin(), more.end());
        return ids.size() >= 128;
    }));
    ASSERT_EQ(128u, ids.size());
    for (uint32_t i = 0; i < 127; i++) EXPECT_EQ(i, ids[i]);
    EXPECT_EQ(1000u, ids[127]);
}

TEST_F(CanTransmit, FailedWriteTakesPrecedenceButTheFrameIsQueued) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_FailWrites(device, 1));
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));  // later writes never complete: the error stays
    ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    // Fewer frames than a ring holds, so that every one of them is stored.
    uint32_t queued = 0;
    int32_t result = RC_OK;
    while (queued < 100 && result != RC_LINK_BASE + LINK_WRITE_FAILED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        result = Send(slot, 1, queued++);
    }
    ASSERT_EQ(RC_LINK_BASE + LINK_WRITE_FAILED, result);
    EXPECT_EQ(RC_BAD_PORT, Send(slot, 3, 0));
    EXPECT_EQ(RC_OK, Send(slot, 1, queued++));  // told once
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
    ASSERT_EQ(RC_OK, Send(slot, 1, queued++));
    uint32_t lost = 0xDEAD;
    EXPECT_EQ(RC_OK, KELPO_GetCANTxLostCount(slot, 1, &lost));
    EXPECT_EQ(0u, lost);  // the failed report was the reset's: no frame in it
    std::vector<uint32_t> ids;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<uint32_t> more = Transmitted(1);
        ids.insert(ids.end(), more.begin(), more.end());
        return ids.size() >= queued;
    }));
    ASSERT_EQ(queued, ids.size());
    for (uint32_t i = 0; i < queued; i++) EXPECT_EQ(i, ids[i]);
}

uint32_t TxLost(uint16_t slot, uint8_t port) {
    uint32_t lost = 0xDEAD;
    EXPECT_EQ(RC_OK, KELPO_GetCANTxLostCount(slot, port, &lost));
    return lost;
}

// A report whose write fails to start or completes with an error loses its frames,
// counted on their port, and the failure is told once, with the next frame stored:
// also when writes succeeded in between and no call came before them.
TEST_F(CanTransmit, FailedWriteIsCountedAndToldOnce) {
    struct Case {
        const char *name;
        int32_t (*fail)(int32_t, uint32_t);
        bool writeSucceedsFirst;  // a command's write completes before the next frame
        uint8_t port;
    } cases[] = {
        {"fails to start, told at once", KELPOSIM_FailWrites, false, 1},
        {"fails to start, a write succeeds first", KELPOSIM_FailWrites, true, 2},
        {"completes with an error, told at once", KELPOSIM_FailWriteCompletions, false, 2},
        {"completes with an error, a write succeeds first", KELPOSIM_FailWriteCompletions, true, 1},
    };
    uint32_t serial = 0x70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t slot = PlugAndOpen(serial++);
        uint8_t other = (uint8_t)(3 - c.port);
        ASSERT_EQ(0, c.fail(device, 1));
        ASSERT_EQ(RC_OK, Send(slot, c.port, 1));
        ASSERT_TRUE(WaitFor([&] { return TxLost(slot, c.port) == 1; }));
        if (c.writeSucceedsFirst) {
            uint16_t version = 0;
            ASSERT_EQ(RC_OK, KELPO_GetFwVer(slot, &version));
        }
        EXPECT_EQ(RC_LINK_BASE + LINK_WRITE_FAILED, Send(slot, c.port, 2));  // stored all the same
        EXPECT_EQ(RC_OK, Send(slot, c.port, 3));
        std::vector<uint32_t> ids;
        ASSERT_TRUE(WaitFor([&] {
            std::vector<uint32_t> more = Transmitted(c.port);
            ids.insert(ids.end(), more.begin(), more.end());
            return ids.size() >= 2;
        }));
        EXPECT_EQ((std::vector<uint32_t>{2, 3}), ids);
        EXPECT_EQ(1u, TxLost(slot, c.port));
        EXPECT_EQ(0u, TxLost(slot, other));
        EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    }
}

// Failed writes in a stream of frames: the count is exactly the frames that were
// accepted and never left, whole reports of them, and the others leave in order.
TEST_F(CanTransmit, LostCountIsTheFramesThatNeverLeft) {
    uint32_t serial = 0x80;
    for (auto fail : {KELPOSIM_FailWrites, KELPOSIM_FailWriteCompletions}) {
        uint16_t slot = PlugAndOpen(serial++);
        ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
        uint32_t accepted = 0, told = 0;
        for (uint32_t id = 0; id < 600; id++) {
            if (id == 100) {
                ASSERT_EQ(0, fail(device, 3));
            }
            int32_t rc;
            while ((rc = Send(slot, 2, id)) == RC_TX_FULL) {
                ASSERT_EQ(RC_OK, KELPO_WaitCANTxRoom(slot, 2, 5000));
            }
            ASSERT_TRUE(rc == RC_OK || rc == RC_LINK_BASE + LINK_WRITE_FAILED) << rc;
            accepted++;
            if (rc != RC_OK) told++;
        }
        std::vector<uint32_t> ids;
        ASSERT_TRUE(WaitFor([&] {
            std::vector<uint32_t> more = Transmitted(2);
            ids.insert(ids.end(), more.begin(), more.end());
            return ids.size() + TxLost(slot, 2) >= accepted;
        }));
        uint32_t lost = TxLost(slot, 2);
        EXPECT_EQ(accepted, ids.size() + lost);
        EXPECT_GE(lost, 3u);    // three reports, at least a frame each
        EXPECT_LE(lost, 180u);  // at most 60 each
        EXPECT_GE(told, 1u);    // each failure is told once, several may be told together
        EXPECT_LE(told, 3u);
        EXPECT_EQ(0u, TxLost(slot, 1));
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(RC_OK, KELPO_CloseDevice(slot));
    }
}

TEST_F(CanTransmit, WiredBusLoopsFramesToTheOtherPort) {
    uint16_t slot = PlugAndOpen();
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, 4, data));
    ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 1, 1, 0x1F334455, 0, 2, data));
    ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 2, 0, 0x456, 1, 0, nullptr));
    struct Expect {
        uint8_t port, extended, remote, length;
        uint32_t identifier;
    } expected[] = {{2, 0, 0, 4, 0x123}, {2, 1, 0, 2, 0x1F334455}, {1, 0, 1, 0, 0x456}};
    for (const Expect &e : expected) {
        uint8_t aux, extended, remote, length, bytes[8] = {};
        uint32_t identifier, stampMinute, stampSecond;
        ASSERT_TRUE(WaitFor([&] {
            return KELPO_GetCANRxMsg(slot, e.port, &aux, &extended, &identifier, &remote, &length, bytes, &stampMinute,
                                     &stampSecond) == RC_OK;
        }));
        EXPECT_EQ(e.identifier, identifier);
        EXPECT_EQ(e.extended, extended);
        EXPECT_EQ(e.remote, remote);
        EXPECT_EQ(e.length, length);
        EXPECT_EQ(0, memcmp(bytes, data, e.length));
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        uint32_t sub;
        KELPO_CANTimeToDateTime(stampMinute, stampSecond, &year, &month, &day, &hour, &minute, &second, &sub);
        EXPECT_GE(year, 2024);  // stamped with the logger's clock
        EXPECT_GE(month, 1);
        EXPECT_LE(month, 12);
    }
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(slot, 1, 0, 0x321, 0, 0, nullptr));
    std::vector<uint32_t> sent;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<uint32_t> more = Transmitted(1);
        sent.insert(sent.end(), more.begin(), more.end());
        return !sent.empty() && sent.back() == 0x321;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t count = 1;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsgCount(slot, 2, &count));
    EXPECT_EQ(0u, count);
}

TEST_F(CanTransmit, NoAcceptedFrameIsLostWhileOtherThreadsFillTheQueue) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    std::atomic<bool> sending{true};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; t++) {
        busy.emplace_back([&, t] {
            std::minstd_rand random((unsigned)t + 1);
            // Bursts that fill the queue now and then, with gaps in which it drains, so
            // that a burst often lands between the writer finding the queue empty and
            // the packer submitting its packet.
            while (sending) {
                for (int i = 0; i < 3; i++) KELPO_ResetModule(slot);
                std::this_thread::sleep_for(std::chrono::microseconds(6000 + random() % 10000));
            }
        });
    }
    const uint32_t perPort = 1500;
    for (uint32_t i = 0; i < perPort; i++) {
        for (uint8_t port : {1, 2}) {
            while (Send(slot, port, i) == RC_TX_FULL) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sending = false;
    for (auto &t : busy) t.join();
    std::vector<uint32_t> ids[2];
    ASSERT_TRUE(WaitFor(
        [&] {
            for (uint8_t port : {1, 2}) {
                std::vector<uint32_t> more = Transmitted(port);
                ids[port - 1].insert(ids[port - 1].end(), more.begin(), more.end());
            }
            return ids[0].size() >= perPort && ids[1].size() >= perPort;
        },
        std::chrono::milliseconds(30000)));
    for (auto &port : ids) {
        ASSERT_EQ(perPort, port.size());
        for (uint32_t i = 0; i < perPort; i++) ASSERT_EQ(i, port[i]);
    }
}

}  // namespace
