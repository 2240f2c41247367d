// kelpo.cpp - the kelpo command-line tool: reads the options that choose the library
// build, loads it, and runs the subcommands, one or several joined with "+".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "base/kelpo_library.h"
#include "base/output.h"
#include "base/sim_schedule.h"
#include "host/tool_platform.h"
#include "subcommands/commands.h"

#ifndef KELPO_TOOL_VERSION
#define KELPO_TOOL_VERSION "unknown"
#endif

namespace kelpo {

int InterruptedStatus() {
    return 128 + InterruptSignal();
}

namespace {

const char kUsage[] =
    "usage: kelpo [--sim | --lib PATH] COMMAND [ARGUMENTS...]\n"
    "             [+ COMMAND [ARGUMENTS...]]...\n"
    "\n"
    "Everyday work with QUORIX KELPO USB CAN loggers, through the QUORIX_KELPO\n"
    "library.\n"
    "\n"
    "commands:\n";

const char kOptions[] =
    "\n"
    "options:\n"
    "  --sim          load the simulator build (virtual loggers, no hardware)\n"
    "  --lib PATH     load this build of the library\n"
    "                 (default: the real build next to kelpo or on the loader's path)\n"
    "  --help         this text; kelpo help COMMAND or kelpo COMMAND --help tells\n"
    "                 about one command\n"
    "  --version      kelpo's version\n"
    "\n"
    "simulator options (run before the first command, with the simulator build):\n"
    "  --sim-empty           unplug every virtual logger\n"
    "  --sim-plug PID:SERIAL plug in a virtual logger (hexadecimal, as 0C42:00000002)\n"
    "  --sim-silent          loggers plugged with --sim-plug never answer\n"
    "  --sim-traffic         loggers plugged with --sim-plug send the background\n"
    "                        traffic of the logger present at load\n"
    "  --sim-clock PPM:SECONDS\n"
    "                        the clock of the logger of the --sim-plug before it\n"
    "                        runs PPM parts per million fast (negative: slow) and\n"
    "                        starts SECONDS ahead of the host's (negative: behind)\n"
    "  --sim-wire-timing     every virtual logger's frames take their time on the\n"
    "                        bus at its ports' bit rates, both ports on one bus\n"
    "  --sim-unplug-at SERIAL:SECONDS\n"
    "                        unplug the logger SECONDS after the start (the one at\n"
    "                        load is 12345678); may be given again\n"
    "  --sim-replug-at SERIAL:SECONDS\n"
    "                        plug it back in then: the same product, serial number\n"
    "                        and background traffic; may be given again\n"
    "  --sim-fail-writes SERIAL:COUNT\n"
    "                        the logger's next COUNT report writes fail, so that the\n"
    "                        frames they carry are lost on the way to it\n"
    "\n"
    "DEVICE (option -d) is a list position (0, 1, ...) or a serial number in\n"
    "hexadecimal; the default is the first listed logger. Commands joined with +\n"
    "run one after another on loggers opened once: the simulator's loggers live\n"
    "only as long as the program, so that is how one command sees another's work.\n"
    "\n"
    "Standard output carries what a command shows (frames, lists, settings); every\n"
    "status line, count and summary goes to standard error.\n"
    "\n";

const char kExamples[] =
    "See also: man kelpo.\n"
    "\n"
    "examples:\n"
    "  kelpo --sim demo\n"
    "  kelpo list\n"
    "  kelpo dump -L -o session.log\n"
    "  kelpo --sim send 1 123#DEADBEEF + dump -p 2 -n 1\n";

struct Options {
    LibraryChoice choice = LibraryChoice::Real;
    std::string libraryPath;
    bool simEmpty = false;
    bool simSilent = false;
    bool simTraffic = false;
    bool simWireTiming = false;
    struct SimPlug {
        std::string text;   // PID:SERIAL
        std::string clock;  // PPM:SECONDS, or empty
    };
    std::vector<SimPlug> simPlugs;
    std::vector<std::pair<std::string, bool>> simChanges;  // SERIAL:SECONDS, unplug (else replug)
    std::vector<std::string> simFailWrites;                // SERIAL:COUNT
    std::vector<std::vector<std::string>> commands;        // name first
};

std::string UsageText() {
    std::string text = kUsage;
    for (const Command *const *c = kCommands; *c != nullptr; ++c) {
        char line[120];
        std::snprintf(line, sizeof line, "  %-8s %s\n", (*c)->name, (*c)->summary);
        text += line;
    }
    return text + kOptions + kExitStatusText + "\n" + kExamples;
}

const Command *FindCommand(const std::string &name) {
    for (const Command *const *c = kCommands; *c != nullptr; ++c) {
        if (name == (*c)->name) return *c;
    }
    return nullptr;
}

// The library options may stand anywhere; "+" separates commands.
Options ReadOptions(const std::vector<std::string> &argv) {
    Options options;
    std::vector<std::string> current;
    bool choiceMade = false;
    auto choose = [&](LibraryChoice choice) {
        if (choiceMade) throw UsageError("give --sim or --lib once");
        choiceMade = true;
        options.choice = choice;
    };
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &arg = argv[i];
        auto value = [&](const char *name) {
            if (i + 1 >= argv.size()) throw UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "--sim") {
            choose(LibraryChoice::Simulator);
        } else if (arg == "--lib") {
            choose(LibraryChoice::Path);
            options.libraryPath = value("--lib");
        } else if (arg.compare(0, 6, "--lib=") == 0) {
            choose(LibraryChoice::Path);
            options.libraryPath = arg.substr(6);
        } else if (arg == "--sim-empty") {
            options.simEmpty = true;
        } else if (arg == "--sim-silent") {
            options.simSilent = true;
        } else if (arg == "--sim-traffic") {
            options.simTraffic = true;
        } else if (arg == "--sim-wire-timing") {
            options.simWireTiming = true;
        } else if (arg == "--sim-plug") {
            options.simPlugs.push_back({value("--sim-plug"), ""});
        } else if (arg == "--sim-fail-writes") {
            options.simFailWrites.push_back(value("--sim-fail-writes"));
        } else if (arg == "--sim-unplug-at" || arg == "--sim-replug-at") {
            options.simChanges.emplace_back(value(arg.c_str()), arg == "--sim-unplug-at");
        } else if (arg == "--sim-clock") {
            if (options.simPlugs.empty()) throw UsageError("--sim-clock follows the --sim-plug of its logger");
            options.simPlugs.back().clock = value("--sim-clock");
        } else if (arg == "+") {
            if (current.empty()) throw UsageError("a + must stand between two commands");
            options.commands.push_back(current);
            current.clear();
        } else {
            current.push_back(arg);
        }
    }
    if (!current.empty()) options.commands.push_back(current);
    else if (!options.commands.empty()) throw UsageError("a + must stand between two commands");
    return options;
}

// "100:3" or "-50:-2.5": a clock error in parts per billion and nanoseconds; false
// for anything else.
bool ReadClockError(const std::string &text, int32_t &ratePpb, int64_t &offsetNs) {
    double ppm = 0, seconds = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%lf:%lf%n", &ppm, &seconds, &used) != 2 || used != static_cast<int>(text.size())) {
        return false;
    }
    // The simulator takes rates below 100 %; a clock set more than a century off is a typo.
    if (!(ppm > -999999 && ppm < 999999) || !(seconds > -3.2e9 && seconds < 3.2e9)) return false;
    ratePpb = static_cast<int32_t>(ppm * 1000 + (ppm < 0 ? -0.5 : 0.5));
    offsetNs = static_cast<int64_t>(seconds * 1e9);
    return true;
}

