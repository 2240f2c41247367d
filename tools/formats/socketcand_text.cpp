// socketcand_text.cpp - splitting, reading and writing socketcand messages.
#include "formats/socketcand_text.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace kelpo::serve {

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The words between "<" and ">"; false when the message is not so framed or holds a
// bracket inside.
bool Words(const std::string &message, std::vector<std::string> &words) {
    if (message.size() < 2 || message.front() != '<' || message.back() != '>') return false;
    std::string word;
    for (size_t i = 1; i + 1 < message.size(); ++i) {
        const char c = message[i];
        if (c == '<' || c == '>') return false;
        if (Blank(c)) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return true;
}

bool ReadUnsigned(const std::string &text, int base, uint64_t max, uint64_t &value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        const int digit = HexValue(c);
        if (digit < 0 || digit >= base) return false;
        if (static_cast<uint64_t>(digit) > max ||
            value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// An identifier: 8 hexadecimal digits, or a value above 7FF, is an extended one.
bool ReadIdentifier(const std::string &text, Frame &frame, std::string &why) {
    uint64_t value = 0;
    if (text.size() > 8 || !ReadUnsigned(text, 16, 0x1FFFFFFF, value)) {
        why = "bad identifier '" + text + "' (hexadecimal, at most 1FFFFFFF)";
        return false;
    }
    frame.identifier = static_cast<uint32_t>(value);
    frame.extended = text.size() == 8 || value > 0x7FF;
    return true;
}

// "ID DLC B0 B1 ..." starting at words[at]; remote frames carry no bytes.
bool ReadFrame(const std::vector<std::string> &words, size_t at, bool remote, Frame &frame, std::string &why) {
    const std::string &verb = words[0];
    if (words.size() < at + 2) {
        why = verb + " needs an identifier and a length";
        return false;
    }
    if (!ReadIdentifier(words[at], frame, why)) return false;
    uint64_t length = 0;
    if (!ReadUnsigned(words[at + 1], 10, 8, length) || words[at + 1].size() > 2) {
        why = "bad length '" + words[at + 1] + "' (0 to 8)";
        return false;
    }
    frame.length = static_cast<uint8_t>(length);
    frame.remote = remote;
    const size_t bytes = words.size() - at - 2;
    if (bytes != (remote ? 0 : length)) {
        why = remote ? verb + " takes no data bytes"
                     : verb + " has " + std::to_string(bytes) + " data bytes for length " + std::to_string(length);
        return false;
    }
    for (size_t i = 0; i < bytes; ++i) {
        uint64_t byte = 0;
        const std::string &text = words[at + 2 + i];
        if (text.size() > 2 || !ReadUnsigned(text, 16, 0xFF, byte)) {
            why = "bad data byte '" + text + "' (one or two hexadecimal digits)";
            return false;
        }
        frame.data[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// "SECS USECS" at words[at].
bool ReadInterval(const std::vector<std::string> &words, size_t at, uint64_t &intervalUs, std::string &why) {
    uint64_t seconds = 0, micros = 0;
    if (!ReadUnsigned(words[at], 10, 0xFFFFFFFF, seconds) || !ReadUnsigned(words[at + 1], 10, 0xFFFFFFFF, micros)) {
        why = "bad interval '" + words[at] + " " + words[at + 1] + "' (seconds and microseconds)";
        return false;
    }
    intervalUs = seconds * 1000000 + micros;
    return true;
}

bool Expect(const std::vector<std::string> &words, size_t count, const char *form, std::string &why) {
    if (words.size() == count) return true;
    why = std::string("expected ") + form;
    return false;
}

}  // namespace

void MessageSplitter::Feed(const char *data, size_t size) {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 4096) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

MessageSplitter::Next MessageSplitter::Take(std::string &message) {
    bool garbage = false;
    while (start_ < buffer_.size() && buffer_[start_] != '<') {
        garbage = garbage || !Blank(buffer_[start_]);
        ++start_;
    }
    if (garbage) return Next::Garbage;
    if (start_ == buffer_.size()) return Next::NeedMore;
    const size_t end = buffer_.find('>', start_ + 1);
    if (end == std::string::npos) return buffer_.size() - start_ >= kMaxMessage ? Next::TooLong : Next::NeedMore;
    if (end - start_ + 1 > kMaxMessage) return Next::TooLong;
    message.assign(buffer_, start_, end - start_ + 1);
    start_ = end + 1;
    return Next::Message;
}

bool ParseCommand(const std::string &message, Command &command, std::string &why) {
    std::vector<std::string> words;
    if (!Words(message, words)) {
        why = "a message is one '<', words, and one '>'";
        return false;
    }
    if (words.empty()) {
        why = "empty message";
        return false;
    }
    command = Command();
    const std::string &verb = words[0];
    struct Simple {
        const char *word;
        Verb verb;
    };
    static const Simple kSimple[] = {{"rawmode", Verb::RawMode},
                                     {"bcmmode", Verb::BcmMode},
                                     {"controlmode", Verb::ControlMode},
                                     {"echo", Verb::Echo}};
    for (const Simple &simple : kSimple) {
        if (verb != simple.word) continue;
        command.verb = simple.verb;
        return Expect(words, 1, (std::string("< ") + simple.word + " >").c_str(), why);
    }
    if (verb == "open") {
        command.verb = Verb::Open;
        if (!Expect(words, 2, "< open BUS >", why)) return false;
        if (words[1].size() > kMaxBusName) {
            why = "bus name longer than 16 characters";
            return false;
        }
        command.bus = words[1];
        return true;
    }
    if (verb == "send" || verb == "sendrtr" || verb == "update") {
        command.verb = verb == "send" ? Verb::Send : verb == "sendrtr" ? Verb::SendRtr : Verb::Update;
        return ReadFrame(words, 1, verb == "sendrtr", command.frame, why);
    }
    if (verb == "add") {
        command.verb = Verb::Add;
        if (words.size() < 5) {
            why = "expected < add SECS USECS ID DLC DATA... >";
            return false;
        }
        if (!ReadInterval(words, 1, command.intervalUs, why) || !ReadFrame(words, 3, false, command.frame, why)) {
            return false;
        }
        if (command.intervalUs == 0) {
            why = "a cyclic send needs an interval above 0";
            return false;
        }
        return true;
    }
    if (verb == "delete" || verb == "unsubscribe") {
        command.verb = verb == "delete" ? Verb::Delete : Verb::Unsubscribe;
        if (!Expect(words, 2, verb == "delete" ? "< delete ID >" : "< unsubscribe ID >", why)) return false;
        return ReadIdentifier(words[1], command.frame, why);
    }
    if (verb == "subscribe") {
        command.verb = Verb::Subscribe;
        if (!Expect(words, 4, "< subscribe SECS USECS ID >", why)) return false;
        return ReadInterval(words, 1, command.intervalUs, why) && ReadIdentifier(words[3], command.frame, why);
    }
    if (verb == "statistics") {
        command.verb = Verb::Statistics;
        uint64_t ms = 0;
        if (!Expect(words, 2, "< statistics MS >", why)) return false;
        if (!ReadUnsigned(words[1], 10, 0xFFFFFFFF, ms)) {
            why = "bad interval '" + words[1] + "' (milliseconds)";
            return false;
        }
        command.statisticsMs = static_cast<uint32_t>(ms);
        return true;
    }
    static const char *const kUnsupported[] = {"filter", "muxfilter", "isotpmode", "isotpconf", "sendpdu", "fdsend"};
    for (const char *word : kUnsupported) {
        if (verb != word) continue;
        command.verb = Verb::Unsupported;
        command.word = verb;
        return true;
    }
    if (words.size() >= 2 && (words[1] == "B" || words[1] == "C")) {
        command.verb = Verb::BusSettings;
        command.bus = verb;
        return true;
    }
    why = "unknown command '" + verb.substr(0, 32) + "'";
    return false;
}

void AppendFrameMessage(std::string &out, const Frame &frame, int64_t stampUs) {
    char text[96];
    const int64_t seconds = stampUs >= 0 ? stampUs / 1000000 : -((-stampUs + 999999) / 1000000);
    const long micros = static_cast<long>(stampUs - seconds * 1000000);
    int n = std::snprintf(
        text, sizeof text,
        frame.extended ? "< %s %08" PRIX32 " %" PRId64 ".%06ld " : "< %s %03" PRIX32 " %" PRId64 ".%06ld ",
        frame.remote ? "rtr" : "frame", frame.identifier, seconds, micros);
    if (frame.remote) {
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%u >", frame.length);
    } else {
        static const char kDigits[] = "0123456789ABCDEF";
        const int bytes = frame.DataBytes();
        for (int i = 0; i < bytes; ++i) {
            text[n++] = kDigits[frame.data[i] >> 4];
            text[n++] = kDigits[frame.data[i] & 15];
        }
        // A frame without data keeps its empty data field: "< frame 123 1.000000  >".
        text[n++] = ' ';
        text[n++] = '>';
    }
    out.append(text, static_cast<size_t>(n));
}

void AppendErrorMessage(std::string &out, const std::string &text) {
    out += "< error ";
    for (char c : text) out += (c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    out += " >";
}

void AppendStatMessage(std::string &out, uint64_t rxBytes, uint64_t rxFrames, uint64_t txBytes, uint64_t txFrames) {
    char text[112];
    std::snprintf(text, sizeof text, "< stat %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " >", rxBytes, rxFrames,
                  txBytes, txFrames);
    out += text;
}

bool ParseFrameMessage(const std::string &message, Frame &frame, int64_t &stampUs) {
    std::vector<std::string> words;
    if (!Words(message, words) || words.size() < 3 || (words[0] != "frame" && words[0] != "rtr")) return false;
    frame = Frame();
    std::string why;
    if (!ReadIdentifier(words[1], frame, why)) return false;
    const std::string &stamp = words[2];
    const size_t dot = stamp.find('.');
    uint64_t seconds = 0, micros = 0;
    if (dot == std::string::npos || dot == 0 || stamp.size() - dot - 1 != 6 ||
        !ReadUnsigned(stamp.substr(0, dot), 10, 1ull << 40, seconds) ||
        !ReadUnsigned(stamp.substr(dot + 1), 10, 999999, micros)) {
        return false;
    }
    stampUs = static_cast<int64_t>(seconds * 1000000 + micros);
    if (words[0] == "rtr") {
        uint64_t length = 0;
        if (words.size() != 4 || !ReadUnsigned(words[3], 10, 8, length)) return false;
        frame.remote = true;
        frame.length = static_cast<uint8_t>(length);
        return true;
    }
    if (words.size() > 4) return false;
    const std::string data = words.size() == 4 ? words[3] : std::string();
    if (data.size() % 2 != 0 || data.size() > 16) return false;
    for (size_t i = 0; i < data.size(); i += 2) {
        const int high = HexValue(data[i]), low = HexValue(data[i + 1]);
        if (high < 0 || low < 0) return false;
        frame.data[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
    frame.length = static_cast<uint8_t>(data.size() / 2);
    return true;
}

std::string FormatBeacon(const std::string &host, const std::string &url, const std::string *buses, size_t count) {
    auto clean = [](const std::string &text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20) continue;
            out += c;
        }
        return out;
    };
    std::string beacon = "<CANBeacon name=\"" + clean(host) +
                         "\" type=\"adapter\" description=\"QUORIX KELPO loggers served by kelpo\"><URL>" + clean(url) +
                         "</URL>";
    for (size_t i = 0; i < count; ++i) beacon += "<Bus name=\"" + clean(buses[i]) + "\"/>";
    return beacon + "</CANBeacon>";
}

}  // namespace kelpo::serve
