// bridge_text.h - what kelpo bridge prints about a bridged port: its status lines and
// its summary, each direction with what it carried and what it could not carry, and
// why; every line within 79 columns, longer texts wrapped onto indented lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpo {

// One bridged port's counts since the bridge started.
struct PortTally {
    uint8_t port = 0;
    std::string interface;
    // Logger to interface: written on the interface, and not carried: lost by the
    // library for want of room in the receive buffer, refused by the interface, left in
    // the receive buffer when the logger was closed.
    uint64_t written = 0, lost = 0, refused = 0, left = 0;
    // Interface to logger: queued for the port, and not carried: refused by a
    // transmit buffer that stayed full, dropped by the kernel for want of room in the
    // bridge's socket, frames a logger cannot send (CAN FD), left unread in the socket
    // (at the end), dropped while the logger was gone, and queued but lost on the way
    // to the logger (the library's transmit losses: a report's write failed or the
    // logger went away).
    uint64_t queued = 0, full = 0, overflow = 0, unsendable = 0, unread = 0, gone = 0, txLost = 0;

    uint64_t NotWritten() const { return lost + refused + left; }
    uint64_t NotQueued() const { return full + overflow + unsendable + unread + gone; }
};

// Breaks text at spaces into lines of at most 79 columns, every line after the first
// indented by two spaces. A word longer than a line stays whole.
std::vector<std::string> WrapText(const std::string &text);

// Two lines, one for each direction: frames a second over the last interval and
// frames not carried so far.
std::vector<std::string> PortStatusLines(const PortTally &tally, double writtenPerSecond, double queuedPerSecond);

// The summary of both directions, with the reasons for what was not carried.
std::vector<std::string> PortSummaryLines(const PortTally &tally);

// The summary's closing line on what its counts of queued frames cover.
extern const char kQueuedFramesNote[];

}  // namespace kelpo
