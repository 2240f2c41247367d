// slot_open.cpp - KELPO_OpenDevice and KELPO_CloseDevice: the link's open and close of
// a slot, with the callbacks through which the link reaches the layers above it.
#include "api/slot_open.h"

#include "buffers/can_tx.h"
#include "buffers/device_buffers.h"
#include "buffers/dispatch.h"
#include "buffers/rx_wait.h"
#include "buffers/tx_wait.h"
#include "link/open_close.h"
#include "protocol/exchange_state.h"

void StartSlotAbove(uint16_t slotIndex) {
    ClearDeviceBuffers(&deviceBuffers[slotIndex]);
    ClearAnswer(slotIndex);
    AllowRxWaits(slotIndex);
    AllowTxWaits(slotIndex);
}

void EndSlotAbove(uint16_t slotIndex) {
    EndRxWaits(slotIndex);
    EndTxWaits(slotIndex);
}

// On the reader thread, once the logger has gone: every wait looks again (a receive
// wait ends once nothing is left to fetch, a transmit wait at once), and the writer
// wakes so that its packer empties the transmit rings.
void SlotGoneAbove(uint16_t slotIndex) {
    NotifyRxStored(slotIndex);
    NotifyTxRoom(slotIndex);
    WakeWriter(&linkSlots[slotIndex]);
}

const SlotCallbacks librarySlotCallbacks = {DispatchPacket, PackTxBuf,     StartSlotAbove,
                                            EndSlotAbove,   SlotGoneAbove, CountFailedReport};

extern "C" KELPO_API int32_t KELPO_OpenDevice(uint16_t *slotIndexOut, uint16_t productId, uint32_t serialNumber) {
    return OpenLinkSlot(productId, serialNumber, &librarySlotCallbacks, slotIndexOut);
}

extern "C" KELPO_API int32_t KELPO_CloseDevice(uint16_t slotIndex) {
    return CloseLinkSlot(slotIndex);
}
