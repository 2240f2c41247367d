// send_outcome.cpp - the transmit losses and gone logger of a sending command.
#include "base/send_outcome.h"

#include <cstdio>

#include "base/exit_status.h"
#include "base/frame_transfer.h"
#include "base/logger_return.h"

namespace kelpo {

int SendOutcome::Status() const {
    if (gone) return kStatusLoggerGone;
    return lost != 0 ? kStatusIncomplete : kStatusDone;
}

std::string SendOutcome::LossText() const {
    if (lost == 0) return "";
    return "; " + std::to_string(lost) + (lost == 1 ? " frame" : " frames") +
           " lost on the way to the logger (a report's write failed or the logger went away)";
}

void NoteGone(SendOutcome &outcome) {
    if (outcome.gone) return;
    outcome.gone = true;
    outcome.goneUs = HostMicroseconds();
}

void FinishSending(Session &session, uint16_t slot, const std::vector<uint8_t> &ports, SendOutcome &outcome) {
    // A gone logger's frames still queued were counted lost when it went.
    if (!outcome.gone) session.AwaitQueued(slot);
    outcome.lostKnown = true;
    outcome.lost = 0;
    for (uint8_t port : ports) {
        uint32_t lost = 0;
        if (!session.TxLostCount(slot, port, lost)) {
            outcome.lostKnown = false;
            return;
        }
        outcome.lost += lost;
    }
}

void TellGone(const char *command, const std::string &loggerName, const SendOutcome &outcome) {
    if (!outcome.gone) return;
    std::fprintf(stderr, "%s: %s\n", command, GoneLine(loggerName, outcome.goneUs, outcome.Sent(), "sent").c_str());
}

}  // namespace kelpo
