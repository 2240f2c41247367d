// frames_test.cpp - quorix::kelpo::Logger's frames: received and sent frames field for
// field as the C calls see them, the decoded stamp, receive() timing out and woken, send()
// waiting for room, close() ending both waits, and neither path touching the heap.
#include <atomic>
#include <thread>

#include "allocation_count.h"
#include "cpp_fixture.h"

namespace {

using Frames = CppTest;

// The record the C call hands out, field for field beside the Frame.
void ExpectSameAsC(const Record &record, const kelpo::Frame &frame, uint16_t slot, int32_t device) {
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, record.data(), 1));
    ASSERT_TRUE(support::WaitFor([&] { return KELPO_WaitCANRxMsg(slot, 1, 0) == RC_OK; }));
    uint8_t aux = 0, extended = 0, remote = 0, length = 0, data[8] = {};
    uint32_t id = 0, minute = 0, second = 0;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxMsg(slot, 1, &aux, &extended, &id, &remote, &length, data, &minute, &second));
    EXPECT_EQ(id, frame.id);
    EXPECT_EQ(extended != 0, frame.extended);
    EXPECT_EQ(remote != 0, frame.remote);
    EXPECT_EQ(length, frame.length);
    EXPECT_EQ(aux, frame.aux);
    EXPECT_EQ(0, std::memcmp(data, frame.data.data(), 8));
    EXPECT_EQ(minute, frame.stamp_minute);
    EXPECT_EQ(second, frame.stamp_second);
    kelpo::Stamp decoded{};
    uint32_t result =
        KELPO_CANTimeToDateTime(minute, second, &decoded.time.year, &decoded.time.month, &decoded.time.day,
                                &decoded.time.hour, &decoded.time.minute, &decoded.time.second, &decoded.subsecond);
    EXPECT_EQ(decoded.time, frame.stamp.time);
    EXPECT_EQ(decoded.subsecond, frame.stamp.subsecond);
    EXPECT_EQ(result, frame.stamp.subsecond);
}

TEST_F(Frames, ReceivedAsTheCCallHandsThemOut) {
    const uint32_t minute1980 = 1980u << 20 | 5u << 16 | 17u << 11 | 13u << 6 | 45u;
    struct Case {
        const char *name;
        Record record;
        size_t size;
    };
    const Case cases[] = {
        {"extended remote", MakeRecord(0xC0000123, 0, {}, minute1980, 30u << 24 | 500), 0},
        {"bit 29 not reported", MakeRecord(0x3FFFFFFF, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0), 8},
        {"three bytes, the rest untouched", MakeRecord(0x123, 3, {9, 8, 7, 6, 5, 4, 3, 2}, 0, 0), 3},
        {"length code 12, aux byte", MakeRecord(0x7FF, 0xAB00000C, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0), 8},
        {"every stamp bit", MakeRecord(0x80000000, 1, {0xFF}, 0xFFFFFFFF, 0xFFFFFFFF), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, KELPOSIM_Receive(device, 1, c.record.data(), 1));
        std::optional<kelpo::Frame> frame = logger.receive(1, milliseconds(2000));
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(c.size, frame->size());
        for (size_t i = frame->size(); i < 8; i++) EXPECT_EQ(0, frame->data[i]) << "byte " << i;
        ExpectSameAsC(c.record, *frame, logger.slot(), device);
    }
}

TEST(Stamp, DecodedAsKELPO_CANTimeToDateTime) {
    const uint32_t words[][2] = {
        {1980u << 20 | 5u << 16 | 17u << 11 | 13u << 6 | 45u, 30u << 24 | 500},
        {0xFFFFFFFF, 0xFFFFFFFF},
        {0, 0},
        {2043u << 20 | 12u << 16 | 31u << 11 | 23u << 6 | 59u, 0xC0000000u | 59u << 24 | 999999},
    };
    for (const auto &w : words) {
        kelpo::Stamp expected{};
        uint32_t sub = KELPO_CANTimeToDateTime(w[0], w[1], &expected.time.year, &expected.time.month,
                                               &expected.time.day, &expected.time.hour, &expected.time.minute,
                                               &expected.time.second, &expected.subsecond);
        kelpo::Stamp decoded = kelpo::decode_stamp(w[0], w[1]);
        EXPECT_EQ(expected.time, decoded.time) << std::hex << w[0] << " " << w[1];
        EXPECT_EQ(sub, decoded.subsecond);
    }
    static_assert(kelpo::decode_stamp(0, 59u << 24).time.second == 59, "decodes at compile time");
}

