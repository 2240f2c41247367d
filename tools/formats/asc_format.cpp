// asc_format.cpp - Vector's ASC text trace: a header with the start date, then one
// line an event, "   0.001234 1  123             Rx   d 4 DE AD BE EF", its time in
// seconds since the trigger block's start. Written as python-can and Vector's tools
// write it (hexadecimal, absolute times); read in hex or decimal, with absolute or
// relative times, skipping the events that are no CAN frames.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "formats/capture_time.h"
#include "formats/format_codecs.h"
#include "formats/number_text.h"

namespace kelpo {

namespace {

const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun Jan 03 09:41:00.123 am 2027", the local time of a whole millisecond.
std::string AscDate(int64_t stampUs) {
    const CalendarTime t = LocalCalendar(stampUs);
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d.%03d %s %d", kWeekdays[t.weekday], kMonths[t.month - 1],
                  t.day, hour12, t.minute, t.second, t.millisecond, t.hour < 12 ? "am" : "pm", t.year);
    return text;
}

class AscWriter : public CaptureWriter {
public:
    void Begin(int64_t startUs, std::string &out) override {
        startUs_ = FloorToMillisecond(startUs);
        const std::string date = AscDate(startUs_);
        out += "date " + date + "\n";
        out += "base hex  timestamps absolute\n";
        out += "internal events logged\n";
        out += "// version 9.0.0\n";
        out += "// written by kelpo dump: channels 1 and 2 are the logger's ports\n";
        out += "Begin Triggerblock " + date + "\n";
        out += "   0.000000 Start of measurement\n";
    }

    void Add(const CapturedFrame &captured, std::string &out) override {
        const Frame &frame = captured.frame;
        char line[128];
        // Frames stamped before the file's start (a clock set back) stand at its start.
        const int64_t us = captured.stampUs > startUs_ ? captured.stampUs - startUs_ : 0;
        char id[16];
        std::snprintf(id, sizeof id, frame.extended ? "%Xx" : "%X", static_cast<unsigned>(frame.identifier));
        int n =
            std::snprintf(line, sizeof line, "%4lld.%06u %u  %-15s Rx   %c %X", static_cast<long long>(us / 1000000),
                          static_cast<unsigned>(us % 1000000), static_cast<unsigned>(captured.channel), id,
                          frame.remote ? 'r' : 'd', static_cast<unsigned>(frame.length));
        const int bytes = frame.remote ? 0 : (frame.length > 8 ? 8 : frame.length);
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < bytes; ++i) {
            line[n++] = ' ';
            line[n++] = kHex[frame.data[i] >> 4];
            line[n++] = kHex[frame.data[i] & 15];
        }
        line[n++] = '\n';
        out.append(line, static_cast<size_t>(n));
    }

    bool Gap(uint32_t, int64_t fromUs, int64_t, const std::string &what, std::string &out) override {
        const int64_t us = fromUs > startUs_ ? fromUs - startUs_ : 0;
        out += "// ";
        AppendMicros(out, us);
        out += " " + what + "\n";
        return true;
    }

    void Finish(std::string &out) override { out += "End TriggerBlock\n"; }

private:
    int64_t startUs_ = 0;
};

