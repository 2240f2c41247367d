// logger_model.cpp - the simulated logger's answers to requests, its settings, its
// module reset, and its two CAN ports with their optional wiring and background traffic.
#include "sim/logger_model.h"

#include "sim/can_wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kelposim {

namespace {

uint16_t ReadLe16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t ReadLe32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void WriteLe16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void WriteLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

Packet MakePacket(uint8_t kind, uint16_t code, const uint8_t *payload, uint16_t length) {
    Packet packet{};
    packet[0] = kind;
    WriteLe16(&packet[2], code);
    WriteLe16(&packet[4], length);
    if (length != 0) std::memcpy(&packet[6], payload, length);
    return packet;
}

Packet Nak(uint16_t code, uint8_t status) {
    return MakePacket(kKindNak, code, &status, 1);
}

// Receive records of one port, packed 42 to a data packet.
void PackRxRecords(uint8_t port, const uint8_t *records, uint32_t count, std::vector<Packet> &out) {
    for (uint32_t first = 0; first < count; first += kRxRecordsPerPacket) {
        uint32_t n = std::min(kRxRecordsPerPacket, count - first);
        const uint8_t *run = records + (size_t)first * kRxRecordBytes;
        out.push_back(MakePacket(kKindData, (uint16_t)(kDataRxPort1 + port - 1), run, (uint16_t)(n * kRxRecordBytes)));
    }
}

void WriteRxRecord(uint8_t *record, uint32_t idWord, uint32_t lenWord, const uint8_t *data, const CalendarTime &t) {
    WriteLe32(record + CAN_RX_ID_WORD, idWord);
    WriteLe32(record + CAN_RX_LEN_WORD, lenWord);
    std::memcpy(record + CAN_RX_DATA, data, CAN_DATA_BYTES);
    WriteLe32(record + CAN_RX_STAMP_MINUTE, StampMinute(t));
    WriteLe32(record + CAN_RX_STAMP_SECOND, StampSecond(t));
}

int64_t HostSecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Payload bytes a PK_SET code needs, 0 for a code the logger does not know.
uint32_t SetPayloadBytes(uint16_t code) {
    switch (code) {
    case 0x00: return 1;  // LED
    case 0x01: return 7;  // clock record
    case 0x02: return 4;  // serial number
    case 0x03: return 1;  // QC LED flag
    case 0x10:
    case 0x11: return 4;  // operating mode
    case 0x12:
    case 0x13: return 8;  // bit-rate pair
    case 0x14:
    case 0x15: return 9;  // filter record
    default: return 0;
    }
}

}  // namespace

ModuleSettings DefaultSettings() {
    ModuleSettings s{};
    s.firmwareVersion = 0x0103;
    s.batteryCount = 300;
    s.moduleStatus = 0;
    s.led = 0;
    s.qcLedFlag = 0;
    s.ports[0] = PortSettings{6, {1, 0}, {0, 0}, {125000, 875}, {500000, 875}, 0, {0, 0}};
    s.ports[1] = PortSettings{5, {1, 0}, {0, 0}, {125000, 875}, {250000, 875}, 0, {0, 0}};
    return s;
}

LoggerModel::LoggerModel(uint16_t productId, uint32_t serialNumber)
    : productId_(productId), serialNumber_(serialNumber), settings_(DefaultSettings()), clock_(HostSecondsNow()) {}

void LoggerModel::OnOutputReport(const uint8_t *report, size_t length, uint64_t nowNs, std::vector<Packet> &out) {
    if (length < 1 + 6) return;
    const uint8_t *packet = report + 1;
    uint32_t available = (uint32_t)std::min<size_t>(length - 1, 1024) - 6;
    uint8_t kind = packet[0];
    uint16_t code = ReadLe16(packet + 2);
    uint32_t payloadLength = std::min<uint32_t>(ReadLe16(packet + 4), available);
    const uint8_t *payload = packet + 6;
    if (kind == kKindGet || kind == kKindSet) {
        HandleRequest(kind, code, payload, payloadLength, nowNs, out);
    } else if (kind == kKindData) {
        if (code == 0 || code == 1) {
            Transmit((uint8_t)(code + 1), payload, payloadLength / kTxRecordBytes, nowNs, out);
        } else if (code == kDataReset) {
            settings_ = DefaultSettings();
        }
    }
    // Other kinds (and all-zero reports) are no requests: the logger ignores them.
}

