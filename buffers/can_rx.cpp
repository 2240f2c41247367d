// can_rx.cpp - counting and fetching the CAN frames a logger forwarded, one 24-byte
// receive record per call; the count of those dropped for want of room; decoding the
// logger's time stamps.
#include <string.h>

#include "buffers/device_buffers.h"
#include "buffers/dispatch.h"
#include "protocol/byte_order.h"
#include "protocol/wire_records.h"

extern "C" KELPO_API int32_t KELPO_GetCANRxMsgCount(uint16_t slotIndex, uint8_t port, uint32_t *count) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    uint32_t bytes = 0;
    PlatformLockAcquire(RxLock(block, port));
    GetRxBufCount(block, port, &bytes);
    PlatformLockRelease(RxLock(block, port));
    *count = bytes / CAN_RX_RECORD_BYTES;
    return RC_OK;
}

extern "C" KELPO_API int32_t KELPO_GetCANRxLostCount(uint16_t slotIndex, uint8_t port, uint32_t *lostCount) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    PlatformLockAcquire(RxLock(block, port));
    uint32_t lost = block->rxLost[port - 1];
    PlatformLockRelease(RxLock(block, port));
    *lostCount = lost;
    return RC_OK;
}

extern "C" KELPO_API int32_t KELPO_GetCANRxMsg(uint16_t slotIndex, uint8_t port, uint8_t *aux, uint8_t *extended,
                                               uint32_t *identifier, uint8_t *remote, uint8_t *length, uint8_t *data,
                                               uint32_t *stampMinute, uint32_t *stampSecond) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    uint8_t record[CAN_RX_RECORD_BYTES];
    PlatformLockAcquire(RxLock(block, port));
    int32_t taken = GetRxBuf(block, port, record, CAN_RX_RECORD_BYTES);
    PlatformLockRelease(RxLock(block, port));
    if (taken != 0) return RC_RX_EMPTY;

    uint32_t idWord = ReadLe32(record + CAN_RX_ID_WORD);
    uint32_t lenWord = ReadLe32(record + CAN_RX_LEN_WORD);
    uint8_t dlc = (uint8_t)(lenWord & CAN_LENGTH_CODE_MASK);
    *aux = (uint8_t)(lenWord >> CAN_RX_AUX_SHIFT);
    *extended = (idWord & CAN_ID_EXTENDED) != 0;
    *identifier = idWord & CAN_ID_EXTENDED_MASK;
    *remote = (idWord & CAN_ID_REMOTE) != 0;
    *length = dlc;
    memcpy(data, record + CAN_RX_DATA, dlc <= CAN_DATA_BYTES ? dlc : CAN_DATA_BYTES);
    *stampMinute = ReadLe32(record + CAN_RX_STAMP_MINUTE);
    *stampSecond = ReadLe32(record + CAN_RX_STAMP_SECOND);
    return RC_OK;
}

extern "C" KELPO_API uint32_t KELPO_CANTimeToDateTime(uint32_t stampMinute, uint32_t stampSecond, uint16_t *year,
                                                      uint8_t *month, uint8_t *day, uint8_t *hour, uint8_t *minute,
                                                      uint8_t *second, uint32_t *subSecond) {
    *year = (uint16_t)(stampMinute >> 20);
    *month = (uint8_t)((stampMinute >> 16) & 0xF);
    *day = (uint8_t)((stampMinute >> 11) & 0x1F);
    *hour = (uint8_t)((stampMinute >> 6) & 0x1F);
    *minute = (uint8_t)(stampMinute & 0x3F);
    *second = (uint8_t)((stampSecond >> 24) & 0x3F);
    *subSecond = stampSecond & 0xFFFFFF;
    return stampSecond & 0xFFFFFF;
}
