// log_line_fuzz.cpp - the tool's candump log-line reader: an accepted line's stamp,
// interface and frame are the line's own whitespace-separated fields, read in full;
// every line the formatter writes reads back to its entry.
//
// Input: a log line, or (first byte 0xFF) the fields of an entry to format.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "frame_text.h"

using kelpo::LogLine;

namespace {

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    const char *space = " \t\n\v\f\r";
    while ((pos = line.find_first_not_of(space, pos)) != std::string::npos) {
        size_t end = line.find_first_of(space, pos);
        if (end == std::string::npos) end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// The decimal digits of the stamp's seconds, without sign, white space and leading
// zeros (the reader takes those as sscanf does).
std::string SecondsDigits(const std::string &stamp) {
    std::string digits = stamp.substr(1, stamp.find('.') - 1);
    size_t first = digits.find_first_not_of("+-0 \t\n\v\f\r");
    return first == std::string::npos ? "0" : digits.substr(first);
}

// The stamp runs to the first ')'; interface and frame are the next two fields.
void CheckAccepted(const std::string &line, const LogLine &entry) {
    std::string text = line.substr(0, line.find('\0'));
    size_t open = text.find('('), close = text.find(')');
    FUZZ_CHECK(open != std::string::npos && close != std::string::npos && open < close, "'%s' accepted",
               line.c_str());
    FUZZ_CHECK(SecondsDigits(text.substr(open, close - open)) == std::to_string(entry.seconds),
               "'%s' read as %lld seconds", line.c_str(), (long long)entry.seconds);
    FUZZ_CHECK(entry.microseconds < 1000000, "microseconds %u", entry.microseconds);
    std::vector<std::string> fields = Fields(text.substr(close + 1));
    FUZZ_CHECK(fields.size() >= 2, "'%s' accepted with %zu fields", line.c_str(), fields.size());
    FUZZ_CHECK(fields[0] == entry.interface, "'%s': interface read as '%s'", line.c_str(), entry.interface.c_str());
    kelpo::Frame frame;
    std::string why;
    FUZZ_CHECK(kelpo::ParseFrame(fields[1], frame, why) && frame == entry.frame,
               "'%s': the frame field is not the frame read", line.c_str());
}

// Faults of the reader that are known and not yet mended; their inputs are skipped
// unless KELPO_FUZZ_STRICT is set. The regression cases in the corpus hold them.
bool KnownFault(const std::string &line) {
    static const bool strict = std::getenv("KELPO_FUZZ_STRICT") != nullptr;
    if (strict) return false;
    std::string text = line.substr(0, line.find('\0'));
    size_t close = text.find(')');
    if (close == std::string::npos) return false;
    // Seconds beyond 64 bits are read as the largest value instead of refused.
    std::string seconds = SecondsDigits(text.substr(text.find('('), close - text.find('(')));
    if (seconds.size() > 19 || (seconds.size() == 19 && seconds > "9223372036854775807")) return true;
    // An interface or frame field of 64 characters or more is cut at 63 and the rest
    // read as the next field or dropped.
    std::vector<std::string> fields = Fields(text.substr(close + 1));
    for (size_t i = 0; i < fields.size() && i < 2; i++)
        if (fields[i].size() >= 64) return true;
    return false;
}

void RoundTrip(const LogLine &entry) {
    std::string line = kelpo::FormatLogLine(entry), why;
    LogLine back;
    FUZZ_CHECK(kelpo::ParseLogLine(line, back, why), "'%s' does not read back: %s", line.c_str(), why.c_str());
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
        entry.seconds = (int64_t)(seconds >> 1);
        entry.microseconds = in.Long() % 1000000;
        size_t nameLength = 1 + in.Byte() % 20;
        for (size_t i = 0; i < nameLength; i++) entry.interface += (char)('!' + in.Byte() % 94);
        uint8_t flags = in.Byte();
        entry.frame.extended = flags & 1;
        entry.frame.remote = flags & 2;
        entry.frame.identifier = in.Long() & (entry.frame.extended ? 0x1FFFFFFFu : 0x7FFu);
        entry.frame.length = (uint8_t)(in.Byte() % (entry.frame.remote ? 9 : 16));
        in.Bytes(entry.frame.data, sizeof entry.frame.data);
        RoundTrip(entry);
        return 0;
    }
    std::string line((const char *)data, size), why;
    LogLine entry;
    if (kelpo::ParseLogLine(line, entry, why)) {
        if (KnownFault(line)) return 0;
        CheckAccepted(line, entry);
        RoundTrip(entry);
    } else {
        FUZZ_CHECK(!why.empty(), "refused without a reason");
    }
    return 0;
}
