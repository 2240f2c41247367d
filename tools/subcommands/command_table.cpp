// command_table.cpp - the order in which kelpo --help lists the commands.
#include "subcommands/commands.h"

namespace kelpo {

const Command *const kCommands[] = {
    &kListCommand,   &kInfoCommand, &kSetCommand,  &kResetCommand,  &kDumpCommand,  &kSendCommand, &kGenCommand,
    &kReplayCommand, &kStatCommand, &kDemoCommand, &kBridgeCommand, &kServeCommand, nullptr,
};

}  // namespace kelpo
