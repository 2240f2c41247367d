/*
 * quorix_kelpo.h - the public C interface of the QUORIX KELPO USB CAN logger library.
 *
 * The library finds KELPO loggers (USB HID, vendor ID 0x6E3D), opens up to eight at
 * once, reads and changes their settings, fetches the CAN frames they forward and
 * queues frames for them to send. Every function here is exported under its name
 * (and, in QUORIX_KELPO.dll, under the ordinal given with it).
 *
 * Results. Every function but three returns a signed 32-bit result code:
 *   0                      RC_OK, success
 *   1 .. 255               the logger refused the command; the value is its status byte
 *   0x10000 + link code    RC_LINK_BASE + one of the LINK_ codes below
 *   0x10100 .. 0x1010D     the library's own failures (RC_TIMEOUT, ...)
 * KELPO_ScanDevice alone returns its failure without the 0x10000 offset (4).
 * A failing function writes none of its output arguments. Pointer arguments are
 * never tested: pass valid storage. No function throws, prints or logs.
 *
 * Slot index: the unsigned 16-bit number 0..7 that KELPO_OpenDevice hands back; the
 * first argument of every function that addresses an open logger. Its checks come
 * first: 8 or more gives RC_LINK_BASE + LINK_BAD_SLOT, a slot that is not
 * open gives RC_LINK_BASE + LINK_NOT_OPEN, before any other argument is
 * looked at. Port: 1 or 2 (the logger's two CAN ports); anything else gives
 * RC_BAD_PORT.
 *
 * Threads. Every function may be called from any thread:
 *   - KELPO_ScanDevice, KELPO_ListDevice, KELPO_OpenDevice and KELPO_CloseDevice take
 *     turns across the process: called at once from several threads, they run one
 *     after the other;
 *   - the request/response commands (the KELPO_Get... settings reads and the
 *     KELPO_Set... settings writes) take turns per slot, in the order they were called:
 *     two threads commanding one slot each get their own answer, each waiting only for
 *     the commands that came before it; frames queued with KELPO_SetCANTxMsg keep
 *     leaving while commands run (at least every other report carries them); different
 *     slots are served at once;
 *   - KELPO_GetCANRxMsgCount, KELPO_GetCANRxMsg, KELPO_SetCANTxMsg,
 *     KELPO_ClearCANRxBuf, KELPO_ClearCANTxBuf and the extensions run alongside
 *     everything else, a command on the same slot included;
 *   - a slot is closed only while no other call on it is running, with two exceptions:
 *     KELPO_WaitCANRxMsg and KELPO_WaitCANTxRoom, which the close wakes and waits out;
 *   - KELPO_GetDllVersion and KELPO_CANTimeToDateTime may run anywhere at any time.
 * Each open slot runs two threads of the library's own (a reader and a writer).
 * Close every slot you opened before unloading the library.
 */
#ifndef QUORIX_KELPO_H
#define QUORIX_KELPO_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KELPO_BUILDING_LIBRARY)
#define KELPO_API
#else
#define KELPO_API __declspec(dllimport)
#endif
#else
#define KELPO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define RC_OK 0
#define RC_LINK_BASE 0x10000 /* + a LINK_ code */
#define RC_API_BASE 0x10100
#define RC_TIMEOUT 0x10100  /* no answer from the logger within 2000 ms */
#define RC_BAD_PORT 0x1010A /* port neither 1 nor 2 */
#define RC_RX_EMPTY 0x1010B /* no whole received message waiting */
#define RC_TX_FULL 0x1010D  /* transmit buffer of the port is full */

/* Link codes, reported as RC_LINK_BASE + code (KELPO_ScanDevice: bare). */
#define LINK_BAD_SLOT 1     /* slot index 8 or more; also: logger cannot be opened */
#define LINK_IN_USE 2       /* the logger is already open in a slot */
#define LINK_NO_DEVICE 3    /* no listed logger with these IDs, or no free slot */
#define LINK_ENUM_FAILED 4  /* the HID interfaces cannot be enumerated */
#define LINK_TOO_LONG 5     /* packet above 1024 bytes (never from an export) */
#define LINK_WRITE_FAILED 6 /* the slot's last report write failed */
#define LINK_QUEUE_FULL 7   /* the slot's output queue holds 8 reports */
#define LINK_TOO_MANY 10    /* eight slots are already open */
#define LINK_NOT_OPEN 11    /* the slot is not open */
#define LINK_DEVICE_GONE 12 /* the logger has gone: unplugged, reset or powered off */

