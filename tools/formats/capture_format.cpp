// capture_format.cpp - format names and suffixes, the candump log and pcapng writers
// behind the common writer, and the text helpers the text formats share.
#include "formats/capture_format.h"

#include <cctype>
#include <cstdio>

#include "formats/format_codecs.h"
#include "formats/pcapng_writer.h"

namespace kelpo {

namespace {

struct Named {
    CaptureFormat format;
    const char *name;
};
constexpr Named kFormats[] = {{CaptureFormat::Log, "log"},
                              {CaptureFormat::Pcapng, "pcapng"},
                              {CaptureFormat::Asc, "asc"},
                              {CaptureFormat::Blf, "blf"},
                              {CaptureFormat::Trc, "trc"}};

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string InterfaceOf(const std::vector<std::string> &interfaces, uint32_t channel) {
    return channel >= 1 && channel <= interfaces.size() ? interfaces[channel - 1] : ChannelInterface(channel);
}

class LogWriter : public CaptureWriter {
public:
    explicit LogWriter(const std::vector<std::string> &interfaces) : interfaces_(interfaces) {}
    void Begin(int64_t, std::string &) override {}
    void Add(const CapturedFrame &frame, std::string &out) override {
        LogLine line;
        const int64_t us = frame.stampUs < 0 ? 0 : frame.stampUs;
        line.seconds = us / 1000000;
        line.microseconds = static_cast<uint32_t>(us % 1000000);
        line.interface = InterfaceOf(interfaces_, frame.channel);
        line.frame = frame.frame;
        out += FormatLogLine(line);
        out += '\n';
    }
    bool Gap(uint32_t, int64_t, int64_t, const std::string &, std::string &) override { return false; }
    void Finish(std::string &) override {}

private:
    std::vector<std::string> interfaces_;
};

class PcapngWriter : public CaptureWriter {
public:
    explicit PcapngWriter(const std::vector<std::string> &interfaces) : interfaces_(interfaces) {}
    void Begin(int64_t, std::string &out) override { out += PcapngHeader(interfaces_); }
    void Add(const CapturedFrame &frame, std::string &out) override {
        const size_t logger = (frame.channel - 1) / 2;
        std::string comment;
        if (logger < comments_.size()) comment.swap(comments_[logger]);
        out += PcapngInterfacePacket(frame.channel - 1, frame.frame, frame.stampUs, comment);
    }
    // Wireshark shows both the statistics blocks' comments and the next packet's.
    bool Gap(uint32_t channel, int64_t fromUs, int64_t toUs, const std::string &what, std::string &out) override {
        for (uint32_t interface = channel - 1; interface <= channel; ++interface)
            out += PcapngInterfaceStatistics(interface, toUs, fromUs, toUs, what);
        const size_t logger = (channel - 1) / 2;
        if (comments_.size() <= logger) comments_.resize(logger + 1);
        comments_[logger] = what;
        return true;
    }
    void Finish(std::string &) override {}

private:
    std::vector<std::string> interfaces_;
    std::vector<std::string> comments_;  // a logger's, for its next packet block
};

}  // namespace

const char *CaptureFormatName(CaptureFormat format) {
    for (const Named &named : kFormats) {
        if (named.format == format) return named.name;
    }
    return "log";
}

bool ParseCaptureFormat(const std::string &word, CaptureFormat &format) {
    for (const Named &named : kFormats) {
        if (word == named.name) {
            format = named.format;
            return true;
        }
    }
    return false;
}

CaptureFormat FormatOfName(const std::string &name, bool &found, bool &gz) {
    std::string lower = Lower(name);
    gz = EndsWith(lower, ".gz");
    if (gz) lower.resize(lower.size() - 3);
    found = true;
    for (const Named &named : kFormats) {
        if (EndsWith(lower, std::string(".") + named.name)) return named.format;
    }
    found = false;
    return CaptureFormat::Log;
}

bool CaptureFormatIsBinary(CaptureFormat format) {
    return format == CaptureFormat::Pcapng || format == CaptureFormat::Blf;
}

std::unique_ptr<CaptureWriter> MakeCaptureWriter(CaptureFormat format, const std::vector<std::string> &interfaces) {
    switch (format) {
    case CaptureFormat::Pcapng: return MakePcapngWriter(interfaces);
    case CaptureFormat::Asc: return MakeAscWriter();
    case CaptureFormat::Blf: return MakeBlfWriter();
    case CaptureFormat::Trc: return MakeTrcWriter(interfaces);
    case CaptureFormat::Log: break;
    }
    return MakeLogWriter(interfaces);
}

std::unique_ptr<CaptureWriter> MakeLogWriter(const std::vector<std::string> &interfaces) {
    return std::make_unique<LogWriter>(interfaces);
}

std::unique_ptr<CaptureWriter> MakePcapngWriter(const std::vector<std::string> &interfaces) {
    return std::make_unique<PcapngWriter>(interfaces);
}

std::string ChannelInterface(unsigned long long channel) {
    return "can" + std::to_string(channel);
}

void SplitFields(const std::string &line, std::vector<std::string> &fields) {
    fields.clear();
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos) end = line.size();
        fields.emplace_back(line, pos, end - pos);
        pos = end;
    }
}

bool ParseDecimalMicros(const std::string &text, bool negativeAllowed, int64_t scaleToUs, int64_t &us) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative && !negativeAllowed) return false;
    if (negative) ++i;
    int64_t whole = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        if (digits == 13) return false;
        whole = whole * 10 + (text[i] - '0');
    }
    if (digits == 0) return false;
    int64_t fraction = 0, unit = 1;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (unit == 1000000000) return false;
            fraction = fraction * 10 + (text[i] - '0');
            unit *= 10;
        }
    }
    if (i != text.size() || whole * scaleToUs / 1000000 > 1000000000000LL) return false;
    const int64_t value = whole * scaleToUs + (fraction * scaleToUs * 2 + unit) / (2 * unit);
    us = negative ? -value : value;
    return true;
}

void AppendMicros(std::string &out, int64_t us) {
    char text[40];
    const uint64_t magnitude = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
    std::snprintf(text, sizeof text, "%s%llu.%06u", us < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000000), static_cast<unsigned>(magnitude % 1000000));
    out += text;
}

}  // namespace kelpo
