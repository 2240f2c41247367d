// logger_model_test.cpp - the simulated logger's device logic driven directly with
// output reports: answers byte for byte, stored settings, the clock, module reset,
// answer modes, receive packing and the wired bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/logger_model.h"

namespace kelposim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kT0 = 50 * kSecond;

// An output report: report ID 0, header, payload, zero fill.
Bytes Report(uint8_t kind, uint16_t code, const Bytes &payload = {}) {
    Bytes report(1025, 0);
    report[1] = kind;
    report[3] = (uint8_t)code;
    report[4] = (uint8_t)(code >> 8);
    report[5] = (uint8_t)payload.size();
    report[6] = (uint8_t)(payload.size() >> 8);
    if (!payload.empty()) std::memcpy(&report[7], payload.data(), payload.size());
    return report;
}

// A packet's header and payload, as far as its payload length says.
Bytes Head(const Packet &packet) {
    size_t length = 6 + (packet[4] | packet[5] << 8);
    return Bytes(packet.begin(), packet.begin() + std::min<size_t>(length, packet.size()));
}

bool TailIsZero(const Packet &packet) {
    size_t length = 6 + (packet[4] | packet[5] << 8);
    for (size_t i = length; i < packet.size(); i++) {
        if (packet[i] != 0) return false;
    }
    return true;
}

Bytes Le32(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ModelTest : public ::testing::Test {
protected:
    // Sends one report and returns every packet the logger sent at once.
    std::vector<Packet> Send(const Bytes &report, uint64_t now = kT0) {
        std::vector<Packet> out;
        model.OnOutputReport(report.data(), report.size(), now, out);
        for (const Packet &p : out) EXPECT_TRUE(TailIsZero(p));
        return out;
    }
    // The one answer to a request.
    Bytes Ask(uint8_t kind, uint16_t code, const Bytes &payload = {}, uint64_t now = kT0) {
        std::vector<Packet> out = Send(Report(kind, code, payload), now);
        EXPECT_EQ(1u, out.size());
        return out.empty() ? Bytes() : Head(out[0]);
    }
    void SetClock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                  uint64_t now) {
        Bytes record = {(uint8_t)year, (uint8_t)(year >> 8), month, day, hour, minute, second};
        ASSERT_EQ(Ack(0x01), Ask(kKindSet, 0x01, record, now));
    }
    static Bytes Ack(uint16_t code, const Bytes &payload = {}) {
        return Concat({{kKindAck, 0, (uint8_t)code, 0, (uint8_t)payload.size(), 0}, payload});
    }
    static Bytes Nak(uint16_t code, uint8_t status) { return {kKindNak, 0, (uint8_t)code, 0, 1, 0, status}; }

    LoggerModel model{0x0C41, 0x12345678};
};

TEST_F(ModelTest, EveryReadCodeAnswersItsDefaultValue) {
    struct Case {
        uint16_t code;
        Bytes payload;
    } cases[] = {
        {0x00, {0x03, 0x01}},  // firmware version 0x0103
        {0x02, {0x2C, 0x01}},  // battery count 300
        {0x03, Le32(0)},       // module status
        {0x10, {6}},
        {0x11, {5}},  // BaudSW
        {0x12, {1, 0, 0, 0}},
        {0x13, {1, 0, 0, 0}},  // operating mode words
        {0x14, Concat({Le32(0), Le32(0)})},
        {0x15, Concat({Le32(0), Le32(0)})},
        {0x16, Concat({Le32(125000), Le32(875)})},
        {0x17, Concat({Le32(125000), Le32(875)})},
        {0x18, Concat({Le32(500000), Le32(875)})},
        {0x19, Concat({Le32(250000), Le32(875)})},
        {0x1A, Bytes(9, 0)},
        {0x1B, Bytes(9, 0)},
    };
    for (const Case &c : cases) EXPECT_EQ(Ack(c.code, c.payload), Ask(kKindGet, c.code)) << "code " << c.code;
}

