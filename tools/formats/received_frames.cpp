// received_frames.cpp - the time stamps and the text of received frames.
#include "formats/received_frames.h"

#include <cstdio>
#include <ctime>

#include "formats/local_time.h"

namespace kelpo {

int64_t DeviceMicroseconds(const DeviceTime &time, uint32_t subsecondHz) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(time.year) - 1900;
    fields.tm_mon = static_cast<int>(time.month) - 1;
    fields.tm_mday = static_cast<int>(time.day);
    fields.tm_hour = static_cast<int>(time.hour);
    fields.tm_min = static_cast<int>(time.minute);
    fields.tm_sec = static_cast<int>(time.second);
    fields.tm_isdst = -1;
    const int64_t seconds = static_cast<int64_t>(std::mktime(&fields));
    const uint64_t fraction = static_cast<uint64_t>(time.subSecond) * 1000000u / (subsecondHz != 0 ? subsecondHz : 1);
    return seconds * 1000000 + static_cast<int64_t>(fraction);
}

std::string FormatSubSecond(uint32_t subSecond, uint32_t subsecondHz) {
    int digits = 0;
    uint32_t power = 1;
    while (power < subsecondHz && digits < 10) {
        power *= 10;
        ++digits;
    }
    char text[24];
    if (power == subsecondHz && subSecond < subsecondHz) {
        std::snprintf(text, sizeof text, ".%0*u", digits, static_cast<unsigned>(subSecond));
    } else {
        int width = 1;
        for (uint32_t top = subsecondHz > 0 ? subsecondHz - 1 : 0; top >= 10; top /= 10) ++width;
        std::snprintf(text, sizeof text, "+%0*u", width, static_cast<unsigned>(subSecond));
    }
    return text;
}

namespace {

// "(1735000000.123456)", "(2024-12-24 13:45:30.123456)" or "(000.123456)".
std::string FormatStamp(TimeMode mode, int64_t stampUs, int64_t referenceUs) {
    char text[64];
    int64_t us = mode == TimeMode::Delta || mode == TimeMode::Zero ? stampUs - referenceUs : stampUs;
    const char *sign = us < 0 ? "-" : "";
    uint64_t magnitude = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
    unsigned long long seconds = magnitude / 1000000;
    unsigned micros = static_cast<unsigned>(magnitude % 1000000);
    if (mode == TimeMode::AbsoluteDate) {
        std::time_t whole = static_cast<std::time_t>(us < 0 ? -static_cast<int64_t>(seconds) : seconds);
        std::tm local = LocalTime(whole);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(text, sizeof text, "(%s.%06u)", date, micros);
    } else if (mode == TimeMode::Absolute) {
        std::snprintf(text, sizeof text, "(%s%010llu.%06u)", sign, seconds, micros);
    } else {
        std::snprintf(text, sizeof text, "(%s%03llu.%06u)", sign, seconds, micros);
    }
    return text;
}

std::string AsciiOf(const Frame &f) {
    std::string text = "'";
    for (int i = 0; !f.remote && i < f.length && i < 8; ++i) {
        text += f.data[i] >= 0x20 && f.data[i] < 0x7F ? static_cast<char>(f.data[i]) : '.';
    }
    return text + "'";
}

}  // namespace

std::string FormatReceived(const Received &received, const DeviceTime &loggerTime, const ViewChoice &view,
                           const StampChoice &stamps, int64_t stampUs, int64_t referenceUs) {
    std::string line;
    if (view.time == TimeMode::Logger) {
        const DeviceTime &t = loggerTime;
        char head[48];
        std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        line = head + FormatSubSecond(t.subSecond, stamps.subsecondHz);
    } else {
        line = FormatStamp(view.time, stampUs, referenceUs);
    }
    const Frame &f = received.frame;
    char id[16];
    std::snprintf(id, sizeof id, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.identifier));
    char body[48];
    std::snprintf(body, sizeof body, "  port %u  %-8s  [%u]  ", received.port, id, f.length);
    if (!received.logger.empty()) line += "  " + received.logger;
    std::string data = FormatDataBytes(f);
    if (view.ascii) {
        if (data.size() < 23) data.resize(23, ' ');  // the width of eight bytes
        data += "  " + AsciiOf(f);
    }
    line += body + data;
    if (view.aux || received.aux != 0) {
        char aux[16];
        std::snprintf(aux, sizeof aux, "  aux 0x%02X", received.aux);
        line += aux;
    }
    if (view.color) line = (received.port == 1 ? "\033[32m" : "\033[34m") + line + "\033[0m";
    return line;
}

std::string InterfaceName(const std::string &logger, uint8_t port) {
    return (logger.empty() ? "" : logger + "-") + "can" + std::to_string(port);
}

std::string FormatReceivedLog(const Received &received, int64_t stampUs) {
    if (stampUs < 0) stampUs = 0;  // a logger clock before 1970
    LogLine entry;
    entry.seconds = stampUs / 1000000;
    entry.microseconds = static_cast<uint32_t>(stampUs % 1000000);
    entry.interface = InterfaceName(received.logger, received.port);
    entry.frame = received.frame;
    return FormatLogLine(entry);
}

}  // namespace kelpo
