// logger_model.h - what one simulated KELPO logger does, apart from how its reports
// travel: its settings and clock, its answers to requests, its two CAN ports and
// their bus. The simulator build drives it in-process; the uhid device program drives
// it behind a real kernel HID device. Not thread-safe: its owner serialises calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelposim {

// One packet the logger sends to the host: the 1024 bytes behind the report ID.
using Packet = std::array<uint8_t, 1024>;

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
    // A few periodic frames on each port, standard and extended, with changing data.
    void SetBackgroundTraffic(bool on, uint64_t nowNs);

    // The logger receives count 24-byte receive records on port 1 or 2 and forwards
    // them in as few data packets as possible. Returns false for a bad port.
    bool Receive(uint8_t port, const uint8_t *records, uint32_t count, std::vector<Packet> &out);
    // Takes up to maxCount 16-byte transmit records the host sent for port, oldest
    // first. Returns the number taken, or -1 for a bad port.
    int32_t TakeTransmitted(uint8_t port, uint8_t *records, uint32_t maxCount);

    // The serial number the logger reports now (it follows a PK_SET of it).
    uint32_t SerialNumber() const;
    uint16_t ProductId() const;

private:
    struct State;
    std::vector<uint8_t> placeholder_;  // replaced by the implementation's own members
};

}  // namespace kelposim