// Plugs the virtual loggers the options ask for, and gives the schedule of unplugs
// and replugs every logger it may name.
void SetUpSimulator(const Options &options, KelpoApi &api, SimSchedule &schedule) {
    if (!options.simEmpty) {
        // The logger present at load is the simulator's first, id 0.
        SimLogger atLoad;
        atLoad.id = 0;
        atLoad.productId = 0x0C41;
        atLoad.serialNumber = 0x12345678;
        atLoad.traffic = true;
        atLoad.wireTiming = options.simWireTiming;
        schedule.AddLogger(atLoad);
    }
    if (!options.simEmpty && options.simPlugs.empty() && !options.simSilent && !options.simTraffic &&
        !options.simWireTiming)
        return;
    if (api.SimReset == nullptr || api.SimPlug == nullptr || api.SimSetAnswer == nullptr ||
        api.SimSetClockError == nullptr || api.SimSetBackgroundTraffic == nullptr ||
        (options.simWireTiming && api.SimSetWireTiming == nullptr)) {
        throw UsageError("the --sim- options need the simulator build (--sim)");
    }
    if (options.simSilent && options.simPlugs.empty()) throw UsageError("--sim-silent applies to --sim-plug loggers");
    if (options.simTraffic && options.simPlugs.empty()) throw UsageError("--sim-traffic applies to --sim-plug loggers");
    if (options.simEmpty) api.SimReset();
    else if (options.simWireTiming) api.SimSetWireTiming(0, 1);  // the logger present at load
    for (const Options::SimPlug &plug : options.simPlugs) {
        const std::string &text = plug.text;
        int32_t ratePpb = 0;
        int64_t offsetNs = 0;
        if (!plug.clock.empty() && !ReadClockError(plug.clock, ratePpb, offsetNs)) {
            throw UsageError("bad --sim-clock '" + plug.clock + "' (PPM:SECONDS, as 100:3 or -50:-2)");
        }
        unsigned productId = 0, serial = 0;
        char rest = 0;
        if (std::sscanf(text.c_str(), "%4x:%8x%c", &productId, &serial, &rest) != 2) {
            throw UsageError("bad --sim-plug '" + text + "' (PID:SERIAL in hexadecimal, as 0C42:00000002)");
        }
        // The library lists no other product, so such a logger would never be seen.
        if (productId != 0x0C41 && productId != 0x0C42) {
            throw UsageError("bad --sim-plug '" + text + "': the library lists loggers of product 0C41 or 0C42 only");
        }
        int32_t id = api.SimPlug(static_cast<uint16_t>(productId), serial);
        if (id < 0) throw ToolFailure("plugging in a virtual logger: the simulator has no room for more");
        if (options.simSilent) api.SimSetAnswer(id, 2, 0);
        if (options.simTraffic) api.SimSetBackgroundTraffic(id, 1);
        if (options.simWireTiming) api.SimSetWireTiming(id, 1);
        if (!plug.clock.empty()) api.SimSetClockError(id, ratePpb, offsetNs);
        schedule.AddLogger({id, static_cast<uint16_t>(productId), serial, options.simTraffic, options.simSilent,
                            !plug.clock.empty(), ratePpb, offsetNs, options.simWireTiming});
    }
}

