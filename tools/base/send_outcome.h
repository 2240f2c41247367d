// send_outcome.h - what a sending command (send, gen, replay) did on one logger, for
// its summary and exit status: the frames the library took, the ones it took and
// then could not write to the logger (its transmit losses), and whether the logger
// went away. A frame counts as sent only when it was taken and not lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/session.h"

namespace kelpo {

struct SendOutcome {
    uint64_t queued = 0;  // frames the library took
    bool gone = false;    // the logger went away, which ended the command
    int64_t goneUs = 0;   // when it was seen gone, host's clock
    bool lostKnown = false;
    uint64_t lost = 0;  // transmit losses, all ports sent on

    // Queued less lost.
    uint64_t Sent() const { return queued - (lost < queued ? lost : queued); }
    // 4 when the logger went, 3 after transmit losses, else 0.
    int Status() const;
    // "; 3 frames lost on the way to the logger (a report's write failed or the logger
    // went away)", or empty without losses.
    std::string LossText() const;
};

// Marks the logger gone (Queued::Gone came).
void NoteGone(SendOutcome &outcome);

// After the last frame: lets the queued frames leave (the drain time, unless the
// logger went) and reads the transmit losses of the ports.
void FinishSending(Session &session, uint16_t slot, const std::vector<uint8_t> &ports, SendOutcome &outcome);

// "send: logger 12345678 gone at 12:03:01.214; 5 frames sent before it" on standard
// error, when the logger went.
void TellGone(const char *command, const std::string &loggerName, const SendOutcome &outcome);

}  // namespace kelpo
