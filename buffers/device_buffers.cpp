// device_buffers.cpp - the eight buffer blocks, their byte rings and the two exports
// that empty a ring.
#include "buffers/device_buffers.h"

#include <string.h>

#include "buffers/tx_wait.h"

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

enum Side { RX, TX };

// The ring of port 1 or 2 on one side of a block; false for any other port.
bool View(DeviceBuffers *block, Side side, uint8_t port, RingView *view) {
    if (port != 1 && port != 2) return false;
    int p = port - 1;
    if (side == RX) *view = {&block->rx[p], block->rxData[p], RX_RING_BYTES, RX_RING_LIMIT, &block->rxLock[p], nullptr};
    else
        *view = {&block->tx[p], block->txData[p], TX_RING_BYTES, TX_RING_LIMIT, &block->txLock[p], &block->txClears[p]};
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

// The operations on a ring, each found by side and port; any other port returns -1.
int32_t Put(DeviceBuffers *block, Side side, uint8_t port, const uint8_t *source, uint32_t n) {
    RingView v;
    return View(block, side, port, &v) ? RingPut(v, source, n) : -1;
}

int32_t Read(DeviceBuffers *block, Side side, uint8_t port, uint8_t *destination, uint32_t n, bool take) {
    RingView v;
    return View(block, side, port, &v) ? RingRead(v, destination, n, take) : -1;
}

int32_t Count(DeviceBuffers *block, Side side, uint8_t port, uint32_t *count) {
    RingView v;
    if (!View(block, side, port, &v)) return -1;
    *count = v.ring->byteCount;
    return 0;
}

// Empties the ring under its own lock; the stored bytes are not overwritten.
int32_t Clear(DeviceBuffers *block, Side side, uint8_t port) {
    RingView v;
    if (!View(block, side, port, &v)) return -1;
    PlatformLockAcquire(v.lock);
    RingReset(v.ring);
    if (v.clears != nullptr) (*v.clears)++;
    PlatformLockRelease(v.lock);
    return 0;
}

}  // namespace

PlatformLock *RxLock(DeviceBuffers *block, uint8_t port) {
    return &block->rxLock[port == 1 ? 0 : 1];
}

PlatformLock *TxLock(DeviceBuffers *block, uint8_t port) {
    return &block->txLock[port == 1 ? 0 : 1];
}

int32_t PutRxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n) {
    return Put(block, RX, port, source, n);
}

int32_t GetRxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    return Read(block, RX, port, destination, n, true);
}

int32_t GetRxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count) {
    return Count(block, RX, port, count);
}

int32_t ClearRxBuf(DeviceBuffers *block, uint8_t port) {
    return Clear(block, RX, port);
}

int32_t PutTxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n) {
    return Put(block, TX, port, source, n);
}

int32_t GetTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    return Read(block, TX, port, destination, n, true);
}

int32_t PeekTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n) {
    return Read(block, TX, port, destination, n, false);
}

int32_t SkipTxBuf(DeviceBuffers *block, uint8_t port, uint32_t n) {
    return Read(block, TX, port, nullptr, n, true);
}

int32_t GetTxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count) {
    return Count(block, TX, port, count);
}

int32_t ClearTxBuf(DeviceBuffers *block, uint8_t port) {
    return Clear(block, TX, port);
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
    for (int p = 0; p < 2; p++) ResetUnderLock(&block->rxLock[p], &block->rx[p], &block->rxLost[p]);
    for (int p = 0; p < 2; p++) ResetUnderLock(&block->txLock[p], &block->tx[p], &block->txLost[p]);
}

void InitDeviceBuffers(void) {
    for (DeviceBuffers &block : deviceBuffers) {
        for (PlatformLock &lock : block.rxLock) PlatformLockCreate(&lock);
        for (PlatformLock &lock : block.txLock) PlatformLockCreate(&lock);
        ClearDeviceBuffers(&block);
    }
}

void DestroyDeviceBuffers(void) {
    for (DeviceBuffers &block : deviceBuffers) {
        for (PlatformLock &lock : block.rxLock) PlatformLockDestroy(&lock);
        for (PlatformLock &lock : block.txLock) PlatformLockDestroy(&lock);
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
    int32_t result = ClearPortRing(slotIndex, port, ClearTxBuf);
    if (result == RC_OK) NotifyTxRoom(slotIndex);  // senders waiting for room have it
    return result;
}
