// cmd_dump.cpp - "kelpo dump": received frames as they arrive, in a human view, in
// candump's log format or as pcapng, with a status line on a terminal and counts of
// frames and lost frames per port at the end. Standard output carries only frames.
#include <cstdio>
#include <ctime>
#include <string>

#include "base/dump_run.h"
#include "formats/local_time.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

TimeMode ParseTimeMode(const ArgReader &args, const std::string &text) {
    if (text == "a") return TimeMode::Absolute;
    if (text == "A") return TimeMode::AbsoluteDate;
    if (text == "d") return TimeMode::Delta;
    if (text == "z") return TimeMode::Zero;
    args.Fail("bad time-stamp mode '" + text + "' (a, A, d or z)");
}

std::string CandumpLogName() {
    std::tm local = LocalTime(std::time(nullptr));
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}

const char kDumpHelp[] =
    "usage: kelpo dump [-d DEVICE]... [-p PORT] [-n COUNT] [--duration SECONDS]\n"
    "                  [-f FILTER]... [-t a|A|d|z] [-x] [-a] [-c] [-L]\n"
    "                  [-o FILE | -l] [-w FILE.pcapng] [-F FORMAT]\n"
    "                  [--rotate SIZE] [--rotate-every DURATION] [--keep N] [--gzip]\n"
    "                  [--start-on FILTER [--pre SECONDS]] [--stop-on FILTER\n"
    "                  [--post SECONDS]] [--repeat]\n"
    "                  [--stamps host|device|synced] [--subsecond-hz N] [--reconnect]\n"
    "                  [--remote HOST[:PORT] -d BUS]\n"
    "\n"
    "Shows the frames the logger receives, from both ports unless -p names one: the\n"
    "logger's time stamp (date, time, fraction of a second), port, identifier, data\n"
    "length code and data. Runs until COUNT frames, SECONDS or Ctrl-C. Standard\n"
    "output carries only frames; on a terminal a status line on standard error\n"
    "shows frames per second and lost frames per port, and at the end standard\n"
    "error gets the count of frames and of lost frames per port. Frames lost\n"
    "because the logger's receive buffer was full make the exit status 3. A write\n"
    "that fails ends the dump (exit status 1); a file then ends on a whole frame.\n"
    "A logger that goes away (unplugged, reset, powered off) is said at once on\n"
    "standard error (\"logger 12345678 gone at 12:03:01.214; 52 frames fetched\n"
    "before it\"); what was fetched is written and the dump ends with exit status\n"
    "4, unless --reconnect is given.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help);\n"
    "                        several -d merge their loggers' frames in the order of\n"
    "                        their stamps (host or synced) into one capture, each\n"
    "                        port an interface named by serial number and port\n"
    "                        (0000000A-can1) and the serial number in the human view\n"
    "  -p, --port PORT       only port 1 or 2\n"
    "  -n, --count COUNT     stop after COUNT frames\n"
    "  --duration SECONDS    stop after SECONDS (fractions allowed)\n"
    "  -f, --filter FILTER   candump's filters, several allowed (any may match):\n"
    "                        ID:MASK   identifier & MASK == ID & MASK (hexadecimal)\n"
    "                        ID~MASK   the inverse\n"
    "                        an ID above 7FF (or of eight digits) is extended;\n"
    "                        the mask bits 80000000 and 40000000 also compare the\n"
    "                        extended and remote flags (123:C00007FF: standard\n"
    "                        data frames 123);\n"
    "                        j: every filter must match\n"
    "  -t MODE               candump's time stamp in the human view, from the clock\n"
    "                        --stamps chooses: a absolute (seconds since 1970), A\n"
    "                        absolute with date, d delta to the frame before, z since\n"
    "                        the first frame\n"
    "  -x, --aux             always show the aux byte (else only when not 0)\n"
    "  -a, --ascii           the data bytes also as ASCII\n"
    "  -c, --color           one colour a port\n"
    "  -e                    error frames: the logger forwards none, so none are\n"
    "                        shown\n"
    "  -L, --log             candump's log format, one line a frame:\n"
    "                        (1735000000.123456) can1 123#DEADBEEF\n"
    "  -o, --output FILE     write FILE (- : standard output) in the format of its\n"
    "                        suffix: .log candump log, .asc Vector ASC, .blf Vector\n"
    "                        BLF, .trc PEAK TRC 2.1, .pcapng; .gz after it\n"
    "                        compresses the file when closed; another suffix: the\n"
    "                        candump log. Ports are channels 1 and 2 (can1, can2).\n"
    "                        Standard output then stays quiet unless -L is given\n"
    "  -F, --format FORMAT   log, asc, blf, trc or pcapng for -o, whatever the suffix\n"
    "                        says (-F asc -o - : ASC on standard output)\n"
    "  -l                    log to candump-YYYY-MM-DD_HHMMSS.log, as with -o\n"
    "  -w, --pcapng FILE     write pcapng for Wireshark (SocketCAN link type, one\n"
    "                        interface a port: can1, can2; - : standard output)\n"
    "  --rotate SIZE         a new file each SIZE (100M: 100 MiB, 1G: GiB, 512K)\n"
    "  --rotate-every DURATION  a new file on each boundary of the clock (1h on the\n"
    "                        hour, 15m, 30s, 1d at midnight); with --rotate, either\n"
    "                        switches. Files are named by start time (UTC) and\n"
    "                        number, keeping the suffix:\n"
    "                        capture-20270103T094100Z-000001.blf; the file being\n"
    "                        written ends in .part until it is closed whole\n"
    "  --keep N              delete the oldest closed files beyond N (those of\n"
    "                        earlier runs of the same name too)\n"
    "  --gzip                compress each closed file (.gz added)\n"
    "  --start-on FILTER     armed until a frame passes FILTER (candump's, as -f);\n"
    "                        the capture starts with it\n"
    "  --pre SECONDS         with --start-on, the frames of the SECONDS before it too\n"
    "                        (held in memory, at most 500,000)\n"
    "  --stop-on FILTER      the capture stops after a frame that passes FILTER\n"
    "  --post SECONDS        with --stop-on, the frames of SECONDS more (by their\n"
    "                        stamps, and at most SECONDS on the host's clock)\n"
    "  --repeat              armed again after each stop, each capture a new file\n"
    "                        named as --rotate names them. The status line starts\n"
    "                        with armed, capturing or stopped; frames counted and\n"
    "                        -n are those captured\n"
    "  --status-every SECONDS  the status line as a whole line every SECONDS,\n"
    "                        terminal or not (for a service's journal)\n"
    "  --stamps MODE         the clock of -L, -o, -l, -w and -t: host (the default,\n"
    "                        as candump) the host's clock when the frame was fetched;\n"
    "                        device the logger's time stamp, its clock read as local\n"
    "                        time and its sub-second count, as seconds since 1970;\n"
    "                        synced the logger's stamp mapped onto the host's clock\n"
    "                        (its offset and drift fitted as frames come): the\n"
    "                        logger's steadiness on the host's time line. For the\n"
    "                        first two seconds, until the fit has seen enough, the\n"
    "                        host's time (marked [not synced] in the human view)\n"
    "  -H                    the same as --stamps device\n"
    "  --subsecond-hz N      counts a second of the logger's sub-second field\n"
    "                        (default 1000000: microseconds)\n"
    "  --reconnect           when a logger goes away, wait for the same serial number\n"
    "                        to be listed again, reopen it and go on (with several\n"
    "                        -d the others keep flowing); the gap is in pcapng (an\n"
    "                        interface statistics block and a comment on the next\n"
    "                        frame), on standard error and in the summary, and makes\n"
    "                        the exit status 3\n"
    "  --remote HOST[:PORT]  the frames of bus BUS (-d) of a socketcand server, as\n"
    "                        kelpo serve (port 29536 by default), stamped by it;\n"
    "                        its messages (frames dropped or lost) go to standard\n"
    "                        error\n"
    "Port 1 is can1 in the log, port 2 can2. Short options group: -Ln2 is -L -n 2.\n"
    "Ctrl-C ends the dump (exit status 130).\n"
    "\n"
    "examples:\n"
    "  kelpo dump\n"
    "  kelpo dump -p 2 -n 10 -f 100:700\n"
    "  kelpo dump -ta -f 18FEF100:1FFFFF00 -f 101~7FF\n"
    "  kelpo dump --duration 60 --stamps device -o session.log\n"
    "  kelpo dump -w capture.pcapng\n"
    "  kelpo dump -o bench.blf --rotate 100M --keep 50 --reconnect\n"
    "  kelpo dump -o night.asc --rotate-every 1h --gzip\n"
    "  kelpo dump -o f.blf --start-on 7E8:7FF --pre 10 --stop-on 7DF:7FF --post 30\n"
    "  kelpo dump -d 0 -d 1 --stamps synced -w both.pcapng\n"
    "  kelpo dump --reconnect -w night.pcapng\n"
    "  kelpo dump --remote 192.168.1.20 -d 12345678-1\n";