TEST_F(ModelTest, WrittenValuesAreStoredAndReadBack) {
    struct Case {
        uint16_t setCode;
        Bytes value;
        uint16_t getCode;  // 0xFFFF: the value has no read code
    } cases[] = {
        {0x10, {0x34, 0x12, 0x78, 0x56}, 0x12},
        {0x11, {0x01, 0x00, 0x02, 0x00}, 0x13},
        {0x12, Concat({Le32(1000000), Le32(800)}), 0x18},
        {0x13, Concat({Le32(33333), Le32(0xFFFFFFFF)}), 0x19},
        {0x14, {0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, 0x1A},
        {0x15, {0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 0x1B},
        {0x00, {0x07}, 0xFFFF},
        {0x03, {0x01}, 0xFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Ack(c.setCode), Ask(kKindSet, c.setCode, c.value)) << "code " << c.setCode;
        if (c.getCode != 0xFFFF) {
            EXPECT_EQ(Ack(c.getCode, c.value), Ask(kKindGet, c.getCode)) << "code " << c.getCode;
        }
    }
    // Each port keeps its own values: port 2's bit rate did not touch port 1's.
    EXPECT_EQ(Ack(0x18, Concat({Le32(1000000), Le32(800)})), Ask(kKindGet, 0x18));
    // Bytes beyond what a write needs are ignored.
    EXPECT_EQ(Ack(0x02), Ask(kKindSet, 0x02, {0x01, 0x00, 0xFE, 0xCA, 0x99, 0x98}));
    EXPECT_EQ(0xCAFE0001u, model.SerialNumber());
}

TEST_F(ModelTest, RequestsItDoesNotKnowGetANak) {
    struct Case {
        uint8_t kind;
        uint16_t code;
        Bytes payload;
        uint8_t status;
    } cases[] = {
        {kKindGet, 0x04, {}, kStatusUnknownRequest},          {kKindGet, 0x0F, {}, kStatusUnknownRequest},
        {kKindGet, 0x1C, {}, kStatusUnknownRequest},          {kKindGet, 0x0100, {}, kStatusUnknownRequest},
        {kKindSet, 0x04, {1}, kStatusUnknownRequest},         {kKindSet, 0x16, Bytes(8, 0), kStatusUnknownRequest},
        {kKindSet, 0x18, Bytes(8, 0), kStatusUnknownRequest}, {kKindSet, 0x00, {}, kStatusShortPayload},
        {kKindSet, 0x01, Bytes(6, 1), kStatusShortPayload},   {kKindSet, 0x02, {1, 2, 3}, kStatusShortPayload},
        {kKindSet, 0x15, Bytes(8, 1), kStatusShortPayload},
    };
    for (const Case &c : cases) {
        std::vector<Packet> out = Send(Report(c.kind, c.code, c.payload));
        ASSERT_EQ(1u, out.size());
        Bytes expected = Nak(c.code, c.status);
        expected[3] = (uint8_t)(c.code >> 8);
        EXPECT_EQ(expected, Head(out[0])) << "kind " << (int)c.kind << " code " << c.code;
    }
    EXPECT_EQ(0x12345678u, model.SerialNumber());  // the short write stored nothing

    // What is not a request is not answered: other kinds, data codes it does not use,
    // an all-zero report, a report too short for a header.
    EXPECT_TRUE(Send(Report(kKindAck, 0x00)).empty());
    EXPECT_TRUE(Send(Report(kKindNak, 0x00)).empty());
    EXPECT_TRUE(Send(Report(kKindData, 0x10, Bytes(24, 1))).empty());
    EXPECT_TRUE(Send(Report(kKindData, 0xE1)).empty());
    EXPECT_TRUE(Send(Bytes(1025, 0)).empty());
    EXPECT_TRUE(Send(Bytes{0, kKindGet, 0, 0, 0, 0}).empty());
}

TEST_F(ModelTest, ClockRunsOnFromTheTimeSet) {
    SetClock(2020, 2, 28, 23, 59, 58, kT0);
    EXPECT_EQ(Ack(0x01, {0xE4, 0x07, 2, 28, 23, 59, 58}), Ask(kKindGet, 0x01, {}, kT0 + kSecond / 2));
    EXPECT_EQ(Ack(0x01, {0xE4, 0x07, 2, 29, 0, 0, 0}), Ask(kKindGet, 0x01, {}, kT0 + 2 * kSecond + 1));
    EXPECT_EQ(Ack(0x01, {0xE4, 0x07, 3, 1, 0, 0, 0}), Ask(kKindGet, 0x01, {}, kT0 + 86402 * kSecond));
    // A request that arrives before the time the clock was set reads the set time.
    EXPECT_EQ(Ack(0x01, {0xE4, 0x07, 2, 28, 23, 59, 58}), Ask(kKindGet, 0x01, {}, kT0 - kSecond));
}

TEST(LoggerClock, CalendarArithmetic) {
    struct Case {
        int64_t year, month, day, hour, minute, second;
        int64_t seconds;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {1980, 1, 1, 0, 0, 0, 315532800},
        {2000, 2, 29, 12, 30, 15, 951827415},
        {2043, 12, 31, 23, 59, 59, 2335219199},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.seconds, CalendarSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second));
        CalendarTime t = CalendarFromSeconds(c.seconds, 0);
        EXPECT_EQ(c.year, t.year);
        EXPECT_EQ(c.month, t.month);
        EXPECT_EQ(c.day, t.day);
        EXPECT_EQ(c.hour, t.hour);
        EXPECT_EQ(c.minute, t.minute);
        EXPECT_EQ(c.second, t.second);
    }
    // Impossible fields roll over as a calendar does.
    EXPECT_EQ(CalendarSeconds(2021, 1, 1, 0, 0, 0), CalendarSeconds(2020, 13, 1, 0, 0, 0));
    EXPECT_EQ(CalendarSeconds(2021, 3, 3, 0, 0, 0), CalendarSeconds(2021, 2, 31, 0, 0, 0));
    EXPECT_EQ(CalendarSeconds(2019, 12, 31, 0, 0, 0), CalendarSeconds(2020, 1, 0, 0, 0, 0));
    EXPECT_EQ(CalendarSeconds(2019, 12, 1, 0, 0, 0), CalendarSeconds(2020, 0, 1, 0, 0, 0));
    EXPECT_EQ(CalendarSeconds(2020, 1, 2, 1, 0, 0), CalendarSeconds(2020, 1, 1, 24, 60, 0));

    CalendarTime t{1980, 5, 17, 13, 45, 30, 500};
    EXPECT_EQ(1980u << 20 | 5u << 16 | 17u << 11 | 13u << 6 | 45u, StampMinute(t));
    EXPECT_EQ(30u << 24 | 500u, StampSecond(t));
}