void LoggerModel::HandleRequest(uint8_t kind, uint16_t code, const uint8_t *payload, uint32_t length, uint64_t nowNs,
                                std::vector<Packet> &out) {
    if (answerMode_ == 2) return;
    Packet answer;
    if (answerMode_ == 1) answer = Nak(code, (uint8_t)answerValue_);
    else if (kind == kKindGet) answer = AnswerGet(code, nowNs);
    else answer = AnswerSet(code, payload, length, nowNs);
    if (answerMode_ != 3) {
        out.push_back(answer);
        return;
    }
    uint64_t due = nowNs + (uint64_t)answerValue_ * 1000000u;
    auto later = std::upper_bound(delayed_.begin(), delayed_.end(), due,
                                  [](uint64_t t, const std::pair<uint64_t, Packet> &p) { return t < p.first; });
    delayed_.insert(later, {due, answer});
}

Packet LoggerModel::AnswerGet(uint16_t code, uint64_t nowNs) {
    uint8_t v[9] = {};
    uint16_t n = 0;
    if (code >= 0x10 && code <= 0x1B) {
        const PortSettings &p = settings_.ports[code & 1];
        switch (code & ~1) {
        case 0x10:
            v[0] = p.baudSW;
            n = 1;
            break;
        case 0x12:
            WriteLe16(v, p.mode[0]);
            WriteLe16(v + 2, p.mode[1]);
            n = 4;
            break;
        case 0x14:
            WriteLe32(v, p.status[0]);
            WriteLe32(v + 4, p.status[1]);
            n = 8;
            break;
        case 0x16:
            WriteLe32(v, p.userBaud[0]);
            WriteLe32(v + 4, p.userBaud[1]);
            n = 8;
            break;
        case 0x18:
            WriteLe32(v, p.baud[0]);
            WriteLe32(v + 4, p.baud[1]);
            n = 8;
            break;
        case 0x1A:
            v[0] = p.filter;
            WriteLe32(v + 1, p.filterWord[0]);
            WriteLe32(v + 5, p.filterWord[1]);
            n = 9;
            break;
        }
    } else if (code == 0x00) {
        WriteLe16(v, settings_.firmwareVersion);
        n = 2;
    } else if (code == 0x01) {
        CalendarTime t = clock_.Read(nowNs);
        WriteLe16(v, (uint16_t)t.year);
        v[2] = (uint8_t)t.month;
        v[3] = (uint8_t)t.day;
        v[4] = (uint8_t)t.hour;
        v[5] = (uint8_t)t.minute;
        v[6] = (uint8_t)t.second;
        n = 7;
    } else if (code == 0x02) {
        WriteLe16(v, settings_.batteryCount);
        n = 2;
    } else if (code == 0x03) {
        WriteLe32(v, settings_.moduleStatus);
        n = 4;
    }
    if (n == 0) return Nak(code, kStatusUnknownRequest);
    return MakePacket(kKindAck, code, v, n);
}

Packet LoggerModel::AnswerSet(uint16_t code, const uint8_t *payload, uint32_t length, uint64_t nowNs) {
    uint32_t needed = SetPayloadBytes(code);
    if (needed == 0) return Nak(code, kStatusUnknownRequest);
    if (length < needed) return Nak(code, kStatusShortPayload);
    PortSettings &p = settings_.ports[code & 1];
    switch (code) {
    case 0x00: settings_.led = payload[0]; break;
    case 0x01:
        clock_.Set(CalendarSeconds(ReadLe16(payload), payload[2], payload[3], payload[4], payload[5], payload[6]),
                   nowNs);
        break;
    case 0x02: serialNumber_ = ReadLe32(payload); break;
    case 0x03: settings_.qcLedFlag = payload[0]; break;
    case 0x10:
    case 0x11:
        p.mode[0] = ReadLe16(payload);
        p.mode[1] = ReadLe16(payload + 2);
        break;
    case 0x12:
    case 0x13:
        p.baud[0] = ReadLe32(payload);
        p.baud[1] = ReadLe32(payload + 4);
        break;
    case 0x14:
    case 0x15:
        p.filter = payload[0];
        p.filterWord[0] = ReadLe32(payload + 1);
        p.filterWord[1] = ReadLe32(payload + 5);
        break;
    }
    return MakePacket(kKindAck, code, nullptr, 0);
}