void ReadDumpArguments(ArgReader &args, DumpOptions &options) {
    std::string device, value;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) {
            options.devices.push_back(device);
        } else if (TakeCaptureFileOption(args, options.outputs.files) || TakeTriggerOption(args, options.trigger)) {
            continue;
        } else if (args.Value(nullptr, "--remote", options.remote)) {
            continue;
        } else if (args.Value("-p", "--port", value)) {
            options.onlyPort = ParsePort(args, value);
        } else if (args.Value("-n", "--count", value)) {
            options.maxCount = ParseNumber(args, value, 0xFFFFFFFF, "count");
        } else if (args.Value(nullptr, "--duration", value)) {
            options.seconds = ParseSeconds(args, value, "duration");
        } else if (args.Value("-t", "--timestamp", value)) {
            options.view.time = ParseTimeMode(args, value);
        } else if (args.Value("-f", "--filter", value)) {
            std::string why;
            if (!AddFilters(value, options.filters, why)) args.Fail(why);
        } else if (args.Value(nullptr, "--stamps", value)) {
            if (value != "host" && value != "device" && value != "synced") {
                args.Fail("bad --stamps '" + value + "' (host, device or synced)");
            }
            options.stamps.device = value == "device";
            options.stamps.synced = value == "synced";
        } else if (args.Flag("-H", nullptr)) {
            options.stamps.device = true;
            options.stamps.synced = false;
        } else if (args.Value(nullptr, "--subsecond-hz", value)) {
            options.stamps.subsecondHz = ParseNumber(args, value, 0xFFFFFFFF, "sub-second rate");
            if (options.stamps.subsecondHz == 0) args.Fail("the sub-second rate must be above 0");
        } else if (args.Flag("-L", "--log")) {
            options.logView = true;
        } else if (args.Flag("-l", nullptr)) {
            options.logFile = true;
        } else if (args.Flag("-x", "--aux")) {
            options.view.aux = true;
        } else if (args.Flag("-a", "--ascii")) {
            options.view.ascii = true;
        } else if (args.Flag("-c", "--color")) {
            options.view.color = true;
        } else if (args.Flag("-e", "--error-frames")) {
            options.errorFrames = true;
        } else if (args.Value(nullptr, "--status-every", value)) {
            options.statusEverySeconds = ParseNumber(args, value, 86400, "seconds between status lines");
            if (options.statusEverySeconds == 0) args.Fail("--status-every takes 1 second or more");
        } else if (args.Flag(nullptr, "--reconnect")) {
            options.reconnect = true;
        } else if (!args.Value("-w", "--pcapng", options.outputs.pcapName) &&
                   !args.Value("-o", "--output", options.outputs.logName)) {
            args.Fail("unexpected argument " + args.Positional());
        }
    }
}