#define KELPO_MAX_SLOTS 8
#define KELPO_DLL_VERSION 1000100

/* ---- Discovery and link (ordinals 1-4) -------------------------------------- */

/* [1] Finds the attached loggers and rebuilds the device list, ordered by product
 * ID, then serial number. Loggers already listed are kept (with their in-use state)
 * without being opened again; a logger that another process holds exclusively is
 * not newly listed. Returns 0, or 4 (without offset) when the HID interfaces cannot
 * be enumerated, in which case the list is left as it was. */
KELPO_API int32_t KELPO_ScanDevice(void);

/* [2] Copies the listed loggers, in list order, into productIds[i] and
 * serialNumbers[i] and returns how many it copied (at most 255). The arrays need
 * room for every listed logger (8 bit count: 255 entries suffice). Writes nothing
 * and returns 0 when the list is empty or no scan has run. */
KELPO_API uint8_t KELPO_ListDevice(uint16_t *productIds, uint32_t *serialNumbers);

/* [3] Opens the first listed logger with this product ID and serial number in the
 * lowest free slot and stores the slot index through slotIndex. Results: 0;
 * RC_LINK_BASE + 10 with eight slots open; + 3 when no listed logger matches (also
 * before any scan); + 2 when that logger is already open; + 1 when its interface
 * cannot be opened exclusively (another process holds it, it was unplugged) or the
 * slot's resources cannot be created. The slot's receive and transmit buffers start
 * empty. */
KELPO_API int32_t KELPO_OpenDevice(uint16_t *slotIndex, uint16_t productId, uint32_t serialNumber);

/* [4] Stops the slot's threads and closes the logger. Frames still waiting in its
 * buffers are discarded. Results: 0 or the slot codes. */
KELPO_API int32_t KELPO_CloseDevice(uint16_t slotIndex);

/* ---- Module settings (ordinals 11-14 read, 41-44 write, 100 reset) -----------
 * Each of these sends one request and waits up to 2000 ms for the answer.
 * Results: 0; the slot codes; RC_LINK_BASE + 7 when the slot's output queue is full;
 * RC_TIMEOUT; or the logger's status byte when it refuses (a refusal with
 * status 0 returns 0 but writes no output). Outputs are written only on success. */

/* [11] Firmware version word. */
KELPO_API int32_t KELPO_GetFwVer(uint16_t slotIndex, uint16_t *firmwareVersion);
/* [12] The logger's clock, as the logger reports it (fields are not range-checked). */
KELPO_API int32_t KELPO_GetRTCTime(uint16_t slotIndex, uint16_t *year, uint8_t *month, uint8_t *day, uint8_t *hour,
                                   uint8_t *minute, uint8_t *second);
/* [13] Backup battery reading: the logger's count times 0.01 (a count of 300 gives 3.0). */
KELPO_API int32_t KELPO_GetRTCBattery(uint16_t slotIndex, float *battery);
/* [14] Module status word (its meaning is the logger's). */
KELPO_API int32_t KELPO_GetModuleStatus(uint16_t slotIndex, uint32_t *status);
/* [41] Sets the LED value (passed to the logger unchanged). */
KELPO_API int32_t KELPO_SetLED(uint16_t slotIndex, uint8_t led);
/* [42] Sets the clock. Out-of-range fields are replaced without error before they are
 * sent: year outside 1980..2043 by 1980, month outside 1..12 and day outside 1..31 by
 * 1, hour above 23, minute or second above 59 by 0. The day is not checked against
 * the month. */
KELPO_API int32_t KELPO_SetRTCTime(uint16_t slotIndex, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                   uint8_t minute, uint8_t second);
/* [43] Sets the logger's serial number. The device list keeps the number read at the
 * scan that first found the logger until a scan no longer finds its interface. */
KELPO_API int32_t KELPO_SetSN(uint16_t slotIndex, uint32_t serialNumber);
/* [44] Sets the QC LED flag (passed to the logger unchanged). */
KELPO_API int32_t KELPO_SetQCLedFlag(uint16_t slotIndex, uint8_t flag);
/* [100] Queues the module reset command and returns at once, without an answer.
 * Results: 0, the slot codes, RC_LINK_BASE + 7 when the output queue is full. */