// A frame on the bus: kept as sent and, on a wired logger, heard by the other port
// (id and data as sent, the data length code, aux byte 0, with the stamp given).
void LoggerModel::Sent(uint8_t port, const TxRecord &record, const CalendarTime &stamp, std::vector<uint8_t> &heard) {
    std::deque<TxRecord> &sent = transmitted_[port - 1];
    sent.push_back(record);
    if (sent.size() > kTransmittedKept) sent.pop_front();
    if (!wired_) return;
    heard.resize(heard.size() + kRxRecordBytes);
    WriteRxRecord(&heard[heard.size() - kRxRecordBytes], ReadLe32(record.data() + CAN_TX_ID_WORD),
                  ReadLe32(record.data() + CAN_TX_LEN_WORD) & CAN_LENGTH_CODE_MASK, record.data() + CAN_TX_DATA, stamp);
}

void LoggerModel::Transmit(uint8_t port, const uint8_t *records, uint32_t count, uint64_t nowNs,
                           std::vector<Packet> &out) {
    if (wireTiming_) {
        PutOnWire(port, records, count, nowNs);
        return;
    }
    std::vector<uint8_t> heard;
    CalendarTime stamp = wired_ ? clock_.Read(nowNs) : CalendarTime{};
    for (uint32_t i = 0; i < count; i++) {
        TxRecord r;
        std::memcpy(r.data(), records + i * kTxRecordBytes, kTxRecordBytes);
        Sent(port, r, stamp, heard);
    }
    PackRxRecords(port == 1 ? 2 : 1, heard.data(), (uint32_t)(heard.size() / kRxRecordBytes), out);
}

void LoggerModel::PutOnWire(uint8_t port, const uint8_t *records, uint32_t count, uint64_t nowNs) {
    uint64_t &free = wireFreeNs_[wired_ ? 0 : port - 1];
    uint32_t rate = BitRate(port);
    for (uint32_t i = 0; i < count; i++) {
        TxRecord r;
        std::memcpy(r.data(), records + i * kTxRecordBytes, kTxRecordBytes);
        uint32_t idWord = ReadLe32(r.data() + CAN_TX_ID_WORD);
        uint32_t bits = CanFrameBits(idWord & CAN_ID_EXTENDED, idWord & CAN_ID_REMOTE,
                                     ReadLe32(r.data() + CAN_TX_LEN_WORD) & CAN_LENGTH_CODE_MASK);
        free = std::max(free, nowNs) + CanFrameNs(bits, rate);
        onWire_[port - 1].push_back({free, r});
    }
}

// Sends the frames whose time on the bus is over, oldest first; what the other port
// heard goes to the host a run of one port at a time.
void LoggerModel::SendFromWire(uint64_t nowNs, std::vector<Packet> &out) {
    for (;;) {
        int first = -1;
        for (int p = 0; p < 2; p++) {
            if (onWire_[p].empty() || onWire_[p].front().first > nowNs) continue;
            if (first < 0 || onWire_[p].front().first < onWire_[first].front().first) first = p;
        }
        if (first < 0) return;
        uint8_t port = (uint8_t)(first + 1);
        std::vector<uint8_t> heard;
        int other = 1 - first;
        do {
            uint64_t sentNs = onWire_[first].front().first;
            Sent(port, onWire_[first].front().second, wired_ ? clock_.Read(sentNs) : CalendarTime{}, heard);
            onWire_[first].pop_front();
        } while (!onWire_[first].empty() && onWire_[first].front().first <= nowNs &&
                 (onWire_[other].empty() || onWire_[other].front().first > onWire_[first].front().first));
        PackRxRecords(port == 1 ? 2 : 1, heard.data(), (uint32_t)(heard.size() / kRxRecordBytes), out);
    }
}

