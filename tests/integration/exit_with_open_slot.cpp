// exit_with_open_slot.cpp - a program that returns from main with a slot open and
// frames flowing: the library's unload must not pull the locks from under its threads.
#include <stdio.h>

#include "quorix_kelpo_sim.h"

int main() {
    KELPOSIM_Reset();
    KELPOSIM_Plug(0x0C41, 0xE1E1);
    uint16_t slot = 0;
    if (KELPO_ScanDevice() != RC_OK || KELPO_OpenDevice(&slot, 0x0C41, 0xE1E1) != RC_OK) {
        fprintf(stderr, "could not open the simulated logger\n");
        return 1;
    }
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 100; i++) KELPO_SetCANTxMsg(slot, (uint8_t)(1 + i % 2), 0, 0x100, 0, 8, data);
    return 0;
}