// "Sun Jan 03 09:41:00.123 am 2027" or without the weekday, the fraction or am/pm.
bool ParseAscDate(const std::string &text, int64_t &stampUs) {
    std::vector<std::string> f;
    SplitFields(text, f);
    if (!f.empty() && f[0].size() == 3 && !std::isdigit(static_cast<unsigned char>(f[0][0])) && f.size() >= 5)
        f.erase(f.begin());  // the weekday
    if (f.size() < 4) return false;
    CalendarTime t;
    t.month = 0;
    for (int i = 0; i < 12; ++i) {
        if (f[0] == kMonths[i]) t.month = i + 1;
    }
    char tail = 0;
    int hour = 0, minute = 0, second = 0, year = 0, day = 0;
    unsigned fraction = 0;
    int fractionDigits = 0;
    if (t.month == 0 || std::sscanf(f[1].c_str(), "%d%c", &day, &tail) != 1) return false;
    if (std::sscanf(f[2].c_str(), "%d:%d:%d%c", &hour, &minute, &second, &tail) == 4) {
        const size_t dot = f[2].find('.');
        if (tail != '.' || dot == std::string::npos) return false;
        for (size_t i = dot + 1; i < f[2].size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(f[2][i]))) return false;
            if (fractionDigits < 3) fraction = fraction * 10 + static_cast<unsigned>(f[2][i] - '0');
            ++fractionDigits;
        }
        while (fractionDigits < 3) fraction *= 10, ++fractionDigits;
    } else if (std::sscanf(f[2].c_str(), "%d:%d:%d%c", &hour, &minute, &second, &tail) != 3) {
        return false;
    }
    size_t next = 3;
    if (f[3] == "am" || f[3] == "pm" || f[3] == "AM" || f[3] == "PM") {
        if (hour < 1 || hour > 12) return false;
        hour = hour % 12 + (f[3][0] == 'p' || f[3][0] == 'P' ? 12 : 0);
        ++next;
    }
    if (next >= f.size() || std::sscanf(f[next].c_str(), "%d%c", &year, &tail) != 1) return false;
    t.year = year;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.millisecond = static_cast<int>(fraction);
    return CalendarMoment(t, stampUs);
}

bool ReadNumber(const std::string &text, int base, uint32_t max, uint32_t &value) {
    return ReadDigits(text, base, max, value);
}

bool StartsWithWord(const std::string &line, const char *word) {
    const size_t n = std::strlen(word);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != word[i]) return false;
    }
    return line.size() == n || line[n] == ' ' || line[n] == '\t';
}

class AscReader : public CaptureReader {
public:
    explicit AscReader(ByteSource &source) : lines_(source) {}

    bool Next(CaptureEntry &entry) override {
        std::string line;
        while (lines_.Next(line)) {
            const size_t begin = line.find_first_not_of(" \t");
            if (begin == std::string::npos) continue;
            line.erase(0, begin);
            if (line.compare(0, 2, "//") == 0) continue;
            if (!std::isdigit(static_cast<unsigned char>(line[0]))) {
                Header(line);
                continue;
            }
            if (!seenHeader_) Fail("not an ASC file: no date, base or Begin Triggerblock line before the first event");
            if (Event(line, entry)) return true;
        }
        return false;
    }

    std::string Where() const override { return lines_.Where(); }

private:
    [[noreturn]] void Fail(const std::string &why) const { throw FormatError(lines_.Where(), why); }

    void Header(const std::string &line) {
        std::vector<std::string> &f = fields_;
        SplitFields(line, f);
        if (StartsWithWord(line, "date") || StartsWithWord(line, "begin")) {
            const bool trigger = StartsWithWord(line, "begin");
            if (trigger && (f.size() < 2 || (f[1] != "Triggerblock" && f[1] != "TriggerBlock"))) {
                Fail("not an ASC line: '" + line.substr(0, 40) + "'");
            }
            const std::string rest = trigger ? line.substr(line.find(f[1]) + f[1].size()) : line.substr(4);
            int64_t stamp = 0;
            if (!ParseAscDate(rest, stamp)) {
                // A trigger block without a date keeps the file's.
                if (!trigger || rest.find_first_not_of(" \t") != std::string::npos)
                    Fail("a date that does not read: '" + rest.substr(0, 40) + "'");
            } else {
                startUs_ = stamp;
            }
            previousUs_ = 0;
            seenHeader_ = true;
        } else if (StartsWithWord(line, "base")) {
            if (f.size() < 2 || (f[1] != "hex" && f[1] != "dec")) Fail("base is hex or dec");
            decimal_ = f[1] == "dec";
            relative_ = f.size() >= 4 && f[2] == "timestamps" && f[3] == "relative";
            seenHeader_ = true;
        } else if (StartsWithWord(line, "end") || StartsWithWord(line, "internal") || StartsWithWord(line, "no")) {
            // "End TriggerBlock", "internal events logged", "no internal events logged"
        } else {
            Fail("not an ASC line: '" + line.substr(0, 40) + "'");
        }
    }

