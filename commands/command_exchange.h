// command_exchange.h - the exchange every settings command runs: one request, one
// answer, turned into the command's result.
#pragma once

#include <stdint.h>

// Sends kind/code with payload and waits for the answer, which lands in answer (1024
// bytes, zeroed first so that fields an answer lacks read as 0). Returns the exchange's
// failure, the status byte of a PK_NAK, or RC_OK. Outputs may be taken from the answer
// only when the result is RC_OK and answer[0] is PK_ACK (a PK_NAK with status 0 also
// yields RC_OK).
int32_t ExchangeCommand(uint16_t slotIndex, uint8_t kind, uint16_t code, const uint8_t *payload, uint16_t payloadLength,
                        uint8_t *answer);

// True when ExchangeCommand's result and answer allow the outputs to be written.
bool AnswerAccepted(int32_t result, const uint8_t *answer);

// The port's code of a pair: the even code for port 1, the odd one for port 2.
static inline uint16_t PortCode(uint16_t port1Code, uint8_t port) {
    return (uint16_t)(port1Code + port - 1);
}
