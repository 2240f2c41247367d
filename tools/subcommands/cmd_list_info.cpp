// cmd_list_info.cpp - "kelpo list" (the attached loggers) and "kelpo info" (every
// readable setting of one of them).
#include <cstdio>

#include "base/output.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

struct PortSettings {
    uint8_t baudSW = 0;
    uint16_t mode1 = 0, mode2 = 0;
    uint32_t status1 = 0, status2 = 0;
    uint32_t userBit1 = 0, userBit2 = 0;
    uint32_t bit1 = 0, bit2 = 0;
    uint8_t filter = 0;
    uint32_t filter1 = 0, filter2 = 0;
};

PortSettings ReadPort(KelpoApi &api, uint16_t slot, uint8_t port, const std::string &of) {
    PortSettings s;
    const std::string where = " of port " + std::to_string(port) + " of " + of;
    CheckResult(api, api.GetCANBaudSW(slot, port, &s.baudSW), "reading the BaudSW value" + where);
    CheckResult(api, api.GetCANOPMode(slot, port, &s.mode1, &s.mode2), "reading the operating mode" + where);
    CheckResult(api, api.GetCANStatus(slot, port, &s.status1, &s.status2), "reading the status words" + where);
    CheckResult(api, api.GetCANUDefBaudSP(slot, port, &s.userBit1, &s.userBit2),
                "reading the user-defined bit-rate words" + where);
    CheckResult(api, api.GetCANBaudSP(slot, port, &s.bit1, &s.bit2), "reading the bit-rate words" + where);
    CheckResult(api, api.GetCANFilter(slot, port, &s.filter, &s.filter1, &s.filter2), "reading the filter" + where);
    return s;
}

std::string Pair32(uint32_t a, uint32_t b) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X 0x%08X", static_cast<unsigned>(a), static_cast<unsigned>(b));
    return text;
}

void Row(const char *indent, const char *label, const std::string &port1, const std::string &port2) {
    Print("%s  %-24s %-28s %s\n", indent, label, port1.c_str(), port2.c_str());
}

}  // namespace

void PrintSettings(Session &session, uint16_t slot, const ListedLogger &logger, const char *indent) {
    KelpoApi &api = session.Api();
    const std::string of = LoggerName(logger);
    uint16_t firmware = 0;
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    float battery = 0;
    uint32_t status = 0;
    CheckResult(api, api.GetFwVer(slot, &firmware), "reading the firmware version of " + of);
    CheckResult(api, api.GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second), "reading the clock of " + of);
    CheckResult(api, api.GetRTCBattery(slot, &battery), "reading the battery of " + of);
    CheckResult(api, api.GetModuleStatus(slot, &status), "reading the module status of " + of);
    PortSettings ports[2] = {ReadPort(api, slot, 1, of), ReadPort(api, slot, 2, of)};

    Print("%s%s, product 0x%04X, slot %u\n", indent, of.c_str(), logger.productId, slot);
    Print("%s  %-24s 0x%04X\n", indent, "firmware version", firmware);
    Print("%s  %-24s %04u-%02u-%02u %02u:%02u:%02u\n", indent, "clock", year, month, day, hour, minute, second);
    Print("%s  %-24s %.2f V\n", indent, "battery", static_cast<double>(battery));
    Print("%s  %-24s 0x%08X\n", indent, "module status", static_cast<unsigned>(status));
    Row(indent, "", "port 1", "port 2");
    std::string text[2];
    char buffer[48];
    for (int i = 0; i < 2; ++i) {
        std::snprintf(buffer, sizeof buffer, "0x%02X", ports[i].baudSW);
        text[i] = buffer;
    }
    Row(indent, "BaudSW", text[0], text[1]);
    for (int i = 0; i < 2; ++i) {
        std::snprintf(buffer, sizeof buffer, "0x%04X 0x%04X", ports[i].mode1, ports[i].mode2);
        text[i] = buffer;
    }
    Row(indent, "operating mode", text[0], text[1]);
    Row(indent, "status", Pair32(ports[0].status1, ports[0].status2), Pair32(ports[1].status1, ports[1].status2));
    Row(indent, "bit rate (UDefBaudSP)", Pair32(ports[0].userBit1, ports[0].userBit2),
        Pair32(ports[1].userBit1, ports[1].userBit2));
    Row(indent, "bit rate in use (BaudSP)", Pair32(ports[0].bit1, ports[0].bit2), Pair32(ports[1].bit1, ports[1].bit2));
    for (int i = 0; i < 2; ++i) {
        std::snprintf(buffer, sizeof buffer, "0x%02X ", ports[i].filter);
        text[i] = buffer + Pair32(ports[i].filter1, ports[i].filter2);
    }
    Row(indent, "filter", text[0], text[1]);
}

namespace {

const char kListHelp[] =
    "usage: kelpo list\n"
    "\n"
    "Scans for loggers and lists them in the library's order with their list\n"
    "position, product ID, serial number and whether they are free or in use.\n"
    "\n"
    "example:\n"
    "  kelpo list\n";

int RunList(Session &session, ArgReader &args) {
    if (args.More()) args.Fail("takes no arguments");
    KelpoApi &api = session.Api();
    const std::vector<ListedLogger> &list = session.Loggers(true);
    if (list.empty()) throw NoLoggerFound();
    Print("%-3s %-8s %-9s %s\n", "#", "product", "serial", "state");
    for (size_t i = 0; i < list.size(); ++i) {
        // Whether a logger is in use shows only by trying to open it.
        uint16_t slot = 0;
        int32_t result = api.OpenDevice(&slot, list[i].productId, list[i].serialNumber);
        std::string state;
        if (result == RC_OK) {
            api.CloseDevice(slot);
            state = "free";
        } else if (result == RC_LINK_BASE + LINK_IN_USE) {
            state = "open (in this kelpo run)";
        } else if (result == RC_LINK_BASE + LINK_BAD_SLOT) {
            state = "in use (cannot be opened)";
        } else {
            state = "cannot be opened: " + DescribeResult(api, result);
        }
        Print("%-3zu 0x%04X   %08X  %s\n", i, list[i].productId, static_cast<unsigned>(list[i].serialNumber),
              state.c_str());
    }
    return 0;
}

const char kInfoHelp[] =
    "usage: kelpo info [-d DEVICE]\n"
    "\n"
    "Shows the module's firmware version, clock, battery reading and status word,\n"
    "and for both ports the BaudSW value, operating mode, status words, the two\n"
    "bit-rate word pairs and the filter.\n"
    "\n"
    "  -d, --device DEVICE   list position (0, 1, ...) or serial number in\n"
    "                        hexadecimal (four or more digits, or with 0x);\n"
    "                        default: the first listed\n"
    "\n"
    "examples:\n"
    "  kelpo info\n"
    "  kelpo info -d 12345678\n";

int RunInfo(Session &session, ArgReader &args) {
    std::string device;
    while (args.More()) {
        if (!args.Value("-d", "--device", device)) args.Fail("unexpected argument " + args.Positional());
    }
    ListedLogger logger;
    uint16_t slot = session.Open(device, &logger);
    PrintSettings(session, slot, logger, "");
    return 0;
}

}  // namespace

extern const Command kListCommand = {"list", "list the attached loggers", kListHelp, RunList};

extern const Command kInfoCommand = {"info", "show every readable setting of a logger", kInfoHelp, RunInfo};

}  // namespace kelpo
