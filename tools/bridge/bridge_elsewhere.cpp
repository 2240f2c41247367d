// bridge_elsewhere.cpp - the bridge on systems without SocketCAN: there is none.
#include "base/tool_errors.h"
#include "bridge/bridge.h"

namespace kelpo {

const char *BridgeUnavailable() {
    return "kelpo bridge is Linux-only: it attaches ports to SocketCAN interfaces, which only Linux has";
}

int RunBridgeSession(Session &, const ArgReader &, const BridgeOptions &) {
    throw ToolFailure(BridgeUnavailable());
}

}  // namespace kelpo
