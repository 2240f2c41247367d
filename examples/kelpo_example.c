/*
 * kelpo_example.c - the library in a few lines of C: find the first logger, open it,
 * read its firmware version and clock, send one frame on port 1 and print what the
 * logger receives for two seconds, waiting for frames as they come. Link it with
 * QUORIX_KELPO, or with QUORIX_KELPO_sim to run it against the simulator's virtual
 * logger.
 */
#include <stdio.h>
#include <time.h>

#include "quorix_kelpo.h"

static int Failed(const char *what, int32_t result) {
    fprintf(stderr, "kelpo_example: %s failed: %s (0x%X)\n", what, KELPO_GetResultText(result), (unsigned)result);
    return 1;
}

int main(void) {
    uint16_t productIds[255];
    uint32_t serialNumbers[255];
    uint16_t slot;
    uint16_t firmware, year;
    uint8_t month, day, hour, minute, second;
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    int32_t result;
    int received = 0;
    time_t until;

    printf("library version %d\n", (int)KELPO_GetDllVersion());
    if (KELPO_ScanDevice() != RC_OK) return Failed("scanning", LINK_ENUM_FAILED);
    if (KELPO_ListDevice(productIds, serialNumbers) == 0) {
        fprintf(stderr, "kelpo_example: no logger found\n");
        return 1;
    }
    result = KELPO_OpenDevice(&slot, productIds[0], serialNumbers[0]);
    if (result != RC_OK) return Failed("opening the logger", result);
    printf("opened logger %08X (product 0x%04X) in slot %u\n", (unsigned)serialNumbers[0], productIds[0], slot);

    result = KELPO_GetFwVer(slot, &firmware);
    if (result == RC_OK) result = KELPO_GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second);
    if (result != RC_OK) {
        KELPO_CloseDevice(slot);
        return Failed("reading the settings", result);
    }
    printf("firmware 0x%04X, clock %04u-%02u-%02u %02u:%02u:%02u\n", firmware, year, month, day, hour, minute, second);

    result = KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, sizeof data, data);
    if (result != RC_OK) {
        KELPO_CloseDevice(slot);
        return Failed("queueing a frame", result);
    }
    printf("sent 123#DEADBEEF on port 1\n");

    /* Receive on both ports for two seconds: KELPO_WaitCANRxMsg sleeps until a frame
     * waits on either port (port 0) or the time is up, then the frames are fetched. */
    until = time(NULL) + 2;
    for (;;) {
        time_t now = time(NULL);
        uint8_t port;
        if (now >= until) break;
        result = KELPO_WaitCANRxMsg(slot, 0, (uint32_t)(until - now) * 1000u);
        if (result == RC_RX_EMPTY) continue;
        if (result != RC_OK) {
            KELPO_CloseDevice(slot);
            return Failed("waiting for frames", result);
        }
        for (port = 1; port <= 2; ++port) {
            uint8_t aux, extended, remote, length, bytes[8];
            uint32_t identifier, stampMinute, stampSecond;
            while (KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, bytes, &stampMinute,
                                     &stampSecond) == RC_OK) {
                int i;
                printf("port %u  %0*X  [%u]", port, extended ? 8 : 3, (unsigned)identifier, length);
                for (i = 0; i < length && i < 8 && !remote; ++i) printf(" %02X", bytes[i]);
                printf("%s\n", remote ? " remote" : "");
                ++received;
            }
        }
    }
    printf("received %d frames\n", received);
    KELPO_CloseDevice(slot);
    return 0;
}
