// device_buffers.cpp - the eight buffer blocks, their byte rings and the two exports
// that empty a ring.
#include "buffers/device_buffers.h"

#include <string.h>

DeviceBuffers deviceBuffers[MAX_SLOTS];

namespace {

// One ring of a block: its indices, storage, sizes, lock, and (TX only) its clear count.
struct RingView {
    ByteRing *ring;
    uint8_t *storage;
    uint32_t size;
    uint32_t limit;
    PlatformLock *lock;
    uint32_t *clears;
};

bool RxView(DeviceBuffers *block, uint8_t port, RingView *view) {
    if (port == 1) *view = {&block->rx1, block->rx1Data, RX_RING_BYTES, RX_RING_LIMIT, &block->rxLock1, nullptr};
    else if (port == 2) *view = {&block->rx2, block->rx2Data, RX_RING_BYTES, RX_RING_LIMIT, &block->rxLock2, nullptr};
    else return false;
    return true;
}

bool TxView(DeviceBuffers *block, uint8_t port, RingView *view) {
    if (port == 1)
        *view = {&block->tx1, block->tx1Data, TX_RING_BYTES, TX_RING_LIMIT, &block->txLock1, &block->txClears[0]};
    else if (port == 2)
        *view = {&block->tx2, block->tx2Data, TX_RING_BYTES, TX_RING_LIMIT, &block->txLock2, &block->txClears[1]};
    else return false;
    return true;
}

int32_t RingPut(const RingView &v, const uint8_t *source, uint32_t n) {
    ByteRing *r = v.ring;
    // Subtracting form: a huge n cannot pass by overflow.
    if (n == 0 || n > v.limit - r->byteCount) return -1;
    uint32_t toEnd = v.size - r->writeOffset;
    if (r->writeOffset < r->readOffset || toEnd >= n) {
        memcpy(v.storage + r->writeOffset, source, n);
    } else {
        memcpy(v.storage + r->writeOffset, source, toEnd);
        memcpy(v.storage, source + toEnd, n - toEnd);
    }
    r->writeOffset = (r->writeOffset + n) % v.size;
    r->byteCount += n;
    return (int32_t)n;
}

// Copies n bytes from the read side; a null destination copies nothing.
int32_t RingRead(const RingView &v, uint8_t *destination, uint32_t n, bool take) {
    ByteRing *r = v.ring;
    if (r->byteCount < n) return -1;
    if (destination != nullptr && n != 0) {
        uint32_t toEnd = v.size - r->readOffset;
        if (r->writeOffset >= r->readOffset || toEnd >= n) {
            memcpy(destination, v.storage + r->readOffset, n);
        } else {
            memcpy(destination, v.storage + r->readOffset, toEnd);
            memcpy(destination + toEnd, v.storage, n - toEnd);
        }
    }
    if (take) {
        r->readOffset = (r->readOffset + n) % v.size;
        r->byteCount -= n;
    }
    return 0;
}

void RingReset(ByteRing *r) {
    r->byteCount = 0;
    r->writeOffset = 0;
    r->readOffset = 0;
}

int32_t RingCount(bool valid, const RingView &v, uint32_t *count) {
    if (!valid) return -1;
    *count = v.ring->byteCount;
    return 0;
}

// Empties the ring under its own lock; the stored bytes are not overwritten.
int32_t RingClear(bool valid, const RingView &v) {
    if (!valid) return -1;
    PlatformLockAcquire(v.lock);
    RingReset(v.ring);
    if (v.clears != nullptr) (*v.clears)++;
    PlatformLockRelease(v.lock);
    return 0;
}

}  // namespace

PlatformLock *RxLock(DeviceBuffers *block, uint8_t port) {
    return port == 1 ? &block->rxLock1 : &block->rxLock2;
}

PlatformLock *TxLock(DeviceBuffers *block, uint8_t port) {
    return port == 1 ? &block->txLock1 : &block->txLock2;
}