KELPO_API int32_t KELPO_ResetModule(uint16_t slotIndex);

/* ---- CAN port settings (ordinals 21-26 read, 51-53 write) --------------------
 * As the module settings, with a port (1 or 2) after the slot index; a bad port
 * gives RC_BAD_PORT and sends nothing. */

/* [21] BaudSW value of the port. */
KELPO_API int32_t KELPO_GetCANBaudSW(uint16_t slotIndex, uint8_t port, uint8_t *baudSW);
/* [22] Operating mode: two 16-bit mode words. */
KELPO_API int32_t KELPO_GetCANOPMode(uint16_t slotIndex, uint8_t port, uint16_t *mode1, uint16_t *mode2);
/* [23] Two 32-bit status words of the port. */
KELPO_API int32_t KELPO_GetCANStatus(uint16_t slotIndex, uint8_t port, uint32_t *status1, uint32_t *status2);
/* [24] User-defined bit-rate word pair. */
KELPO_API int32_t KELPO_GetCANUDefBaudSP(uint16_t slotIndex, uint8_t port, uint32_t *word1, uint32_t *word2);
/* [25] Bit-rate word pair in use. */
KELPO_API int32_t KELPO_GetCANBaudSP(uint16_t slotIndex, uint8_t port, uint32_t *word1, uint32_t *word2);
/* [26] Filter: a filter byte and two 32-bit filter words. */
KELPO_API int32_t KELPO_GetCANFilter(uint16_t slotIndex, uint8_t port, uint8_t *filter, uint32_t *word1,
                                     uint32_t *word2);
/* [51] Sets the operating mode words. */
KELPO_API int32_t KELPO_SetCANOPMode(uint16_t slotIndex, uint8_t port, uint16_t mode1, uint16_t mode2);
/* [52] Sets the bit-rate word pair. */
KELPO_API int32_t KELPO_SetCANBaudSP(uint16_t slotIndex, uint8_t port, uint32_t word1, uint32_t word2);
/* [53] Sets the filter byte and words. */
KELPO_API int32_t KELPO_SetCANFilter(uint16_t slotIndex, uint8_t port, uint8_t filter, uint32_t word1, uint32_t word2);

/* ---- CAN receive (ordinals 31-32, 72, 101) ------------------------------------
 * Frames the logger forwards wait in a buffer per port (up to 102,399 frames; when
 * it is full, further frames are dropped) until fetched. */

/* [31] Number of whole received frames waiting on the port (a snapshot). */
KELPO_API int32_t KELPO_GetCANRxMsgCount(uint16_t slotIndex, uint8_t port, uint32_t *count);

/* [32] Takes the oldest received frame of the port: aux byte (the logger's), extended
 * flag (1 = 29-bit identifier), identifier (bits 0-28 of the record), remote flag,
 * data length code (0..15, as received), data (the first min(length, 8) bytes are
 * written; data needs room for 8) and the logger's two time-stamp words (decode them
 * with KELPO_CANTimeToDateTime). Returns RC_RX_EMPTY, writing nothing, when no
 * frame waits. Two threads fetching from one port each get whole, distinct frames. */
KELPO_API int32_t KELPO_GetCANRxMsg(uint16_t slotIndex, uint8_t port, uint8_t *aux, uint8_t *extended,
                                    uint32_t *identifier, uint8_t *remote, uint8_t *length, uint8_t *data,
                                    uint32_t *stampMinute, uint32_t *stampSecond);

/* [72] Decodes a time stamp: year (bits 20-31 of stampMinute), month (16-19), day
 * (11-15), hour (6-10), minute (0-5); second (bits 24-29 of stampSecond) and the
 * sub-second count (bits 0-23), which is also the result. Touches no state. */
KELPO_API uint32_t KELPO_CANTimeToDateTime(uint32_t stampMinute, uint32_t stampSecond, uint16_t *year, uint8_t *month,
                                           uint8_t *day, uint8_t *hour, uint8_t *minute, uint8_t *second,
                                           uint32_t *subSecond);

/* [101] Discards the received frames waiting on the port. */
KELPO_API int32_t KELPO_ClearCANRxBuf(uint16_t slotIndex, uint8_t port);

