// can_tx.cpp - KELPO_SetCANTxMsg queues a frame in its port's transmit ring; PackTxBuf,
// on the writer thread, moves queued frames into data packets for the logger.
#include "buffers/can_tx.h"

#include <string.h>

#include "buffers/device_buffers.h"
#include "buffers/tx_wait.h"
#include "protocol/byte_order.h"
#include "protocol/packet.h"
#include "protocol/wire_records.h"

void BuildTxRecord(uint8_t extended, uint32_t identifier, uint8_t remote, uint8_t length, const uint8_t *data,
                   uint8_t *record) {
    uint32_t idWord =
        extended != 0 ? (identifier & CAN_ID_EXTENDED_MASK) | CAN_ID_EXTENDED : identifier & CAN_ID_STANDARD_MASK;
    if (remote != 0) idWord |= CAN_ID_REMOTE;
    uint32_t lenWord = length > CAN_DATA_BYTES ? CAN_DATA_BYTES : length;
    memset(record, 0, CAN_TX_RECORD_BYTES);
    WriteLe32(record + CAN_TX_ID_WORD, idWord);
    WriteLe32(record + CAN_TX_LEN_WORD, lenWord);
    if (lenWord != 0) memcpy(record + CAN_TX_DATA, data, lenWord);
}

extern "C" KELPO_API int32_t KELPO_SetCANTxMsg(uint16_t slotIndex, uint8_t port, uint8_t extended, uint32_t identifier,
                                               uint8_t remote, uint8_t length, const uint8_t *data) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    // A gone logger sends nothing more: the frame is refused, not stored for a write
    // that cannot happen.
    if (SlotDeviceGone(slotIndex)) return RC_LINK_BASE + LINK_DEVICE_GONE;
    uint8_t record[CAN_TX_RECORD_BYTES];
    BuildTxRecord(extended, identifier, remote, length, data, record);
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    PlatformLockAcquire(TxLock(block, port));
    int32_t put = PutTxBuf(block, port, record, CAN_TX_RECORD_BYTES);
    PlatformLockRelease(TxLock(block, port));
    // A refused frame is told as refused whatever else is wrong, so that the caller
    // knows it was not queued; a stored one carries a failed last write with it.
    if (put < 0) return RC_TX_FULL;
    WakeWriter(&linkSlots[slotIndex]);  // its packer sends the frame
    // A failed write is told once, with the next frame stored, however many writes
    // succeeded since: earlier frames were lost (KELPO_GetCANTxLostCount counts them).
    int32_t writeError = TakeWriteFailure(slotIndex);
    return writeError != 0 ? RC_LINK_BASE + writeError : RC_OK;
}

static void AddTxLost(DeviceBuffers *block, uint8_t port, uint32_t frames) {
    PlatformLockAcquire(TxLock(block, port));
    block->txLost[port - 1] += frames;
    PlatformLockRelease(TxLock(block, port));
}

void CountFailedReport(uint16_t slotIndex, const uint8_t *packet) {
    uint16_t code = PacketCode(packet);
    if (packet[0] != PK_DATA || (code != DATA_TX_PORT1 && code != DATA_TX_PORT1 + 1)) return;
    uint32_t frames = PacketPayloadLength(packet) / CAN_TX_RECORD_BYTES;
    if (frames != 0) AddTxLost(&deviceBuffers[slotIndex], (uint8_t)(code - DATA_TX_PORT1 + 1), frames);
}

extern "C" KELPO_API int32_t KELPO_GetCANTxLostCount(uint16_t slotIndex, uint8_t port, uint32_t *lostCount) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    PlatformLockAcquire(TxLock(block, port));
    uint32_t lost = block->txLost[port - 1];
    PlatformLockRelease(TxLock(block, port));
    *lostCount = lost;
    return RC_OK;
}

static bool TxWaiting(DeviceBuffers *block, uint8_t port) {
    uint32_t bytes = 0;
    PlatformLockAcquire(TxLock(block, port));
    GetTxBufCount(block, port, &bytes);
    PlatformLockRelease(TxLock(block, port));
    return bytes != 0;
}

// The logger has gone: what waits in the transmit rings can never be sent, and is
// counted lost.
static void DropTxRings(uint16_t slotIndex) {
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    for (uint8_t port = 1; port <= 2; port++) {
        PlatformLockAcquire(TxLock(block, port));
        uint32_t bytes = 0;
        GetTxBufCount(block, port, &bytes);
        SkipTxBuf(block, port, bytes);
        block->txLost[port - 1] += bytes / CAN_TX_RECORD_BYTES;
        PlatformLockRelease(TxLock(block, port));
    }
}

int32_t PackTxBuf(uint16_t slotIndex) {
    if (SlotDeviceGone(slotIndex)) {
        DropTxRings(slotIndex);
        return 0;
    }
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    // Alternate while both ports have frames waiting; serve the only busy one otherwise.
    uint8_t port = block->lastTxPort;
    if (port == 0) {
        if (TxWaiting(block, 1)) port = 1;
        else if (TxWaiting(block, 2)) port = 2;
    } else {
        uint8_t other = (uint8_t)(3 - port);
        if (TxWaiting(block, other)) port = other;
    }
    block->lastTxPort = port;
    if (port == 0) return 0;

    uint8_t records[TX_BATCH_BYTES];
    uint8_t packet[PACKET_MAX_BYTES];
    PlatformLock *lock = TxLock(block, port);
    PlatformLockAcquire(lock);
    uint32_t n = 0;
    GetTxBufCount(block, port, &n);
    if (n == 0) {  // emptied since the choice
        PlatformLockRelease(lock);
        return 0;
    }
    if (n > TX_BATCH_BYTES) n = TX_BATCH_BYTES;
    PeekTxBuf(block, port, records, n);
    uint32_t clears = block->txClears[port - 1];
    PlatformLockRelease(lock);

    uint32_t length = BuildDataPacket(DATA_TX_PORT1 + port - 1, n, records, packet);
    int32_t code = SubmitPacket(slotIndex, packet, length);
    if (code != 0) return code;  // the queue was full: the records stay for the next turn

    // Queued: the records leave the ring, unless the application cleared it meanwhile.
    PlatformLockAcquire(lock);
    bool taken = block->txClears[port - 1] == clears;
    if (taken) SkipTxBuf(block, port, n);
    PlatformLockRelease(lock);
    if (taken) NotifyTxRoom(slotIndex);  // a sender may wait for that room
    return 0;
}