TEST_F(ModelTest, ModuleResetRestoresSettingsButKeepsSerialNumberAndClock) {
    SetClock(2030, 6, 1, 8, 0, 0, kT0);
    Ask(kKindSet, 0x02, Le32(0xCAFE0001));
    Ask(kKindSet, 0x10, {9, 0, 9, 0});
    Ask(kKindSet, 0x13, Concat({Le32(1), Le32(2)}));
    Ask(kKindSet, 0x14, Bytes(9, 0x44));
    EXPECT_TRUE(Send(Report(kKindData, kDataReset), kT0 + kSecond).empty());
    EXPECT_EQ(Ack(0x12, {1, 0, 0, 0}), Ask(kKindGet, 0x12));
    EXPECT_EQ(Ack(0x19, Concat({Le32(250000), Le32(875)})), Ask(kKindGet, 0x19));
    EXPECT_EQ(Ack(0x1A, Bytes(9, 0)), Ask(kKindGet, 0x1A));
    EXPECT_EQ(0xCAFE0001u, model.SerialNumber());
    EXPECT_EQ(Ack(0x01, {0xEE, 0x07, 6, 1, 8, 0, 3}), Ask(kKindGet, 0x01, {}, kT0 + 3 * kSecond));
}

TEST_F(ModelTest, NakModeRefusesEveryRequestAndStoresNothing) {
    ASSERT_TRUE(model.SetAnswerMode(1, 0x1205));
    EXPECT_EQ(Nak(0x00, 0x05), Ask(kKindGet, 0x00));
    EXPECT_EQ(Nak(0x10, 0x05), Ask(kKindSet, 0x10, {7, 0, 7, 0}));
    EXPECT_EQ(Nak(0x77, 0x05), Ask(kKindGet, 0x77));
    ASSERT_TRUE(model.SetAnswerMode(1, 0));
    EXPECT_EQ(Nak(0x02, 0x00), Ask(kKindSet, 0x02, Le32(1)));
    ASSERT_TRUE(model.SetAnswerMode(0, 0));
    EXPECT_EQ(Ack(0x12, {1, 0, 0, 0}), Ask(kKindGet, 0x12));
    EXPECT_EQ(0x12345678u, model.SerialNumber());
}