/* ---- CAN transmit (ordinals 61, 102) ------------------------------------------ */

/* [61] Queues one frame for the logger to send on the port and returns at once.
 * extended nonzero: 29-bit identifier (bits 0-28 used), else 11-bit (bits 0-10
 * used); remote nonzero: remote frame; length above 8 counts as 8; data is read for
 * length bytes (not at all for 0). Up to 127 frames wait per port; the library's
 * writer thread sends them up to 60 per report, alternating between the ports.
 * Results: 0; the slot codes; RC_BAD_PORT; RC_TX_FULL when 127 frames
 * wait: nothing is queued (try again later, or wait with KELPO_WaitCANTxRoom), also
 * while a write failure waits to be told; RC_LINK_BASE + 6 when the frame was
 * queued but a report write of the slot failed (it did not start, or it ended with
 * an error) since this was last returned: told once, with the next frame queued,
 * however many writes succeeded since; the frames of the failed reports are lost
 * and counted by KELPO_GetCANTxLostCount (they are not sent again: a write that
 * failed late may have reached the logger). So RC_OK and RC_LINK_BASE + 6 both mean
 * the frame was queued; no other result does. A frame accepted here is sent
 * unless its port's buffer is cleared or the slot is closed first, or the report
 * carrying it fails to be written or the logger goes first (both counted lost). */
/* Once the slot's logger has gone (see KELPO_GetDeviceState), the frame is refused
 * with RC_LINK_BASE + LINK_DEVICE_GONE (0x1000C) and nothing is queued; this takes
 * precedence over RC_LINK_BASE + 6. */
KELPO_API int32_t KELPO_SetCANTxMsg(uint16_t slotIndex, uint8_t port, uint8_t extended, uint32_t identifier,
                                    uint8_t remote, uint8_t length, const uint8_t *data);

/* [102] Discards the frames of the port that wait to be sent (frames already handed
 * to the link are not recalled). */
KELPO_API int32_t KELPO_ClearCANTxBuf(uint16_t slotIndex, uint8_t port);

/* ---- Utilities ----------------------------------------------------------------- */

/* [71] The library's version, 1000100; needs no scan and no open slot. It names the
 * level of the 1.0 export table that the library implements, not the release: it stays
 * 1000100 whatever the release's own version (kelpo --version, the DLL's version
 * resource, the packages). */
KELPO_API int32_t KELPO_GetDllVersion(void);

/* ---- Extensions: beside the 1.0 export table; look them up by name ---- */
/* Exported by name from every build (and from QUORIX_KELPO.dll at ordinals 120 to
 * 125). Programs that must also run with a library that lacks them look them up at
 * run time (dlsym, GetProcAddress) and fall back to polling. */

#define KELPO_WAIT_FOREVER 0xFFFFFFFFu

/* [120] Waits until at least one whole received frame waits on the port (1 or 2, or
 * 0 for either), at most timeoutMs milliseconds (0: do not wait; KELPO_WAIT_FOREVER:
 * no limit). Results: RC_OK as soon as a frame waits (at once if one already does);
 * RC_RX_EMPTY when the time passes first; the slot codes; RC_BAD_PORT for a port
 * other than 0, 1 or 2. The frame is not taken: fetch it with KELPO_GetCANRxMsg.
 * Any thread, any number of waits at once. KELPO_CloseDevice wakes every wait on the
 * slot, which then returns RC_LINK_BASE + LINK_NOT_OPEN, and returns only after they
 * have left the library: with KELPO_WaitCANTxRoom, the one call that may run
 * while another thread closes its slot. */
/* Once the logger has gone, frames received before it went are still fetched; when
 * none is left, the wait returns RC_LINK_BASE + LINK_DEVICE_GONE (0x1000C) at once,
 * and a wait blocked at that moment is woken to return it. */
KELPO_API int32_t KELPO_WaitCANRxMsg(uint16_t slotIndex, uint8_t port, uint32_t timeoutMs);

/* [121] The number of received frames of the port that were dropped since the slot
 * was opened because its receive buffer had no room for them (a full buffer drops
 * each arriving packet of frames whole; later packets that fit are stored). Wraps at
 * 2^32. Reset when the slot is opened; KELPO_ClearCANRxBuf does not reset it.
 * Results: 0; the slot codes; RC_BAD_PORT. Any thread. */
