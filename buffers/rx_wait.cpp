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

// Frames stored before the logger went are still there to fetch; once none are, the
// wait is over. The mark is read first: it is set after the last frame was stored.
int AnyRecordWaits(uint16_t slotIndex, uint8_t port) {
    bool gone = SlotDeviceGone(slotIndex);
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    bool waits = port != 0 ? RecordWaits(block, port) : RecordWaits(block, 1) || RecordWaits(block, 2);
    if (waits) return SLOT_WAIT_READY;
    return gone ? SLOT_WAIT_GONE : SLOT_WAIT_NOT_YET;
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
    case SLOT_WAIT_GONE: return RC_LINK_BASE + LINK_DEVICE_GONE;
    default: return RC_LINK_BASE + LINK_NOT_OPEN;
    }
}
