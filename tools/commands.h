// commands.h - the kelpo subcommands. Each reads its own arguments (after its name),
// returns the exit status (0, 3 when dump lost frames, or 128 + signal after Ctrl-C)
// and reports failures by throwing ToolFailure or UsageError.
#pragma once

#include <cstdint>
#include <string>

#include "args.h"
#include "session.h"

namespace kelpo {

struct Command {
    const char *name;
    const char *summary;
    const char *help;  // usage line, options, examples
    int (*run)(Session &session, ArgReader &args);
};

// The commands in the order kelpo --help shows them; null name ends the table.
extern const Command kCommands[];

int RunList(Session &session, ArgReader &args);
int RunInfo(Session &session, ArgReader &args);
int RunSet(Session &session, ArgReader &args);
int RunReset(Session &session, ArgReader &args);
int RunDump(Session &session, ArgReader &args);
int RunSend(Session &session, ArgReader &args);
int RunGen(Session &session, ArgReader &args);
int RunReplay(Session &session, ArgReader &args);
int RunDemo(Session &session, ArgReader &args);
int RunStat(Session &session, ArgReader &args);
int RunBridge(Session &session, ArgReader &args);
extern const char kBridgeHelp[];
int RunServe(Session &session, ArgReader &args);
extern const char kServeHelp[];

// Shared by info and demo: every readable setting of the module and both ports.
void PrintSettings(Session &session, uint16_t slot, const ListedLogger &logger, const char *indent);

// Exit status after Ctrl-C: 128 + the signal's number.
int InterruptedStatus();

// Exit status of a dump that lost frames.
constexpr int kLostFramesStatus = 3;

}  // namespace kelpo
