// frame_text.cpp - parser and printer of cansend frames and candump log lines.
#include "formats/frame_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/number_text.h"

namespace kelpo {

namespace {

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
        if (i + 1 >= text.size() || HexDigitValue(text[i]) < 0 || HexDigitValue(text[i + 1]) < 0) {
            why = "data must be pairs of hexadecimal digits";
            return false;
        }
        if (count == 8) {
            why = "more than 8 data bytes";
            return false;
        }
        frame.data[count++] = static_cast<uint8_t>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1]));
        i += 2;
    }
    frame.length = static_cast<uint8_t>(count);
    if (i < text.size()) {
        int code = i + 2 == text.size() ? HexDigitValue(text[i + 1]) : -1;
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
    return a.extended == b.extended && a.remote == b.remote && a.identifier == b.identifier && a.length == b.length &&
           (a.remote || std::memcmp(a.data, b.data, a.DataBytes()) == 0);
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
        int digit = HexDigitValue(text[i]);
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
        for (int i = 0; i < frame.DataBytes(); ++i) at += std::snprintf(text + at, 3, "%02X", frame.data[i]);
        if (frame.length > 8) at += std::snprintf(text + at, 3, "_%X", frame.length);
    }
    return std::string(text, static_cast<size_t>(at));
}

namespace {

// "(SECONDS.MICROSECONDS)" with 1 to 18 digits of seconds, so that no stamp the reader
// takes overflows a 64-bit count of microseconds' seconds.
bool ReadStamp(const char *&p, LogLine &entry) {
    if (*p++ != '(') return false;
    int digits = 0;
    int64_t seconds = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 18) return false;
        seconds = seconds * 10 + (*p - '0');
    }
    if (digits == 0 || *p++ != '.') return false;
    uint32_t micros = 0;
    for (int i = 0; i < 6; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        micros = micros * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (*p++ != ')') return false;
    entry.seconds = seconds;
    entry.microseconds = micros;
    return true;
}

std::string Word(const char *&p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    return std::string(start, static_cast<size_t>(p - start));
}

}  // namespace

LogLineKind ReadLogLine(const std::string &line, LogLine &entry, std::string &why) {
    LogLine parsed;
    const char *p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    const bool stamped = ReadStamp(p, parsed);
    parsed.interface = stamped ? Word(p) : std::string();
    const std::string frameText = stamped ? Word(p) : std::string();
    if (!stamped || parsed.interface.empty() || parsed.interface.size() > 63 || frameText.empty()) {
        why = "not a candump log line: (SECONDS.MICROSECONDS) INTERFACE FRAME";
        return LogLineKind::Bad;
    }
    const size_t hash = frameText.find('#');
    if (hash != std::string::npos && frameText.compare(hash, 2, "##") == 0) {
        entry = parsed;
        why = "CAN FD frame";
        return LogLineKind::Unsendable;
    }
    uint32_t id = 0;
    bool hexId = hash == 8;
    for (size_t i = 0; hexId && i < hash; ++i) {
        int digit = HexDigitValue(frameText[i]);
        hexId = digit >= 0;
        id = id * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (hexId && (id & 0x20000000u) != 0) {  // SocketCAN's error flag
        entry = parsed;
        why = "error frame";
        return LogLineKind::Unsendable;
    }
    if (!ParseFrame(frameText, parsed.frame, why)) return LogLineKind::Bad;
    entry = parsed;
    if (parsed.frame.length > 8) {
        why = "length code above 8";
        return LogLineKind::Unsendable;
    }
    return LogLineKind::Frame;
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
    for (int i = 0; i < frame.DataBytes(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
        text += byte;
    }
    return text;
}

}  // namespace kelpo