TEST_F(Frames, SentAsTheCCallQueuesThem) {
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    struct Case {
        const char *name;
        kelpo::Frame frame;
    };
    kelpo::Frame extendedRemote(0xFFFFFFFF, {1, 2}, true);
    extendedRemote.remote = true;
    kelpo::Frame twelve(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
    twelve.length = 12;
    const Case cases[] = {
        {"standard, bits above 10", kelpo::Frame(0xFFFF, {0xA, 0xB, 0xC})},
        {"extended remote, every identifier bit", extendedRemote},
        {"length 12", twelve},
        {"no data", kelpo::Frame(0x42, {})},
        {"more than eight bytes given", kelpo::Frame(0x43, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kelpo::Frame &f = c.frame;
        ASSERT_TRUE(logger.send(2, f));
        ASSERT_EQ(RC_OK, KELPO_SetCANTxMsg(logger.slot(), 2, f.extended, f.id, f.remote, f.length, f.data.data()));
        uint8_t records[2 * 16];
        int32_t taken = 0;
        ASSERT_TRUE(support::WaitFor([&] {
            int32_t n = KELPOSIM_TakeTransmitted(device, 2, records + 16 * taken, 2 - (uint32_t)taken);
            if (n > 0) taken += n;
            return taken == 2;
        }));
        EXPECT_EQ(0, std::memcmp(records, records + 16, 16)) << "the C++ send queued another record";
    }
}

TEST_F(Frames, ReceiveTimesOutOrIsWoken) {
    auto start = Clock::now();
    EXPECT_FALSE(logger.receive(2, milliseconds(0)).has_value());
    EXPECT_FALSE(logger.receive(2, milliseconds(150)).has_value());
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(5000));

    // A frame sent on port 1 comes back on port 2 (the ports are wired) and wakes the wait.
    std::atomic<bool> sent{false};
    std::optional<kelpo::Frame> frame;
    std::error_code code;
    std::thread receiver([&] { frame = logger.receive(2, kelpo::forever, code); });
    std::this_thread::sleep_for(milliseconds(100));
    sent = true;
    ASSERT_TRUE(logger.send(1, kelpo::Frame(0x321, {0xDE, 0xAD, 0xBE, 0xEF})));
    receiver.join();
    EXPECT_TRUE(sent);
    EXPECT_FALSE(code);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(0x321u, frame->id);
    EXPECT_EQ(4u, frame->size());
    EXPECT_EQ(0xEF, frame->data[3]);
    EXPECT_GE(frame->stamp.time.year, 2024);  // stamped by the logger's clock
}

TEST_F(Frames, ReceiveAnyTakesBothPortsInTurn) {
    std::error_code code;
    EXPECT_FALSE(logger.receive(0, milliseconds(0), code).has_value());
    EXPECT_EQ(kelpo::result::bad_port, code) << "port 0 is receive_any's";

    std::optional<kelpo::Frame> frame;
    std::thread receiver([&] { frame = logger.receive_any(milliseconds(10000)); });
    std::this_thread::sleep_for(milliseconds(50));
    const Record one = MakeRecord(0x2, 0, {}, 0, 0);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, one.data(), 1));
    receiver.join();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(2, frame->port);

    // Four frames waiting on each port: taken alternately, whichever port is busier.
    std::vector<uint8_t> records;
    for (int i = 0; i < 4; i++) records.insert(records.end(), one.begin(), one.end());
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 4));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), 4));
    ASSERT_TRUE(support::WaitFor([&] { return logger.pending(1) == 4 && logger.pending(2) == 4; }));
    std::vector<int> ports;
    while (std::optional<kelpo::Frame> f = logger.receive_any(milliseconds(0))) ports.push_back(f->port);
    EXPECT_EQ((std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2}), ports);
}

TEST_F(Frames, SendWaitsForRoom) {
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
    const kelpo::Frame frame(0x10, {1});
    int queued = 0;
    while (queued < 1000 && logger.send(1, frame)) {
        if (++queued % 60 == 0) std::this_thread::sleep_for(milliseconds(3));  // the packer takes its batches
    }
    ASSERT_LT(queued, 1000) << "the transmit buffer never filled";
    EXPECT_EQ(RC_TX_FULL, KELPO_SetCANTxMsg(logger.slot(), 1, 0, 1, 0, 0, nullptr));

    auto start = Clock::now();
    EXPECT_FALSE(logger.send(1, frame, milliseconds(150)));
    EXPECT_GE(Clock::now() - start, milliseconds(150));

    std::atomic<bool> released{false};
    bool sentInTime = false;
    std::thread sender([&] {
        sentInTime = logger.send(1, frame, milliseconds(10000));
        EXPECT_TRUE(released) << "send returned while the buffer was full";
    });
    std::this_thread::sleep_for(milliseconds(100));
    released = true;
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 0));
    sender.join();
    EXPECT_TRUE(sentInTime);
}

