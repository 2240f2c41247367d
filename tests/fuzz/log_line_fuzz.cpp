// log_line_fuzz.cpp - the tool's candump log-line reader: a line of the plain shape
// with a frame the logger can send reads as that frame; whatever reads as a frame or
// an unsendable one has its stamp, interface and frame from the line's own fields, in
// full; every line the formatter writes reads back to its entry.
//
// Input: a log line, or (first byte 0xFF) the fields of an entry to format.
#include <string>
#include <vector>

#include "formats/frame_text.h"
#include "fuzz_check.h"

using kelpo::LogLine;
using kelpo::LogLineKind;

namespace {

// Fields separated by spaces and tabs, as candump writes them.
std::vector<std::string> Fields(const std::string &text) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", pos);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool Digits(const std::string &s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "(SECONDS.MICROS)" with 1 to 18 digits of seconds and 6 of microseconds.
bool PlainStamp(const std::string &stamp, int64_t &seconds, uint32_t &micros) {
    size_t dot = stamp.find('.');
    if (stamp.size() < 10 || stamp[0] != '(' || stamp.back() != ')' || dot == std::string::npos || dot > 19 ||
        !Digits(stamp, 1, dot) || stamp.size() - dot != 8 || !Digits(stamp, dot + 1, stamp.size() - 1))
        return false;
    seconds = std::stoll(stamp.substr(1, dot - 1));
    micros = (uint32_t)std::stoul(stamp.substr(dot + 1, 6));
    return true;
}

void Check(const std::string &line) {
    std::string text = line.substr(0, line.find('\0')), why;
    LogLine entry;
    LogLineKind kind = kelpo::ReadLogLine(line, entry, why);
    // The stamp runs from the first character that is no space or tab to the first ')';
    // the reader needs no space behind it.
    size_t begin = text.find_first_not_of(" \t"), close = text.find(')');
    bool stamped = begin != std::string::npos && close != std::string::npos && begin < close;
    std::vector<std::string> fields = Fields(stamped ? text.substr(close + 1) : text);
    fields.insert(fields.begin(), stamped ? text.substr(begin, close + 1 - begin) : std::string());
    int64_t seconds = 0;
    uint32_t micros = 0;
    kelpo::Frame frame;
    bool plain = fields.size() >= 3 && PlainStamp(fields[0], seconds, micros) && fields[1].size() <= 63;
    bool sendable = plain && kelpo::ParseFrame(fields[2], frame, why) && frame.length <= 8;
    if (sendable) FUZZ_CHECK(kind == LogLineKind::Frame, "'%s' not read as a frame: %s", text.c_str(), why.c_str());
    if (kind == LogLineKind::Bad) {
        FUZZ_CHECK(!why.empty(), "'%s' refused without a reason", text.c_str());
        return;
    }
    FUZZ_CHECK(plain, "'%s' read although it is not of the plain shape", text.c_str());
    FUZZ_CHECK(entry.seconds == seconds && entry.microseconds == micros && entry.interface == fields[1],
               "'%s': stamp or interface read as %lld.%06u '%s'", text.c_str(), (long long)entry.seconds,
               entry.microseconds, entry.interface.c_str());
    if (kind == LogLineKind::Unsendable) {
        FUZZ_CHECK(!why.empty() && !sendable, "'%s' unsendable (%s)", text.c_str(), why.c_str());
        return;
    }
    FUZZ_CHECK(sendable && entry.frame == frame, "'%s': the frame read is not the frame field", text.c_str());
}

void RoundTrip(const LogLine &entry) {
    std::string line = kelpo::FormatLogLine(entry), why;
    LogLine back;
    FUZZ_CHECK(kelpo::ReadLogLine(line, back, why) == LogLineKind::Frame, "'%s' does not read back: %s", line.c_str(),
               why.c_str());
    FUZZ_CHECK(back.seconds == entry.seconds && back.microseconds == entry.microseconds &&
                   back.interface == entry.interface && back.frame == entry.frame,
               "'%s' reads back differently", line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 1 && data[0] == 0xFF) {
        FuzzInput in(data + 1, size - 1);
        LogLine entry;
        uint64_t seconds = (uint64_t)in.Long() << 32 | in.Long();
        entry.seconds = (int64_t)(seconds % 1000000000000000000ULL);  // the reader's 18 digits
        entry.microseconds = in.Long() % 1000000;
        size_t nameLength = 1 + in.Byte() % 63;
        for (size_t i = 0; i < nameLength; i++) entry.interface += (char)('!' + in.Byte() % 94);
        uint8_t flags = in.Byte();
        entry.frame.extended = flags & 1;
        entry.frame.remote = flags & 2;
        entry.frame.identifier = in.Long() & (entry.frame.extended ? 0x1FFFFFFFu : 0x7FFu);
        entry.frame.length = (uint8_t)(in.Byte() % 9);
        in.Bytes(entry.frame.data, sizeof entry.frame.data);
        RoundTrip(entry);
        return 0;
    }
    Check(std::string((const char *)data, size));
    return 0;
}