    bool Number(const std::string &text, uint32_t limit, uint32_t &value) const {
        return ReadNumber(text, decimal_ ? 10 : 16, limit, value);
    }

    // True for a CAN frame (sendable or not); false for the events that are not one.
    bool Event(const std::string &line, CaptureEntry &entry) {
        std::vector<std::string> &f = fields_;
        SplitFields(line, f);
        int64_t us = 0;
        if (!ParseDecimalMicros(f[0], false, 1000000, us)) Fail("a time that does not read: '" + f[0] + "'");
        // Relative times add up; past 2^61 us (73,000 years) they stand still.
        const int64_t stamp = relative_ ? std::min(previousUs_ + us, int64_t(1) << 61) : us;
        previousUs_ = stamp;
        if (f.size() < 3) return false;
        entry = CaptureEntry();
        entry.stampUs = startUs_ + stamp;
        uint32_t channel = 0;
        if (f[1] == "CANFD") {
            if (!ReadNumber(f.size() > 2 ? f[2] : "", 10, 255, channel)) return false;
            entry.interface = ChannelInterface(channel);
            entry.sendable = false;
            entry.why = "CAN FD";
            return true;
        }
        if (!ReadNumber(f[1], 10, 255, channel)) return false;  // "CAN 1 Status:..." and the like
        entry.interface = ChannelInterface(channel);
        if (f[2] == "ErrorFrame") {
            entry.sendable = false;
            entry.why = "an error frame";
            return true;
        }
        if (f.size() < 4 || (f[3] != "Rx" && f[3] != "Tx")) return false;  // statistics and other events
        Frame &frame = entry.frame;
        std::string id = f[2];
        frame.extended = !id.empty() && (id.back() == 'x' || id.back() == 'X');
        if (frame.extended) id.pop_back();
        uint32_t value = 0;
        if (!Number(id, frame.extended ? 0x1FFFFFFF : 0x7FF, value))
            Fail("an identifier that does not read: '" + f[2] + "'");
        frame.identifier = static_cast<uint32_t>(value);
        if (f.size() < 6 || (f[4] != "d" && f[4] != "r" && f[4] != "D" && f[4] != "R")) {
            if (f.size() >= 5 && f[4] == "r") return true;  // "r" without a length: length 0
            Fail("a frame line without d or r and a length");
        }
        frame.remote = f[4] == "r" || f[4] == "R";
        if (!ReadNumber(f[5], 16, 15, value)) Fail("a length code that does not read (0 to F): '" + f[5] + "'");
        frame.length = static_cast<uint8_t>(value);
        const size_t bytes = frame.remote ? 0 : (frame.length > 8 ? 8 : frame.length);
        if (f.size() < 6 + bytes) {
            Fail("length " + std::to_string(frame.length) + " but " + std::to_string(f.size() - 6) + " data bytes");
        }
        for (size_t i = 0; i < bytes; ++i) {
            if (!Number(f[6 + i], 0xFF, value)) Fail("a data byte that does not read: '" + f[6 + i] + "'");
            frame.data[i] = static_cast<uint8_t>(value);
        }
        if (frame.length > 8) {
            entry.sendable = false;
            entry.why = "length code " + std::to_string(frame.length) + " above 8";
        }
        return true;
    }

    LineSource lines_;
    std::vector<std::string> fields_;
    int64_t startUs_ = 0, previousUs_ = 0;
    bool decimal_ = false, relative_ = false, seenHeader_ = false;
};

}  // namespace

std::unique_ptr<CaptureWriter> MakeAscWriter() {
    return std::make_unique<AscWriter>();
}

std::unique_ptr<CaptureReader> MakeAscReader(ByteSource &source) {
    return std::make_unique<AscReader>(source);
}

}  // namespace kelpo