TEST_F(ModelTest, SilentModeAnswersNothingButStillSends) {
    ASSERT_TRUE(model.SetAnswerMode(2, 0));
    EXPECT_TRUE(Send(Report(kKindGet, 0x00)).empty());
    EXPECT_TRUE(Send(Report(kKindSet, 0x02, Le32(9))).empty());
    EXPECT_EQ(0x12345678u, model.SerialNumber());
    model.SetWired(false);
    EXPECT_TRUE(Send(Report(kKindData, 0x00, Bytes(16, 3))).empty());
    uint8_t sent[16];
    EXPECT_EQ(1, model.TakeTransmitted(1, sent, 4));
    std::vector<Packet> out;
    EXPECT_EQ(UINT64_MAX, model.OnTime(kT0 + 100 * kSecond, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ModelTest, DelayedModeAnswersWhenDueInArrivalOrder) {
    ASSERT_TRUE(model.SetAnswerMode(3, 250));
    EXPECT_TRUE(Send(Report(kKindGet, 0x00), kT0).empty());
    EXPECT_TRUE(Send(Report(kKindSet, 0x02, Le32(0xABCD)), kT0 + 1).empty());
    EXPECT_EQ(0xABCDu, model.SerialNumber());  // stored on arrival, answered later
    ASSERT_TRUE(model.SetAnswerMode(3, 10));
    EXPECT_TRUE(Send(Report(kKindGet, 0x10), kT0 + 2).empty());

    std::vector<Packet> out;
    EXPECT_EQ(kT0 + 2 + 10000000, model.OnTime(kT0 + 5000000, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(kT0 + 250000000, model.OnTime(kT0 + 2 + 10000000, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Ack(0x10, {6}), Head(out[0]));
    out.clear();
    EXPECT_EQ(UINT64_MAX, model.OnTime(kT0 + 250000001, out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(Ack(0x00, {0x03, 0x01}), Head(out[0]));
    EXPECT_EQ(Ack(0x02), Head(out[1]));
    EXPECT_FALSE(model.SetAnswerMode(4, 0));
    EXPECT_FALSE(model.SetAnswerMode(-1, 0));
}

// count records of 24 bytes whose bytes say which record they are.
Bytes NumberedRecords(uint32_t count) {
    Bytes records(count * kRxRecordBytes);
    for (uint32_t i = 0; i < count; i++) {
        for (uint32_t b = 0; b < kRxRecordBytes; b++) records[i * kRxRecordBytes + b] = (uint8_t)(i * 3 + b);
    }
    return records;
}

TEST_F(ModelTest, ReceivedFramesGoOutInAsFewPacketsAsPossible) {
    struct Case {
        uint8_t port;
        uint32_t count;
        std::vector<uint32_t> perPacket;
    } cases[] = {{1, 0, {}}, {1, 1, {1}}, {2, 42, {42}}, {1, 43, {42, 1}}, {2, 100, {42, 42, 16}}};
    for (const Case &c : cases) {
        Bytes records = NumberedRecords(c.count);
        std::vector<Packet> out;
        ASSERT_TRUE(model.Receive(c.port, records.data(), c.count, out));
        ASSERT_EQ(c.perPacket.size(), out.size()) << c.count;
        Bytes carried;
        for (size_t i = 0; i < out.size(); i++) {
            Bytes head = Head(out[i]);
            EXPECT_EQ(Bytes({kKindData, 0, (uint8_t)(0x0F + c.port), 0}), Bytes(head.begin(), head.begin() + 4));
            EXPECT_EQ(c.perPacket[i] * kRxRecordBytes, head.size() - 6);
            EXPECT_TRUE(TailIsZero(out[i]));
            carried.insert(carried.end(), head.begin() + 6, head.end());
        }
        EXPECT_EQ(records, carried);
    }
    std::vector<Packet> out;
    EXPECT_FALSE(model.Receive(0, nullptr, 0, out));
    EXPECT_FALSE(model.Receive(3, nullptr, 0, out));
}

Bytes TxRecord(uint32_t idWord, uint8_t length, uint8_t seed) {
    Bytes r = Concat({Le32(idWord), Le32(length), Bytes(8, 0)});
    for (uint8_t i = 0; i < length; i++) r[8 + i] = (uint8_t)(seed + i);
    return r;
}

TEST_F(ModelTest, WiredBusEchoesSentFramesOnTheOtherPort) {
    SetClock(2024, 7, 9, 10, 20, 30, kT0);
    Bytes frames = Concat(
        {TxRecord(0x123, 3, 0x10), TxRecord(0x80000000u | 0x1ABCDEF, 8, 0x20), TxRecord(0x40000000u | 0x7FF, 0, 0)});
    std::vector<Packet> out = Send(Report(kKindData, 0x00, frames), kT0 + 1500000000);
    ASSERT_EQ(1u, out.size());
    Bytes head = Head(out[0]);
    ASSERT_EQ(Bytes({kKindData, 0, 0x11, 0, 72, 0}), Bytes(head.begin(), head.begin() + 6));
    uint32_t minute = 2024u << 20 | 7u << 16 | 9u << 11 | 10u << 6 | 20u;
    uint32_t second = 31u << 24 | 500000u;
    for (int i = 0; i < 3; i++) {
        Bytes expected =
            Concat({Bytes(frames.begin() + i * 16, frames.begin() + i * 16 + 16), Le32(minute), Le32(second)});
        EXPECT_EQ(expected, Bytes(head.begin() + 6 + i * 24, head.begin() + 30 + i * 24)) << i;
    }

    // A full packet of 60 frames comes back as 42 + 18; port 2's frames come back on port 1.
    Bytes sixty;
    for (int i = 0; i < 60; i++) sixty = Concat({sixty, TxRecord(0x100 + i, 8, (uint8_t)i)});
    out = Send(Report(kKindData, 0x01, sixty));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(0x10, out[0][2]);
    EXPECT_EQ(42 * 24, out[0][4] | out[0][5] << 8);
    EXPECT_EQ(18 * 24, out[1][4] | out[1][5] << 8);

    model.SetWired(false);
    EXPECT_TRUE(Send(Report(kKindData, 0x00, frames)).empty());
}

TEST_F(ModelTest, TransmittedFramesAreTakenOldestFirstPerPort) {
    model.SetWired(false);
    Send(Report(kKindData, 0x00, Concat({TxRecord(1, 1, 1), TxRecord(2, 2, 2)})));
    Send(Report(kKindData, 0x01, TxRecord(9, 8, 9)));
    // A partial record behind the whole ones is not a frame.
    Send(Report(kKindData, 0x00, Concat({TxRecord(3, 3, 3), Bytes(15, 0xEE)})));
    uint8_t taken[4 * 16];
    ASSERT_EQ(2, model.TakeTransmitted(1, taken, 2));
    EXPECT_EQ(Concat({TxRecord(1, 1, 1), TxRecord(2, 2, 2)}), Bytes(taken, taken + 32));
    ASSERT_EQ(1, model.TakeTransmitted(1, taken, 4));
    EXPECT_EQ(TxRecord(3, 3, 3), Bytes(taken, taken + 16));
    EXPECT_EQ(0, model.TakeTransmitted(1, taken, 4));
    ASSERT_EQ(1, model.TakeTransmitted(2, taken, 4));
    EXPECT_EQ(TxRecord(9, 8, 9), Bytes(taken, taken + 16));
    EXPECT_EQ(-1, model.TakeTransmitted(0, taken, 4));
    EXPECT_EQ(-1, model.TakeTransmitted(3, taken, 4));
}

TEST_F(ModelTest, KeepsTheMostRecentHundredThousandTransmittedFrames) {
    model.SetWired(false);
    const uint32_t total = (uint32_t)kTransmittedKept + 6000;
    for (uint32_t first = 0; first < total; first += 60) {
        Bytes batch;
        for (uint32_t i = first; i < first + 60; i++) batch = Concat({batch, TxRecord(i, 0, 0)});
        Send(Report(kKindData, 0x00, batch));
    }
    uint32_t sent = (total + 59) / 60 * 60;
    std::vector<uint8_t> taken(sent * 16);
    int32_t n = model.TakeTransmitted(1, taken.data(), sent);
    ASSERT_GE(n, 100000);
    for (int32_t i = 0; i < n; i++) {
        uint32_t id = taken[i * 16] | taken[i * 16 + 1] << 8 | taken[i * 16 + 2] << 16;
        ASSERT_EQ(sent - (uint32_t)n + (uint32_t)i, id);
    }
}

TEST_F(ModelTest, BackgroundTrafficIsPeriodicStampedAndChanging) {
    SetClock(2025, 1, 2, 3, 4, 5, kT0);
    std::vector<Packet> out;
    EXPECT_EQ(UINT64_MAX, model.OnTime(kT0, out));
    model.SetBackgroundTraffic(true, kT0);
    EXPECT_EQ(kT0 + kBackgroundPeriodNs, model.OnTime(kT0 + 1, out));
    EXPECT_TRUE(out.empty());

    std::vector<Packet> ticks[2];
    for (int t = 0; t < 2; t++) {
        uint64_t now = kT0 + (t + 1) * kBackgroundPeriodNs;
        EXPECT_EQ(now + kBackgroundPeriodNs, model.OnTime(now, ticks[t]));
        ASSERT_EQ(2u, ticks[t].size());
        for (int port = 0; port < 2; port++) {
            const Packet &p = ticks[t][port];
            EXPECT_EQ(kKindData, p[0]);
            EXPECT_EQ(0x10 + port, p[2]);
            EXPECT_TRUE(TailIsZero(p));
        }
    }
    // The first tick carries a standard and an extended frame per port, the next one
    // only the standard frame, with other data; both stamped with the logger's clock.
    const Packet &first = ticks[0][0];
    const Packet &second = ticks[1][0];
    ASSERT_EQ(48, first[4]);
    ASSERT_EQ(24, second[4]);
    EXPECT_EQ(0u, first[6 + 3] & 0x80u);
    EXPECT_EQ(0x80u, first[6 + 24 + 3] & 0x80u);
    EXPECT_NE(Bytes(first.begin() + 14, first.begin() + 22), Bytes(second.begin() + 14, second.begin() + 22));
    uint32_t minute = 2025u << 20 | 1u << 16 | 2u << 11 | 3u << 6 | 4u;
    EXPECT_EQ(Le32(minute), Bytes(second.begin() + 22, second.begin() + 26));
    EXPECT_EQ(Le32(5u << 24 | 200000u), Bytes(second.begin() + 26, second.begin() + 30));

    // Far behind, it sends one tick and does not catch up.
    out.clear();
    uint64_t late = kT0 + 100 * kSecond;
    EXPECT_EQ(late + kBackgroundPeriodNs, model.OnTime(late, out));
    EXPECT_EQ(2u, out.size());
    model.SetBackgroundTraffic(false, late);
    EXPECT_EQ(UINT64_MAX, model.OnTime(late + kSecond, out));
}

TEST(LoggerClock, RunsFastOrSlowFromTheTimeItIsGiven) {
    auto nsOf = [](const CalendarTime &t) {
        return CalendarSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second) * 1000000000 +
               (int64_t)t.microsecond * 1000;
    };
    const int64_t start = 1718000000LL * 1000000000 + 250000000;  // a quarter past a second
    struct Case {
        int32_t ratePpb;
        int64_t after100s;  // what the clock has run after 100 s of host time
    } cases[] = {{100000, 100010000000}, {-50000, 99995000000}, {0, 100000000000}};
    for (const Case &c : cases) {
        LoggerClock clock(0);
        clock.SetError(c.ratePpb, start, 7000000000);
        EXPECT_EQ(nsOf(clock.Read(7000000000)), start);
        EXPECT_EQ(nsOf(clock.Read(107000000000)), start + c.after100s) << c.ratePpb;
        // A clock set later keeps running at the rate.
        clock.Set(CalendarSeconds(2030, 1, 1, 0, 0, 0), 200000000000);
        EXPECT_EQ(nsOf(clock.Read(300000000000)), CalendarSeconds(2030, 1, 1, 0, 0, 0) * 1000000000 + c.after100s);
    }
}

}  // namespace
}  // namespace kelposim
