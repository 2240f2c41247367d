// frame_text.cpp - parser and printer of cansend frames and candump log lines.
#include "frame_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelpo {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int DataBytes(const Frame &frame) { return frame.length > 8 ? 8 : frame.length; }

// The data part after '#': hex byte pairs with optional dots, or R[digit], and an
// optional "_X" length code of 9..15 behind 8 data bytes.
bool ParseData(const std::string &text, Frame &frame, std::string &why) {
    if (!text.empty() && (text[0] == 'R' || text[0] == 'r')) {
        frame.remote = true;
        if (text.size() == 1) return true;
        if (text.size() == 2 && text[1] >= '0' && text[1] <= '8') {
            frame.length = static_cast<uint8_t>(text[1] - '0');
            return true;
        }
        why = "a remote frame takes R or R followed by a length 0 to 8";
        return false;
    }
    size_t i = 0;
    int count = 0;
    while (i < text.size() && text[i] != '_') {
        if (text[i] == '.') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || HexValue(text[i]) < 0 || HexValue(text[i + 1]) < 0) {
            why = "data must be pairs of hexadecimal digits";
            return false;
        }
        if (count == 8) {
            why = "more than 8 data bytes";
            return false;
        }
        frame.data[count++] = static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
        i += 2;
    }
    frame.length = static_cast<uint8_t>(count);
    if (i < text.size()) {
        int code = i + 2 == text.size() ? HexValue(text[i + 1]) : -1;
        if (count != 8 || code < 9) {
            why = "a length code _9 to _F may only follow 8 data bytes";
            return false;
        }
        frame.length = static_cast<uint8_t>(code);
    }
    return true;
}

}  // namespace

bool operator==(const Frame &a, const Frame &b) {
    return a.extended == b.extended && a.remote == b.remote && a.identifier == b.identifier &&
           a.length == b.length && (a.remote || std::memcmp(a.data, b.data, DataBytes(a)) == 0);
}

bool ParseFrame(const std::string &text, Frame &frame, std::string &why) {
    Frame parsed;
    size_t hash = text.find('#');
    if (hash == std::string::npos) {
        why = "expected IDENTIFIER#DATA, as in 123#DEADBEEF";
        return false;
    }
    if (text.compare(hash, 2, "##") == 0) {
        why = "CAN FD frames (##) are not supported";
        return false;
    }
    if (hash == 0 || hash > 8) {
        why = "the identifier takes 1 to 8 hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < hash; ++i) {
        int digit = HexValue(text[i]);
        if (digit < 0) {
            why = "the identifier takes hexadecimal digits";
            return false;
        }
        parsed.identifier = parsed.identifier * 16 + static_cast<uint32_t>(digit);
    }
    parsed.extended = hash > 3;
    if (parsed.extended ? parsed.identifier > 0x1FFFFFFF : parsed.identifier > 0x7FF) {
        why = parsed.extended ? "an extended identifier is at most 1FFFFFFF" : "a standard identifier is at most 7FF";
        return false;
    }
    if (!ParseData(text.substr(hash + 1), parsed, why)) return false;
    frame = parsed;
    return true;
}

std::string FormatFrame(const Frame &frame) {
    char text[40];
    int at = std::snprintf(text, sizeof text, frame.extended ? "%08X#" : "%03X#", frame.identifier);
    if (frame.remote) {
        text[at++] = 'R';
        if (frame.length > 0 && frame.length <= 8) text[at++] = static_cast<char>('0' + frame.length);
    } else {
        for (int i = 0; i < DataBytes(frame); ++i) at += std::snprintf(text + at, 3, "%02X", frame.data[i]);
        if (frame.length > 8) at += std::snprintf(text + at, 3, "_%X", frame.length);
    }
    return std::string(text, static_cast<size_t>(at));
}

bool ParseLogLine(const std::string &line, LogLine &entry, std::string &why) {
    long long seconds = 0;
    char micros[8] = {};
    char interface[64] = {};
    char frameText[64] = {};
    if (std::sscanf(line.c_str(), " (%lld.%7[0-9]) %63s %63s", &seconds, micros, interface, frameText) != 4 ||
        std::strlen(micros) != 6 || seconds < 0) {
        why = "not a candump log line: (SECONDS.MICROSECONDS) INTERFACE FRAME";
        return false;
    }
    LogLine parsed;
    parsed.seconds = seconds;
    parsed.microseconds = static_cast<uint32_t>(std::strtoul(micros, nullptr, 10));
    parsed.interface = interface;
    if (!ParseFrame(frameText, parsed.frame, why)) return false;
    entry = parsed;
    return true;
}

std::string FormatLogLine(const LogLine &entry) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "(%010lld.%06u) ", static_cast<long long>(entry.seconds),
                  static_cast<unsigned>(entry.microseconds));
    return stamp + entry.interface + " " + FormatFrame(entry.frame);
}

std::string FormatDataBytes(const Frame &frame) {
    if (frame.remote) return "remote request";
    std::string text;
    char byte[4];
    for (int i = 0; i < DataBytes(frame); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
        text += byte;
    }
    return text;
}

}  // namespace kelpo
