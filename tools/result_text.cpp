// result_text.cpp - words for the library's result codes.
#include "result_text.h"

#include <cstdio>

#include "quorix_kelpo.h"

namespace kelpo {

namespace {

std::string Words(int32_t result) {
    switch (result) {
    case RC_OK: return "success";
    case RC_LINK_BASE + LINK_BAD_SLOT:
        return "the logger cannot be opened (another program holds it, or it was unplugged) or the slot index is bad";
    case RC_LINK_BASE + LINK_IN_USE: return "the logger is already open";
    case RC_LINK_BASE + LINK_NO_DEVICE: return "no listed logger with these IDs, or no free slot";
    case RC_LINK_BASE + LINK_ENUM_FAILED: return "the HID interfaces cannot be enumerated";
    case RC_LINK_BASE + LINK_TOO_LONG: return "packet longer than 1024 bytes";
    case RC_LINK_BASE + LINK_WRITE_FAILED: return "the last report write to the logger failed";
    case RC_LINK_BASE + LINK_QUEUE_FULL: return "the output queue to the logger is full";
    case RC_LINK_BASE + LINK_TOO_MANY: return "eight loggers are already open";
    case RC_LINK_BASE + LINK_NOT_OPEN: return "the slot is not open";
    case RC_TIMEOUT: return "no answer from the logger within 2000 ms";
    case RC_BAD_PORT: return "port neither 1 nor 2";
    case RC_RX_EMPTY: return "no received frame waiting";
    case RC_TX_FULL: return "the transmit buffer of the port is full";
    default: break;
    }
    if (result > 0 && result <= 255) return "the logger refused it with status " + std::to_string(result);
    return "unknown result";
}

}  // namespace

std::string DescribeResult(int32_t result) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(result));
    return Words(result) + ", " + hex;
}

void CheckResult(int32_t result, const std::string &what) {
    if (result != RC_OK) throw ToolFailure(what + ": " + DescribeResult(result));
}

}  // namespace kelpo
