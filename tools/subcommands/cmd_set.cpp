// cmd_set.cpp - "kelpo set" (change one setting of the module or of a port) and
// "kelpo reset" (restart the module).
#include <cstdio>
#include <ctime>

#include "subcommands/commands.h"

namespace kelpo {

namespace {

struct ClockValue {
    unsigned year, month, day, hour, minute, second;
};

bool LeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

ClockValue ParseClock(const ArgReader &args, const std::string &text) {
    if (text == "now") {
        std::time_t now = std::time(nullptr);
        const std::tm *local = std::localtime(&now);
        return {static_cast<unsigned>(local->tm_year + 1900), static_cast<unsigned>(local->tm_mon + 1),
                static_cast<unsigned>(local->tm_mday),        static_cast<unsigned>(local->tm_hour),
                static_cast<unsigned>(local->tm_min),         static_cast<unsigned>(local->tm_sec)};
    }
    ClockValue c{};
    char separator = 0;
    char rest = 0;
    int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%c", &c.year, &c.month, &c.day, &separator, &c.hour,
                             &c.minute, &c.second, &rest);
    static const unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool ok = fields == 7 && (separator == ' ' || separator == 'T') && c.year >= 1980 && c.year <= 2043 &&
              c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= kDays[c.month - 1] &&
              !(c.month == 2 && c.day == 29 && !LeapYear(c.year)) && c.hour <= 23 && c.minute <= 59 && c.second <= 59;
    if (!ok) args.Fail("bad clock '" + text + "' (now, or YYYY-MM-DD HH:MM:SS from 1980 to 2043)");
    return c;
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

const char kSetHelp[] =
    "usage: kelpo set [-d DEVICE] SETTING VALUE...\n"
    "\n"
    "settings:\n"
    "  led VALUE                      LED value, 0 to 255\n"
    "  clock now                      the logger's clock to the host's local time\n"
    "  clock YYYY-MM-DD HH:MM:SS      ... or to this date and time (1980 to 2043)\n"
    "  serial SERIAL                  serial number, hexadecimal; listed so after the\n"
    "                                 logger is plugged in again\n"
    "  qc-led VALUE                   QC LED flag, 0 to 255\n"
    "  mode PORT MODE1 MODE2          operating mode words of port 1 or 2\n"
    "  bitrate PORT WORD1 WORD2       bit-rate word pair of the port\n"
    "  filter PORT BYTE WORD1 WORD2   filter byte and filter words of the port\n"
    "Numbers are decimal, or hexadecimal with 0x. The meaning of the values is the\n"
    "logger's; they are passed on unchanged.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "\n"
    "examples:\n"
    "  kelpo set clock now\n"
    "  kelpo set bitrate 1 0x001C0003 0\n"
    "  kelpo set filter 2 1 0x102 3 + info\n";

// One setting of the command line: its words (name first), the logger it goes to,
// and the line that says what was done.
struct SetRequest {
    std::vector<std::string> words;
    std::string device;
    ListedLogger logger;
    std::string done;
};

void NeedValues(const ArgReader &args, const SetRequest &request, size_t values, const char *usage) {
    if (request.words.size() != values + 1) args.Fail(request.words[0] + " takes " + usage);
}

// The module's settings: led, clock, serial and qc-led; false for another name.
bool SetModuleSetting(Session &session, const ArgReader &args, SetRequest &request) {
    KelpoApi &api = session.Api();
    const std::string setting = request.words[0];
    if (setting == "led") {
        NeedValues(args, request, 1, "one value, 0 to 255");
        uint8_t led = static_cast<uint8_t>(ParseNumber(args, request.words[1], 255, "LED value"));
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetLED(slot, led), "setting the LED of " + LoggerName(request.logger));
        request.done = "LED set to " + Hex(led, 2);
    } else if (setting == "clock") {
        if (request.words.size() == 3) {  // date and time as two arguments
            request.words[1] += " " + request.words[2];
            request.words.pop_back();
        }
        NeedValues(args, request, 1, "now, or a date and time YYYY-MM-DD HH:MM:SS");
        ClockValue c = ParseClock(args, request.words[1]);
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api,
                    api.SetRTCTime(slot, static_cast<uint16_t>(c.year), static_cast<uint8_t>(c.month),
                                   static_cast<uint8_t>(c.day), static_cast<uint8_t>(c.hour),
                                   static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.second)),
                    "setting the clock of " + LoggerName(request.logger));
        char text[48];
        std::snprintf(text, sizeof text, "clock set to %04u-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                      c.minute, c.second);
        request.done = text;
    } else if (setting == "serial") {
        NeedValues(args, request, 1, "a serial number in hexadecimal");
        uint32_t serial = ParseHex(args, request.words[1], 0xFFFFFFFF, "serial number");
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetSN(slot, serial), "setting the serial number of " + LoggerName(request.logger));
        char text[80];
        std::snprintf(text, sizeof text, "serial number set to %08X (listed so once the logger is plugged in again)",
                      static_cast<unsigned>(serial));
        request.done = text;
    } else if (setting == "qc-led") {
        NeedValues(args, request, 1, "one value, 0 to 255");
        uint8_t flag = static_cast<uint8_t>(ParseNumber(args, request.words[1], 255, "QC LED flag"));
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetQCLedFlag(slot, flag), "setting the QC LED flag of " + LoggerName(request.logger));
        request.done = "QC LED flag set to " + Hex(flag, 2);
    } else {
        return false;
    }
    return true;
}

