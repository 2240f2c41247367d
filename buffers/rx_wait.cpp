// rx_wait.cpp - KELPO_WaitCANRxMsg: a slot wait that the reader thread wakes once per
// stored data packet.
#include "buffers/rx_wait.h"

#include "buffers/device_buffers.h"
#include "buffers/dispatch.h"
#include "buffers/slot_wait.h"
#include "link/link_slots.h"
#include "quorix_kelpo.h"

namespace {

SlotWait rxWaits[MAX_SLOTS];

bool RecordWaits(DeviceBuffers *block, uint8_t port) {
    uint32_t bytes = 0;
    PlatformLockAcquire(RxLock(block, port));
    GetRxBufCount(block, port, &bytes);
    PlatformLockRelease(RxLock(block, port));
    return bytes >= CAN_RX_RECORD_BYTES;
}

bool AnyRecordWaits(uint16_t slotIndex, uint8_t port) {
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    if (port != 0) return RecordWaits(block, port);
    return RecordWaits(block, 1) || RecordWaits(block, 2);
}

}  // namespace

void NotifyRxStored(uint16_t slotIndex) {
    NotifySlotWait(&rxWaits[slotIndex]);
}

void AllowRxWaits(uint16_t slotIndex) {
    AllowSlotWaits(&rxWaits[slotIndex]);
}

void EndRxWaits(uint16_t slotIndex) {
    EndSlotWaits(&rxWaits[slotIndex]);
}

extern "C" KELPO_API int32_t KELPO_WaitCANRxMsg(uint16_t slotIndex, uint8_t port, uint32_t timeoutMs) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port > 2) return RC_BAD_PORT;
    switch (SlotWaitFor(&rxWaits[slotIndex], slotIndex, port, timeoutMs, AnyRecordWaits)) {
    case SLOT_WAIT_READY: return RC_OK;
    case SLOT_WAIT_TIMEOUT: return RC_RX_EMPTY;
    default: return RC_LINK_BASE + LINK_NOT_OPEN;
    }
}
