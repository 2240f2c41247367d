// transact.h - sending a packet to a logger, and the request/response exchange that
// every settings command runs. Both run on the caller's thread.
#pragma once

#include <stdint.h>

#define ANSWER_TIMEOUT_MS 2000

// Queues one packet. Returns RC_OK or RC_LINK_BASE + LINK_BAD_SLOT, LINK_NOT_OPEN,
// LINK_TOO_LONG or LINK_QUEUE_FULL.
int32_t SendPacket(uint16_t slotIndex, const uint8_t *packet, uint32_t length);

// Clears the mailbox flag, queues the request and waits up to 2000 ms for an answer
// (woken by the dispatcher when it stores one), which it
// copies into answer (1024 bytes). Returns RC_OK, RC_TIMEOUT or the results of
// SendPacket. Whatever answer arrives while it waits is taken as the answer.
int32_t Transact(uint16_t slotIndex, const uint8_t *request, uint32_t requestLength, uint8_t *answer);
