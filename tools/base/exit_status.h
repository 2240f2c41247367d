// exit_status.h - the exit statuses of every kelpo command, in one table. A command
// that meets several conditions ends with the highest status among them; after a
// signal the status is 128 + its number.
#pragma once

namespace kelpo {

enum ExitStatus : int {
    kStatusDone = 0,
    kStatusFailed = 1,      // a failure, said in one line (ToolFailure)
    kStatusUsage = 2,       // a command line that cannot be obeyed (UsageError)
    kStatusIncomplete = 3,  // the capture or transfer is incomplete: frames lost by the logger's
                            // receive buffer, transmit frames lost, unparseable frames from a
                            // server, or a gap while --reconnect waited for a logger
    kStatusLoggerGone = 4,  // the logger went away and the command ended because of it
};

// Where several statuses apply, the highest wins.
constexpr int CombineStatus(int a, int b) {
    return a > b ? a : b;
}

// The table as kelpo --help shows it, each line within 80 columns.
constexpr const char kExitStatusText[] =
    "exit status (the highest that applies):\n"
    "  0      done\n"
    "  1      failed (one line on standard error says what and why)\n"
    "  2      bad command line\n"
    "  3      incomplete: frames lost by the logger's receive buffer, transmit\n"
    "         frames lost, unparseable frames from a server, or a gap while\n"
    "         --reconnect waited for a logger\n"
    "  4      the logger went away and the command ended because of it\n"
    "  128+N  after signal N (130 after Ctrl-C)\n";

}  // namespace kelpo
