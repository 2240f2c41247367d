// tx_wait.cpp - KELPO_WaitCANTxRoom: a slot wait that the transmit packer wakes each
// time it takes records from a ring, and that a ring clear and the close wake too.
#include "buffers/tx_wait.h"

#include "buffers/can_tx.h"
#include "buffers/device_buffers.h"
#include "buffers/slot_wait.h"
#include "link/link_slots.h"
#include "quorix_kelpo.h"

namespace {

SlotWait txWaits[MAX_SLOTS];

// A gone logger takes no frame, whatever room there is.
int RoomForAFrame(uint16_t slotIndex, uint8_t port) {
    if (SlotDeviceGone(slotIndex)) return SLOT_WAIT_GONE;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    uint32_t bytes = 0;
    PlatformLockAcquire(TxLock(block, port));
    GetTxBufCount(block, port, &bytes);
    PlatformLockRelease(TxLock(block, port));
    return bytes + CAN_TX_RECORD_BYTES <= TX_RING_LIMIT ? SLOT_WAIT_READY : SLOT_WAIT_NOT_YET;
}

}  // namespace

void NotifyTxRoom(uint16_t slotIndex) {
    NotifySlotWait(&txWaits[slotIndex]);
}

void AllowTxWaits(uint16_t slotIndex) {
    AllowSlotWaits(&txWaits[slotIndex]);
}

void EndTxWaits(uint16_t slotIndex) {
    EndSlotWaits(&txWaits[slotIndex]);
}

extern "C" KELPO_API int32_t KELPO_WaitCANTxRoom(uint16_t slotIndex, uint8_t port, uint32_t timeoutMs) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    switch (SlotWaitFor(&txWaits[slotIndex], slotIndex, port, timeoutMs, RoomForAFrame)) {
    case SLOT_WAIT_READY: return RC_OK;
    case SLOT_WAIT_TIMEOUT: return RC_TX_FULL;
    case SLOT_WAIT_GONE: return RC_LINK_BASE + LINK_DEVICE_GONE;
    default: return RC_LINK_BASE + LINK_NOT_OPEN;
    }
}
