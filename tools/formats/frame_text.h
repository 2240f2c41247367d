// frame_text.h - CAN frames as text, shared by send, gen, replay and dump: cansend's
// frame syntax and candump's log lines. Parsing and formatting are exact inverses for
// every text the formatter writes.
//
//   123#DEADBEEF        standard frame (1 to 3 hex digits of identifier), 4 data bytes
//   1F334455#1122       extended frame (4 to 8 hex digits), 2 data bytes
//   123#                no data
//   123#R   123#R4      remote frame, data length code 0 or 4
//   123#DE.AD.BE.EF     dots between data bytes are allowed
//   123#1122334455667788_C   8 data bytes with data length code 12 (9 to 15)
//
//   (1735000000.123456) can1 123#DEADBEEF    one candump log line
#pragma once

#include <cstdint>
#include <string>

namespace kelpo {

struct Frame {
    bool extended = false;
    bool remote = false;
    uint32_t identifier = 0;  // 11 bits standard, 29 bits extended
    uint8_t length = 0;       // data length code 0..15; min(length, 8) data bytes
    uint8_t data[8] = {};

    // The data bytes the length code stands for, min(length, 8): those of data a data
    // frame carries (a remote frame asks for that many and carries none).
    uint8_t DataBytes() const { return length > 8 ? 8 : length; }
};

bool operator==(const Frame &a, const Frame &b);

// Reads cansend's syntax. Returns false with the reason in why.
bool ParseFrame(const std::string &text, Frame &frame, std::string &why);

// Writes cansend's syntax: 3 identifier digits for a standard frame, 8 for an
// extended one, data in upper-case hexadecimal without dots.
std::string FormatFrame(const Frame &frame);

struct LogLine {
    int64_t seconds = 0;  // seconds since 1970
    uint32_t microseconds = 0;
    std::string interface;
    Frame frame;
};

enum class LogLineKind { Frame, Unsendable, Bad };

// Reads one candump log line ("(SECONDS.MICROS) IFACE FRAME", trailing text after the
// frame is ignored as candump's readers do; at most 18 digits of seconds). The
// well-formed lines of frames a logger cannot send (CAN FD "##", error frames, length
// codes 9 to 15) are Unsendable, with stamp and interface read. Unsendable and Bad
// give the reason in why.
LogLineKind ReadLogLine(const std::string &line, LogLine &entry, std::string &why);

// Writes one candump log line without the newline.
std::string FormatLogLine(const LogLine &entry);

// "DE AD BE EF" or "remote request", for the human view.
std::string FormatDataBytes(const Frame &frame);

}  // namespace kelpo