// A port's settings: mode, bitrate and filter; false for another name.
bool SetPortSetting(Session &session, const ArgReader &args, SetRequest &request) {
    KelpoApi &api = session.Api();
    const std::string setting = request.words[0];
    if (setting == "mode") {
        NeedValues(args, request, 3, "a port and two mode words: mode PORT MODE1 MODE2");
        uint8_t port = ParsePort(args, request.words[1]);
        uint16_t mode1 = static_cast<uint16_t>(ParseNumber(args, request.words[2], 0xFFFF, "mode word"));
        uint16_t mode2 = static_cast<uint16_t>(ParseNumber(args, request.words[3], 0xFFFF, "mode word"));
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetCANOPMode(slot, port, mode1, mode2),
                    "setting the operating mode of port " + request.words[1] + " of " + LoggerName(request.logger));
        request.done = "port " + request.words[1] + " operating mode set to " + Hex(mode1, 4) + " " + Hex(mode2, 4);
    } else if (setting == "bitrate") {
        NeedValues(args, request, 3, "a port and two bit-rate words: bitrate PORT WORD1 WORD2");
        uint8_t port = ParsePort(args, request.words[1]);
        uint32_t word1 = ParseNumber(args, request.words[2], 0xFFFFFFFF, "bit-rate word");
        uint32_t word2 = ParseNumber(args, request.words[3], 0xFFFFFFFF, "bit-rate word");
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetCANBaudSP(slot, port, word1, word2),
                    "setting the bit-rate words of port " + request.words[1] + " of " + LoggerName(request.logger));
        request.done = "port " + request.words[1] + " bit-rate words set to " + Hex(word1, 8) + " " + Hex(word2, 8);
    } else if (setting == "filter") {
        NeedValues(args, request, 4, "a port, the filter byte and two filter words: filter PORT BYTE WORD1 WORD2");
        uint8_t port = ParsePort(args, request.words[1]);
        uint8_t filter = static_cast<uint8_t>(ParseNumber(args, request.words[2], 255, "filter byte"));
        uint32_t word1 = ParseNumber(args, request.words[3], 0xFFFFFFFF, "filter word");
        uint32_t word2 = ParseNumber(args, request.words[4], 0xFFFFFFFF, "filter word");
        uint16_t slot = session.Open(request.device, &request.logger);
        CheckResult(api, api.SetCANFilter(slot, port, filter, word1, word2),
                    "setting the filter of port " + request.words[1] + " of " + LoggerName(request.logger));
        request.done =
            "port " + request.words[1] + " filter set to " + Hex(filter, 2) + " " + Hex(word1, 8) + " " + Hex(word2, 8);
    } else {
        return false;
    }
    return true;
}

int RunSet(Session &session, ArgReader &args) {
    SetRequest request;
    while (args.More()) {
        if (!args.Value("-d", "--device", request.device)) request.words.push_back(args.Positional());
    }
    if (request.words.empty()) args.Fail("which setting? led, clock, serial, qc-led, mode, bitrate or filter");
    if (!SetModuleSetting(session, args, request) && !SetPortSetting(session, args, request)) {
        args.Fail("unknown setting '" + request.words[0] + "' (led, clock, serial, qc-led, mode, bitrate or filter)");
    }
    std::fprintf(stderr, "%s: %s\n", LoggerName(request.logger).c_str(), request.done.c_str());
    return 0;
}

const char kResetHelp[] =
    "usage: kelpo reset [-d DEVICE]\n"
    "\n"
    "Sends the module reset command; the logger does not answer it.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "\n"
    "example:\n"
    "  kelpo reset -d 1\n";

int RunReset(Session &session, ArgReader &args) {
    std::string device;
    while (args.More()) {
        if (!args.Value("-d", "--device", device)) args.Fail("unexpected argument " + args.Positional());
    }
    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    CheckResult(session.Api(), session.Api().ResetModule(slot), "resetting " + LoggerName(logger));
    session.NoteQueued(slot);  // let the writer send the command before the slot closes
    std::fprintf(stderr, "%s: reset command sent\n", LoggerName(logger).c_str());
    return 0;
}

}  // namespace

extern const Command kSetCommand = {"set", "change a setting of a logger", kSetHelp, RunSet};

extern const Command kResetCommand = {"reset", "restart a logger's module", kResetHelp, RunReset};

}  // namespace kelpo
