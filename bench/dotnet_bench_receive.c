/*
 * dotnet_bench_receive.c - the C side of the .NET receive benchmark: takes frames the way a
 * C program does (KELPO_WaitCANRxMsg, then KELPO_GetCANRxMsg until the port is empty), so
 * that the assembly's rate is measured against the library's own in the same process.
 */
#include <stdint.h>

#include "quorix_kelpo.h"

/* Takes count frames from the port, waiting up to 2 s for each; returns how many it took. */
__attribute__((visibility("default"))) int32_t KelpoBench_ReceiveC(uint16_t slot, uint8_t port, int32_t count) {
    int32_t taken = 0;
    uint8_t aux, extended, remote, length, data[8];
    uint32_t identifier, stampMinute, stampSecond;
    while (taken < count) {
        if (KELPO_WaitCANRxMsg(slot, port, 2000) != RC_OK) break;
        while (taken < count && KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data,
                                                  &stampMinute, &stampSecond) == RC_OK)
            taken++;
    }
    return taken;
}
