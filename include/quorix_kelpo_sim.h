/*
 * quorix_kelpo_sim.h - control interface of the simulator build (QUORIX_KELPO_sim).
 *
 * The simulator build is the whole library with virtual loggers in place of USB
 * hardware: the same KELPO_ exports, plus these KELPOSIM_ functions that only this
 * build exports. Applications and tests use them to plug and unplug virtual loggers
 * and to make them misbehave on purpose.
 *
 * At load the simulator holds one virtual logger: product ID 0x0C41, serial number
 * 0x12345678, carrying a little background traffic on its bus. Tests call
 * KELPOSIM_Reset first. A virtual logger appears to the library at the next
 * KELPO_ScanDevice after it was plugged. Every function may be called from any thread.
 * "id" is the value KELPOSIM_Plug or KELPOSIM_PlugRaw returned.
 */
#ifndef QUORIX_KELPO_SIM_H
#define QUORIX_KELPO_SIM_H

#include "quorix_kelpo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Unplug every virtual logger and forget all their state; the simulator is then
 * empty. Returns 0. */
KELPO_API int32_t KELPOSIM_Reset(void);

/* Plug in a virtual logger (top-level usage page 0xFF00, usage 1, serial-number string
 * the serial number as eight upper-case hexadecimal digits) under a new interface path
 * of the usual shape. Returns its id (0 or more), or -1 when no more can be plugged
 * (room for at least 32 at once). */
KELPO_API int32_t KELPOSIM_Plug(uint16_t productId, uint32_t serialNumber);

/* Plug in a device with exactly this interface path, serial-number string and
 * top-level usage. Returns its id or -1. */
KELPO_API int32_t KELPOSIM_PlugRaw(const char *interfacePath, const char *serialText, uint16_t usagePage,
                                   uint16_t usage);

/* The device disappears: every later open of it fails, and reads and writes on a
 * handle already open fail as they do for an unplugged device. Returns 0, or -1 for an
 * id not plugged. */
KELPO_API int32_t KELPOSIM_Unplug(int32_t id);

/* openable 0: every open of the device's interface (probe and exclusive) fails, as
 * when another process holds it; 1: opens work again. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_SetOpenable(int32_t id, int32_t openable);

/* How the logger answers requests. mode 0: normally (the default); 1: every PK_GET and
 * PK_SET gets a PK_NAK whose status byte is the low 8 bits of value; 2: no answer at
 * all; 3: normally, value milliseconds after the request arrived. Returns 0, or -1 for
 * an unknown id or mode. */
KELPO_API int32_t KELPOSIM_SetAnswer(int32_t id, int32_t mode, uint32_t value);

/* The device sends one input report holding these bytes behind the report ID,
 * zero-filled to the report's end (length 0 to 1024). Returns 0, or -1 (unknown id,
 * length above 1024, device unplugged). */
KELPO_API int32_t KELPOSIM_Inject(int32_t id, const uint8_t *packet, uint32_t length);

/* Takes the oldest output report the device received and has not handed out yet: all
 * 1025 bytes, report ID included, and its arrival time in nanoseconds of a monotonic
 * clock (arrivalNs may be null). Returns 1 when a report was taken, 0 when none waits,
 * -1 for an unknown id. At least the 4096 most recent reports are kept. */
KELPO_API int32_t KELPOSIM_TakeReceived(int32_t id, uint8_t report[1025], uint64_t *arrivalNs);

/* While stall is nonzero, a write to the device that has started stays in progress;
 * set it back to 0 and the write completes. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_StallWrites(int32_t id, int32_t stall);

/* The next count writes to the device fail to start. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_FailWrites(int32_t id, uint32_t count);

/* The logger receives count frames on its CAN port 1 or 2 and forwards them to the
 * host: the 24-byte receive records as given (time stamps included), in order, packed
 * into as few data packets as possible. Returns 0, or -1 (unknown id, bad port,
 * device unplugged). */
KELPO_API int32_t KELPOSIM_Receive(int32_t id, uint8_t port, const uint8_t *records, uint32_t count);

/* Takes up to maxCount of the 16-byte transmit records the logger received from the
 * host for that port and sent on its bus, oldest first, into records (16 bytes each).
 * Returns the number taken, or -1. At least the 100,000 most recent are kept. */
KELPO_API int32_t KELPOSIM_TakeTransmitted(int32_t id, uint8_t port, uint8_t *records, uint32_t maxCount);

/* wired nonzero: the logger's two ports sit on one bus, so every frame it sends on one
 * port is also received on the other and forwarded to the host as a receive record
 * stamped with the logger's clock. Loggers start wired. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_SetWired(int32_t id, int32_t wired);

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_KELPO_SIM_H */
