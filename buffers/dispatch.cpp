// dispatch.cpp - sorting received packets by kind: answers into the response mailbox,
// received CAN data into the receive rings, everything else ignored.
#include "buffers/dispatch.h"

#include "buffers/device_buffers.h"
#include "buffers/rx_wait.h"
#include "protocol/exchange_state.h"
#include "protocol/packet.h"

static void StoreReceived(uint16_t slotIndex, uint8_t port, const uint8_t *packet) {
    // Never read beyond the packet, and keep only whole records: a fragment would
    // shift every later record in the ring.
    uint32_t n = PacketPayloadLength(packet);
    if (n > PACKET_MAX_PAYLOAD) n = PACKET_MAX_PAYLOAD;
    n -= n % CAN_RX_RECORD_BYTES;
    if (n == 0) return;
    DeviceBuffers *block = &deviceBuffers[slotIndex];
    PlatformLock *lock = RxLock(block, port);
    PlatformLockAcquire(lock);
    // A payload that does not fit is dropped whole, and its records are counted lost.
    bool stored = PutRxBuf(block, port, packet + PACKET_HEADER_BYTES, n) >= 0;
    if (!stored) block->rxLost[port - 1] += n / CAN_RX_RECORD_BYTES;
    PlatformLockRelease(lock);
    if (stored) NotifyRxStored(slotIndex);
}

void DispatchPacket(uint16_t slotIndex, const uint8_t *packet) {
    switch (packet[0]) {
    case PK_ACK:
    case PK_NAK: StoreAnswer(slotIndex, packet); break;
    case PK_DATA: {
        uint16_t code = PacketCode(packet);
        if (code == DATA_RX_PORT1 || code == DATA_RX_PORT1 + 1) {
            StoreReceived(slotIndex, (uint8_t)(code - DATA_RX_PORT1 + 1), packet);
        }
        break;
    }
    default: break;
    }
}