TEST_F(Frames, CloseEndsWaitsOnOtherThreads) {
    ASSERT_EQ(0, KELPOSIM_SetWired(device, 0));
    ASSERT_EQ(0, KELPOSIM_StallWrites(device, 1));
    while (logger.send(2, kelpo::Frame(0x20, {}))) std::this_thread::sleep_for(milliseconds(1));
    std::error_code received, sent;
    std::optional<kelpo::Frame> frame;
    bool queued = true;
    std::thread receiver([&] { frame = logger.receive(1, kelpo::forever, received); });
    std::thread sender([&] { queued = logger.send(2, kelpo::Frame(0x21, {}), kelpo::forever, sent); });
    std::this_thread::sleep_for(milliseconds(100));
    logger.close();
    receiver.join();
    sender.join();
    EXPECT_EQ(kelpo::result::not_open, received);
    EXPECT_FALSE(frame.has_value());
    EXPECT_EQ(kelpo::result::not_open, sent);
    EXPECT_FALSE(queued);
}

TEST_F(Frames, LostFramesCountedAsTheLibraryCountsThem) {
    // Receiving: a full buffer drops each arriving packet of 42 frames whole.
    const uint32_t ring = 102399 / 42 * 42;
    const Record record = MakeRecord(0x9, 0, {}, 0, 0);
    std::vector<uint8_t> records;
    for (uint32_t i = 0; i < ring + 84; i++) records.insert(records.end(), record.begin(), record.end());
    ASSERT_EQ(0, KELPOSIM_Receive(device, 2, records.data(), ring + 84));
    ASSERT_TRUE(support::WaitFor([&] { return logger.lost_frames(2) == 84; })) << logger.lost_frames(2);
    uint32_t lost = 0;
    ASSERT_EQ(RC_OK, KELPO_GetCANRxLostCount(logger.slot(), 2, &lost));
    EXPECT_EQ(84u, lost);
    EXPECT_EQ(0u, logger.lost_frames(1));
    EXPECT_EQ(ring, logger.pending(2));

    // Sending: the frames of reports whose write failed.
    ASSERT_EQ(0, KELPOSIM_FailWrites(device, 1000));
    std::error_code code;
    for (uint32_t i = 1; i <= 3; i++) {
        EXPECT_TRUE(logger.send(1, kelpo::Frame(0x10, {1}), code));
        ASSERT_TRUE(support::WaitFor([&] { return logger.lost_tx_frames(1) == i; })) << logger.lost_tx_frames(1);
    }
    ASSERT_EQ(RC_OK, KELPO_GetCANTxLostCount(logger.slot(), 1, &lost));
    EXPECT_EQ(3u, lost);
    EXPECT_EQ(0u, logger.lost_tx_frames(2));
    EXPECT_THROW(logger.lost_tx_frames(3), kelpo::error);
}

TEST_F(Frames, ReceiveAndSendAllocateNothing) {
    const Record record = MakeRecord(0x100, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0);
    std::vector<uint8_t> records;
    for (int i = 0; i < 100; i++) records.insert(records.end(), record.begin(), record.end());
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, records.data(), 100));
    ASSERT_TRUE(support::WaitFor([&] { return logger.pending(1) == 100; }));
    std::error_code code;
    int received = 0, queued = 0;
    AllocationCount allocations;
    for (int i = 0; i < 50; i++) {
        if (logger.receive(1, milliseconds(1000))) received++;
        if (logger.receive(1, milliseconds(1000), code)) received++;
        if (logger.send(1, kelpo::Frame(0x200, {1, 2}), milliseconds(1000))) queued++;
    }
    bool late = logger.receive(1, milliseconds(5), code).has_value();  // times out
    EXPECT_EQ(0, allocations.Stop());
    EXPECT_EQ(100, received);
    EXPECT_EQ(50, queued);
    EXPECT_FALSE(late);
    EXPECT_FALSE(code);
}

}  // namespace