uint64_t LoggerModel::OnTime(uint64_t nowNs, std::vector<Packet> &out) {
    SendFromWire(nowNs, out);
    while (!delayed_.empty() && delayed_.front().first <= nowNs) {
        out.push_back(delayed_.front().second);
        delayed_.pop_front();
    }
    if (background_ && nextBackgroundNs_ <= nowNs) {
        SendBackground(nowNs, out);
        nextBackgroundNs_ += kBackgroundPeriodNs;
        if (nextBackgroundNs_ <= nowNs) nextBackgroundNs_ = nowNs + kBackgroundPeriodNs;  // no catching up
    }
    uint64_t next = background_ ? nextBackgroundNs_ : UINT64_MAX;
    if (!delayed_.empty()) next = std::min(next, delayed_.front().first);
    for (const auto &frames : onWire_)
        if (!frames.empty()) next = std::min(next, frames.front().first);
    return next;
}

// Every tick a standard frame on each port with a running counter; every fifth tick an
// extended frame as well.
void LoggerModel::SendBackground(uint64_t nowNs, std::vector<Packet> &out) {
    uint32_t tick = backgroundTicks_++;
    CalendarTime now = clock_.Read(nowNs);
    for (uint8_t port = 1; port <= 2; port++) {
        uint8_t records[2 * kRxRecordBytes];
        uint8_t data[8] = {};
        WriteLe32(data, tick);
        data[4] = port;
        data[5] = (uint8_t)(tick * 7);
        WriteRxRecord(records, 0x100u + port, 8, data, now);
        uint32_t count = 1;
        if (tick % 5 == 0) {
            uint8_t slow[8] = {};
            WriteLe32(slow, tick / 5);
            WriteRxRecord(records + kRxRecordBytes, CAN_ID_EXTENDED | (0x18FEF100u + port), 4, slow, now);
            count = 2;
        }
        PackRxRecords(port, records, count, out);
    }
}

bool LoggerModel::SetAnswerMode(int32_t mode, uint32_t value) {
    if (mode < 0 || mode > 3) return false;
    answerMode_ = mode;
    answerValue_ = value;
    return true;
}

void LoggerModel::SetWired(bool wired) {
    wired_ = wired;
}

bool LoggerModel::SetClockError(int32_t ratePpb, int64_t offsetNs, uint64_t nowNs) {
    if (ratePpb <= -1000000000 || ratePpb >= 1000000000) return false;
    using namespace std::chrono;
    int64_t wallNs = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    clock_.SetError(ratePpb, wallNs + offsetNs, nowNs);
    return true;
}

void LoggerModel::SetBackgroundTraffic(bool on, uint64_t nowNs) {
    background_ = on;
    nextBackgroundNs_ = nowNs + kBackgroundPeriodNs;
}

void LoggerModel::SetWireTiming(bool on) {
    wireTiming_ = on;
}

bool LoggerModel::WireTiming() const {
    return wireTiming_;
}

uint64_t LoggerModel::WireFreeNs() const {
    return std::max(wireFreeNs_[0], wireFreeNs_[1]);
}

bool LoggerModel::Receive(uint8_t port, const uint8_t *records, uint32_t count, std::vector<Packet> &out) {
    if (port != 1 && port != 2) return false;
    PackRxRecords(port, records, count, out);
    return true;
}

int32_t LoggerModel::TakeTransmitted(uint8_t port, uint8_t *records, uint32_t maxCount) {
    if (port != 1 && port != 2) return -1;
    std::deque<TxRecord> &sent = transmitted_[port - 1];
    uint32_t n = (uint32_t)std::min<size_t>(maxCount, sent.size());
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(records + i * kTxRecordBytes, sent.front().data(), kTxRecordBytes);
        sent.pop_front();
    }
    return (int32_t)n;
}

uint32_t LoggerModel::BitRate(uint8_t port) const {
    return settings_.ports[port == 2 ? 1 : 0].baud[0];
}

bool LoggerModel::Wired() const {
    return wired_;
}

uint32_t LoggerModel::SerialNumber() const {
    return serialNumber_;
}

uint16_t LoggerModel::ProductId() const {
    return productId_;
}

}  // namespace kelposim
