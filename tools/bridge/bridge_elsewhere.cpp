// bridge_elsewhere.cpp - the bridge on systems without SocketCAN: there is none.
#include "bridge/bridge.h"
#include "host/tool_errors.h"

namespace kelpo {

const char *BridgeUnavailable() {
    return "kelpo bridge is Linux-only: it attaches ports to SocketCAN interfaces, which only Linux has";
}

int RunBridgeSession(Session &, const ArgReader &, const BridgeOptions &) {
    throw ToolFailure(BridgeUnavailable());
}

}  // namespace kelpo
