// logger_model.h - what one simulated KELPO logger does, apart from how its reports
// travel: its settings and clock, its answers to requests, its two CAN ports and
// their bus. The simulator build drives it in-process; the uhid device program drives
// it behind a real kernel HID device. Not thread-safe: its owner serialises calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "protocol/wire_records.h"
#include "sim/logger_clock.h"

namespace kelposim {

// One packet the logger sends to the host: the 1024 bytes behind the report ID.
using Packet = std::array<uint8_t, 1024>;

// Packet kinds and the packet codes the logger knows.
constexpr uint8_t kKindGet = 0x24;
constexpr uint8_t kKindSet = 0x23;
constexpr uint8_t kKindData = 0x3A;
constexpr uint8_t kKindAck = 0x21;
constexpr uint8_t kKindNak = 0x3F;
constexpr uint16_t kDataRxPort1 = 0x10;  // + port - 1: receive records to the host
constexpr uint16_t kDataReset = 0xE0;

// Status bytes of the logger's own refusals.
constexpr uint8_t kStatusUnknownRequest = 0x02;  // a PK_GET or PK_SET code it does not know
constexpr uint8_t kStatusShortPayload = 0x03;    // a PK_SET whose payload is too short

// The records' layout: protocol/wire_records.h.
constexpr uint32_t kRxRecordBytes = CAN_RX_RECORD_BYTES;
constexpr uint32_t kTxRecordBytes = CAN_TX_RECORD_BYTES;
using TxRecord = std::array<uint8_t, kTxRecordBytes>;
constexpr uint32_t kRxRecordsPerPacket = 42;         // 1008 of the 1018 payload bytes
constexpr size_t kTransmittedKept = 131072;          // per port, the most recent
constexpr uint64_t kBackgroundPeriodNs = 100000000;  // 100 ms

struct PortSettings {
    uint8_t baudSW;
    uint16_t mode[2];
    uint32_t status[2];
    uint32_t userBaud[2];  // UDefBaudSP
    uint32_t baud[2];      // BaudSP
    uint8_t filter;
    uint32_t filterWord[2];
};

struct ModuleSettings {
    uint16_t firmwareVersion;
    uint16_t batteryCount;
    uint32_t moduleStatus;
    uint8_t led;
    uint8_t qcLedFlag;
    PortSettings ports[2];
};

// The settings a logger has when plugged in and after a module reset.
ModuleSettings DefaultSettings();

class LoggerModel {
public:
    LoggerModel(uint16_t productId, uint32_t serialNumber);

    // One output report from the host (report ID first; length is normally 1025).
    // Immediate answers and frames forwarded from the wired bus are appended to out;
    // delayed answers wait for OnTime.
    void OnOutputReport(const uint8_t *report, size_t length, uint64_t nowNs, std::vector<Packet> &out);

    // Timed work due by nowNs (delayed answers, background traffic) is appended to out.
    // Returns the time of the next timed work, or UINT64_MAX when none is planned.
    uint64_t OnTime(uint64_t nowNs, std::vector<Packet> &out);

    // mode 0 normal, 1 PK_NAK with status value & 0xFF, 2 silent, 3 answer after value
    // ms. Returns false for an unknown mode.
    bool SetAnswerMode(int32_t mode, uint32_t value);
    void SetWired(bool wired);
    // The clock reads the host's wall-clock time plus offsetNs from nowNs on, and runs
    // ratePpb parts per billion fast (negative: slow). False for a rate of 100 % or more
    // either way.
    bool SetClockError(int32_t ratePpb, int64_t offsetNs, uint64_t nowNs);
    // A few periodic frames on each port, standard and extended, with changing data.
    void SetBackgroundTraffic(bool on, uint64_t nowNs);
    // Wire timing on: each frame the host sends holds its bus for its time at the port's
    // bit rate (can_wire.h), after the frames before it; a wired logger's two ports share
    // one bus. A frame counts as sent (TakeTransmitted, heard on the other port, stamped)
    // when its time is over, by OnTime. Off (the default): every frame goes at once.
    void SetWireTiming(bool on);
    bool WireTiming() const;
    // When the bus will have sent every frame the logger holds (in the past: idle).
    uint64_t WireFreeNs() const;

    // The logger receives count 24-byte receive records on port 1 or 2 and forwards
    // them in as few data packets as possible. Returns false for a bad port.
    bool Receive(uint8_t port, const uint8_t *records, uint32_t count, std::vector<Packet> &out);
    // Takes up to maxCount 16-byte transmit records the host sent for port, oldest
    // first. Returns the number taken, or -1 for a bad port.
    int32_t TakeTransmitted(uint8_t port, uint8_t *records, uint32_t maxCount);

    // The first word of the port's BaudSP pair (1 or 2), taken as its bit rate in bits
    // a second.
    uint32_t BitRate(uint8_t port) const;
    bool Wired() const;
    // The serial number the logger reports now (it follows a PK_SET of it).
    uint32_t SerialNumber() const;
    uint16_t ProductId() const;

private:
    void HandleRequest(uint8_t kind, uint16_t code, const uint8_t *payload, uint32_t length, uint64_t nowNs,
                       std::vector<Packet> &out);
    Packet AnswerGet(uint16_t code, uint64_t nowNs);
    Packet AnswerSet(uint16_t code, const uint8_t *payload, uint32_t length, uint64_t nowNs);
    void Transmit(uint8_t port, const uint8_t *records, uint32_t count, uint64_t nowNs, std::vector<Packet> &out);
    void PutOnWire(uint8_t port, const uint8_t *records, uint32_t count, uint64_t nowNs);
    void SendFromWire(uint64_t nowNs, std::vector<Packet> &out);
    void Sent(uint8_t port, const TxRecord &record, const CalendarTime &stamp, std::vector<uint8_t> &heard);
    void SendBackground(uint64_t nowNs, std::vector<Packet> &out);

    uint16_t productId_;
    uint32_t serialNumber_;
    ModuleSettings settings_;
    LoggerClock clock_;
    int32_t answerMode_ = 0;
    uint32_t answerValue_ = 0;
    bool wired_ = true;
    bool background_ = false;
    uint64_t nextBackgroundNs_ = 0;
    uint32_t backgroundTicks_ = 0;
    // Answers held back by answer mode 3, in the order they fall due.
    std::deque<std::pair<uint64_t, Packet>> delayed_;
    std::deque<TxRecord> transmitted_[2];
    // Wire timing: the frames each port holds, with the time each leaves its bus.
    bool wireTiming_ = false;
    std::deque<std::pair<uint64_t, TxRecord>> onWire_[2];
    uint64_t wireFreeNs_[2] = {0, 0};  // per port; wired, both ports use the first
};

}  // namespace kelposim