KELPO_API int32_t KELPO_GetCANRxLostCount(uint16_t slotIndex, uint8_t port, uint32_t *lostCount);

/* [122] A short English text for a result of any function here: "unknown result" for
 * a value no function returns. 1 to 255 are the logger's status bytes and share one
 * text ("refused by the logger"): print the number beside it. 4 from
 * KELPO_ScanDevice means the HID interfaces could not be enumerated. Never NULL;
 * static storage; any thread, any time. */
KELPO_API const char *KELPO_GetResultText(int32_t result);

/* [123] Waits until the port's transmit buffer (1 or 2) has room for one frame, at
 * most timeoutMs milliseconds (0: do not wait; KELPO_WAIT_FOREVER: no limit), so that
 * a sender that met RC_TX_FULL need not poll. Results: RC_OK as soon as there is room
 * (at once if there is); RC_TX_FULL when the time passes first; the slot codes;
 * RC_BAD_PORT. Nothing is queued: send the frame with KELPO_SetCANTxMsg, which may
 * still find the buffer full when other threads send on the port too. The library's
 * writer thread wakes the waits each time it takes frames from a buffer, and so does
 * KELPO_ClearCANTxBuf. Any thread, any number of waits at once. KELPO_CloseDevice
 * wakes every wait on the slot, which then returns RC_LINK_BASE + LINK_NOT_OPEN, and
 * returns only after they have left the library, as with KELPO_WaitCANRxMsg. */
/* Once the logger has gone the wait returns RC_LINK_BASE + LINK_DEVICE_GONE (0x1000C)
 * at once, and a wait blocked at that moment is woken to return it. */
KELPO_API int32_t KELPO_WaitCANTxRoom(uint16_t slotIndex, uint8_t port, uint32_t timeoutMs);

#define KELPO_DEVICE_GONE 0
#define KELPO_DEVICE_PRESENT 1

/* [124] Whether the slot's logger is still there: *state KELPO_DEVICE_PRESENT (1)
 * while it is, KELPO_DEVICE_GONE (0) from the moment the library saw it go
 * (unplugged, reset or powered off: a read or write failing as the system says a
 * device has gone) until the slot is closed. A gone slot stays open, costs no CPU
 * and keeps the frames received before the loss for KELPO_GetCANRxMsg;
 * KELPO_SetCANTxMsg, KELPO_WaitCANRxMsg (once nothing is left to fetch) and
 * KELPO_WaitCANTxRoom return RC_LINK_BASE + LINK_DEVICE_GONE; the settings commands
 * return RC_TIMEOUT after the answer timeout, as for any logger that does not answer.
 * The slot lets go of the device at once: when the logger comes back, the next
 * KELPO_ScanDevice lists it again (not in use), also while the gone slot is still
 * open, and KELPO_OpenDevice opens it by its serial number. Close the gone slot.
 * Results: 0; the slot codes. Any thread. */
KELPO_API int32_t KELPO_GetDeviceState(uint16_t slotIndex, uint8_t *state);

/* [125] The number of frames of the port that KELPO_SetCANTxMsg accepted and that
 * were lost since the slot was opened: the frames of every report whose write failed
 * to start or completed with an error (not sent again), and those still waiting when
 * the logger went. Wraps at 2^32. Reset when the slot is opened; KELPO_ClearCANTxBuf
 * neither counts the frames it discards nor resets it. Results: 0; the slot codes;
 * RC_BAD_PORT. Any thread. */
KELPO_API int32_t KELPO_GetCANTxLostCount(uint16_t slotIndex, uint8_t port, uint32_t *lostCount);

/* [126] What the slot's reader has met since the slot was opened: *reports the input
 * reports that came whole (each handed on to the receive buffers), *failedReads the
 * reads that completed with an error or with fewer bytes than a report (counted,
 * never parsed). Beside the system's own counts (hidraw's, the logger's) they tell
 * where input reports that never came were lost: below the library, or in it. Both
 * wrap at 2^32. Results: 0; the slot codes. Any thread. */
KELPO_API int32_t KELPO_GetReadCounts(uint16_t slotIndex, uint32_t *reports, uint32_t *failedReads);

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_KELPO_H */