int32_t PutRxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n) {
    RingView v;
    return RxView(block, port, &v) ? RingPut(v, source, n) : -1;
}

int32_t GetRxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    RingView v;
    return RxView(block, port, &v) ? RingRead(v, destination, n, true) : -1;
}

int32_t GetRxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count) {
    RingView v;
    return RingCount(RxView(block, port, &v), v, count);
}

int32_t ClearRxBuf(DeviceBuffers *block, uint8_t port) {
    RingView v;
    return RingClear(RxView(block, port, &v), v);
}

int32_t PutTxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n) {
    RingView v;
    return TxView(block, port, &v) ? RingPut(v, source, n) : -1;
}

int32_t GetTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    RingView v;
    return TxView(block, port, &v) ? RingRead(v, destination, n, true) : -1;
}

int32_t PeekTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    RingView v;
    return TxView(block, port, &v) ? RingRead(v, destination, n, false) : -1;
}

int32_t SkipTxBuf(DeviceBuffers *block, uint8_t port, uint32_t n) {
    RingView v;
    return TxView(block, port, &v) ? RingRead(v, nullptr, n, true) : -1;
}

int32_t GetTxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count) {
    RingView v;
    return RingCount(TxView(block, port, &v), v, count);
}

int32_t ClearTxBuf(DeviceBuffers *block, uint8_t port) {
    RingView v;
    return RingClear(TxView(block, port, &v), v);
}

// Each ring under its own lock: a call still running on a slot that is being reopened
// (outside the threading rules, but easy at shutdown) sees a ring before or after the
// reset, never halfway.
static void ResetUnderLock(PlatformLock *lock, ByteRing *ring, uint32_t *lost) {
    PlatformLockAcquire(lock);
    RingReset(ring);
    if (lost != nullptr) *lost = 0;
    PlatformLockRelease(lock);
}

void ClearDeviceBuffers(DeviceBuffers *block) {
    block->mailboxReady.store(0, std::memory_order_relaxed);
    ResetUnderLock(&block->rxLock1, &block->rx1, &block->rxLost[0]);
    ResetUnderLock(&block->rxLock2, &block->rx2, &block->rxLost[1]);
    ResetUnderLock(&block->txLock1, &block->tx1, nullptr);
    ResetUnderLock(&block->txLock2, &block->tx2, nullptr);
}

void InitDeviceBuffers(void) {
    for (DeviceBuffers &block : deviceBuffers) {
        PlatformLockCreate(&block.rxLock1);
        PlatformLockCreate(&block.rxLock2);
        PlatformLockCreate(&block.txLock1);
        PlatformLockCreate(&block.txLock2);
        ClearDeviceBuffers(&block);
    }
}

void DestroyDeviceBuffers(void) {
    for (DeviceBuffers &block : deviceBuffers) {
        PlatformLockDestroy(&block.rxLock1);
        PlatformLockDestroy(&block.rxLock2);
        PlatformLockDestroy(&block.txLock1);
        PlatformLockDestroy(&block.txLock2);
    }
}

static int32_t ClearPortRing(uint16_t slotIndex, uint8_t port, int32_t (*clear)(DeviceBuffers *, uint8_t)) {
    int32_t code = CheckSlot(slotIndex);
    if (code != 0) return RC_LINK_BASE + code;
    if (port != 1 && port != 2) return RC_BAD_PORT;
    clear(&deviceBuffers[slotIndex], port);
    return RC_OK;
}

extern "C" KELPO_API int32_t KELPO_ClearCANRxBuf(uint16_t slotIndex, uint8_t port) {
    return ClearPortRing(slotIndex, port, ClearRxBuf);
}

extern "C" KELPO_API int32_t KELPO_ClearCANTxBuf(uint16_t slotIndex, uint8_t port) {
    return ClearPortRing(slotIndex, port, ClearTxBuf);
}
