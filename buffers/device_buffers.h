// device_buffers.h - the per-slot buffer blocks: a receive and a transmit byte ring for
// each CAN port.
//
// The rings move bytes, not records; their producers and consumers move whole records.
// Only the clear operations lock; every other ring operation expects the caller to
// hold the lock of the ring concerned. No two of these locks are ever held at once.
#pragma once

#include <stdint.h>

#include "link/hid_platform.h"
#include "link/link_slots.h"

#define RX_RING_BYTES 2457600u  // 102,400 records of 24 bytes
#define RX_RING_LIMIT 2457576u  // one record less: a ring is never completely full
#define TX_RING_BYTES 2048u     // 128 records of 16 bytes
#define TX_RING_LIMIT 2032u

struct ByteRing {
    uint32_t readOffset;   // oldest byte not yet taken
    uint32_t writeOffset;  // where the next byte goes
    uint32_t byteCount;    // bytes stored
};

// Each array has one element per CAN port: [0] port 1, [1] port 2.
struct DeviceBuffers {
    PlatformLock rxLock[2];  // guards rx and rxData of its port
    PlatformLock txLock[2];  // guards tx, txData and txClears of its port
    ByteRing rx[2];
    ByteRing tx[2];
    uint8_t rxData[2][RX_RING_BYTES];
    uint8_t txData[2][TX_RING_BYTES];
    uint8_t lastTxPort;  // port the transmit packer served last; writer thread only
    // Records dropped per port since open because the ring had no room for their
    // packet; guarded by that port's RX lock. Not reset by a ring clear.
    uint32_t rxLost[2];
    // Frames lost per port since open after KELPO_SetCANTxMsg took them: in reports
    // whose write failed, or left in the ring when the logger went. Guarded by that
    // port's TX lock; not reset by a ring clear.
    uint32_t txLost[2];
    // Times each TX ring was cleared. The packer sends records before it removes them,
    // and removes them only if the ring was not cleared in between.
    uint32_t txClears[2];
};

extern DeviceBuffers deviceBuffers[MAX_SLOTS];

// Ring operations on the ring of port 1 or 2; any other port returns -1.
int32_t PutRxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n);
int32_t GetRxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n);
int32_t GetRxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count);
int32_t ClearRxBuf(DeviceBuffers *block, uint8_t port);
int32_t PutTxBuf(DeviceBuffers *block, uint8_t port, const uint8_t *source, uint32_t n);
int32_t GetTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n);
int32_t GetTxBufCount(DeviceBuffers *block, uint8_t port, uint32_t *count);
int32_t ClearTxBuf(DeviceBuffers *block, uint8_t port);
// Copy the n oldest bytes of the TX ring without taking them (0, or -1 if fewer wait).
int32_t PeekTxBuf(DeviceBuffers *block, uint8_t port, uint8_t *destination, uint32_t n);
// Take the n oldest bytes of the TX ring without copying them (0, or -1).
int32_t SkipTxBuf(DeviceBuffers *block, uint8_t port, uint32_t n);

// All ring indices and the lost counts to 0, each ring under its lock
// (created at load), at load and at open before the slot's threads start.
void ClearDeviceBuffers(DeviceBuffers *block);
void InitDeviceBuffers(void);
void DestroyDeviceBuffers(void);

// The TX lock of port 1 or 2 (callers have checked the port).
PlatformLock *TxLock(DeviceBuffers *block, uint8_t port);
PlatformLock *RxLock(DeviceBuffers *block, uint8_t port);