int Run(const std::vector<std::string> &argv) {
    const Options options = ReadOptions(argv);
    if (options.commands.empty()) {
        std::fputs(UsageText().c_str(), stderr);
        return kStatusUsage;
    }
    const std::string &first = options.commands[0][0];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && options.commands[0].size() > 1) {
            const Command *command = FindCommand(options.commands[0][1]);
            if (command == nullptr) throw UsageError("help: unknown command '" + options.commands[0][1] + "'");
            PrintText(command->help);
            return 0;
        }
        PrintText(UsageText());
        return 0;
    }
    if (first == "--version") {
        Print("kelpo %s\n", KELPO_TOOL_VERSION);
        return 0;
    }
    std::vector<const Command *> commands;
    for (const std::vector<std::string> &words : options.commands) {
        const Command *command = FindCommand(words[0]);
        if (command == nullptr) throw UsageError("unknown command '" + words[0] + "' (see kelpo --help)");
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "--") break;
            if (words[i] == "--help" || words[i] == "-h") {
                PrintText(command->help);
                return 0;
            }
        }
        commands.push_back(command);
    }

    KelpoApi api;
    std::string error;
    if (!LoadKelpoApi(options.choice, options.libraryPath, api, error)) throw ToolFailure(error);
    SimSchedule schedule;
    SetUpSimulator(options, api, schedule);
    for (const auto &[text, unplug] : options.simChanges) schedule.Add(text, unplug);
    for (const std::string &text : options.simFailWrites) schedule.FailWrites(api, text);
    Session session(api);
    session.CatchInterrupt();
    schedule.Start(api);
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::vector<std::string> &words = options.commands[i];
        ArgReader args(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
        int status = 0;
        try {
            status = commands[i]->run(session, args);
        } catch (const LoggerGoneFailure &) {
            throw;
        } catch (const ToolFailure &failure) {
            // A logger that went away answers nothing: the failure is because of it.
            const std::string gone = session.GoneLogger();
            if (gone.empty()) throw;
            throw LoggerGoneFailure(std::string(failure.what()) + " (" + gone +
                                    " has gone: unplugged, reset or powered off)");
        }
        FlushStandardOutput();
        if (status != 0) return status;
        if (Interrupted()) return InterruptedStatus();
    }
    session.CloseAll();
    return Interrupted() ? InterruptedStatus() : 0;
}

}  // namespace
}  // namespace kelpo

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        const int status = kelpo::Run(args);
        kelpo::FlushStandardOutput();
        return status;
    } catch (const kelpo::UsageError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kelpo: %s\n", e.what());
        return kelpo::kStatusUsage;
    } catch (const kelpo::LoggerGoneFailure &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kelpo: %s\n", e.what());
        return kelpo::kStatusLoggerGone;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kelpo: %s\n", e.what());
        return kelpo::kStatusFailed;
    }
}