// Which outputs the options ask for: a log file, pcapng, frames on standard output.
void ChooseOutputs(const ArgReader &args, DumpOptions &options) {
    CaptureChoice &outputs = options.outputs;
    if (options.logFile && !outputs.logName.empty()) args.Fail("give -o FILE or -l, not both");
    if (options.logFile) outputs.logName = CandumpLogName();
    if (outputs.logName == "-" && outputs.pcapName == "-") {
        args.Fail("-o - and -w - cannot both use standard output");
    }
    CheckTriggers(args, options.trigger);
    // With --repeat each capture is a file of its own, named as rotation names them.
    outputs.files.rotation.numbered = options.trigger.repeat;
    CheckCaptureFiles(args, outputs.files, {outputs.logName, outputs.pcapName});
    // -o - is the log on standard output (-L), or with -F another format there.
    const bool otherFormat = ChosenFormat(outputs.logName, outputs.files) != CaptureFormat::Log;
    if (outputs.logName == "-" && otherFormat && options.logView) {
        args.Fail("-o - with -F takes standard output; -L cannot share it");
    }
    if (outputs.logName == "-" && !otherFormat) {
        outputs.logName.clear();
        options.logView = true;
    }
    const bool fileOutput = !outputs.logName.empty() || !outputs.pcapName.empty();
    // Writing a file silences standard output unless -L asks for the log there.
    outputs.showFrames = outputs.pcapName != "-" && outputs.logName != "-" && (!fileOutput || options.logView);
    if (outputs.pcapName == "-" && options.logView) args.Fail("-w - takes standard output; -L cannot share it");
}

// With --remote, -d names one bus of a socketcand server; its frames carry the
// server's stamps.
void CheckRemote(const ArgReader &args, const DumpOptions &options) {
    if (options.devices.size() != 1) args.Fail("--remote needs one bus as -d BUS (as -d 12345678-1)");
    if (options.onlyPort != 0) args.Fail("--remote reads one bus: -p does not go with it");
    if (options.stamps.device || options.stamps.synced) {
        args.Fail("--remote frames carry the server's stamps: --stamps host only");
    }
    if (options.reconnect) args.Fail("--reconnect waits for a logger of this machine: not with --remote");
}

int RunDump(Session &session, ArgReader &args) {
    DumpOptions options;
    ReadDumpArguments(args, options);
    ChooseOutputs(args, options);
    if (!options.remote.empty()) CheckRemote(args, options);
    Dump dump(session, options);
    dump.OpenSources(args);
    const int status = dump.Run();
    return Interrupted() ? InterruptedStatus() : status;
}

}  // namespace

extern const Command kDumpCommand = {"dump", "show received frames as they arrive", kDumpHelp, RunDump};

}  // namespace kelpo
