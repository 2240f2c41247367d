// bridge.h - "kelpo bridge": ports of one logger as SocketCAN interfaces. The command
// (commands/cmd_bridge.cpp) reads its options and hands them here; the bridge itself
// is Linux's (bridge_linux.cpp and port_bridge_linux.cpp), other systems get
// bridge_elsewhere.cpp, which says why there is none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/args.h"
#include "base/session.h"

namespace kelpo {

struct Mapping {
    uint8_t port;
    std::string interface;
};

// Why this system has no bridge, or null where it has one.
const char *BridgeUnavailable();

// The rest is Linux's.

// The PORT=INTERFACE words of the command line: one or two, each port and each
// interface once. Usage errors name the command.
std::vector<Mapping> ParseMappings(const ArgReader &args, const std::vector<std::string> &words);

struct BridgeOptions {
    std::string device;              // as -d gives it
    bool quiet = false;              // no start line and no status line
    bool reconnect = false;          // wait for an unplugged logger to come back
    std::vector<std::string> words;  // the PORT=INTERFACE words
};

// Reads the mappings (usage errors through args), checks and opens the interfaces,
// opens the logger and carries frames until Ctrl-C or SIGTERM (exit status 0) or a
// failure (ToolFailure), with a summary on standard error.
int RunBridgeSession(Session &session, const ArgReader &args, const BridgeOptions &options);

}  // namespace kelpo
