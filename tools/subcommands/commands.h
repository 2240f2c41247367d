// commands.h - the kelpo subcommands. Each command file (cmd_*.cpp) holds its help text,
// its option reading and its run function, and defines its Command; command_table.cpp
// puts them in order. A run function reads the command's own arguments (after its
// name), returns the exit status (base/exit_status.h: 0, 3, 4, or 128 + signal after
// Ctrl-C) and reports failures by throwing ToolFailure or UsageError.
#pragma once

#include <cstdint>

#include "base/args.h"
#include "base/exit_status.h"
#include "base/session.h"
#include "host/tool_errors.h"

namespace kelpo {

struct Command {
    const char *name;
    const char *summary;
    const char *help;  // usage line, options, examples
    int (*run)(Session &session, ArgReader &args);
};

extern const Command kListCommand, kInfoCommand, kSetCommand, kResetCommand, kDumpCommand, kSendCommand, kGenCommand,
    kReplayCommand, kStatCommand, kDemoCommand, kBridgeCommand, kServeCommand;

// The commands in the order kelpo --help shows them; a null pointer ends the table.
extern const Command *const kCommands[];

// Shared by info and demo: every readable setting of the module and both ports.
void PrintSettings(Session &session, uint16_t slot, const ListedLogger &logger, const char *indent);

// Exit status after Ctrl-C: 128 + the signal's number.
int InterruptedStatus();

}  // namespace kelpo
