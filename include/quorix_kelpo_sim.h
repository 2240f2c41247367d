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
 * "id" is the value KELPOSIM_Plug or KELPOSIM_PlugRaw returned; ids are never reused,
 * not even after KELPOSIM_Reset.
 *
 * The virtual logger. It answers every PK_GET and PK_SET code of the library's command
 * set with PK_ACK: a read with the stored value, a write after storing it (the answer
 * to a write has no payload; bytes beyond what a write needs are ignored). Its
 * settings when plugged in:
 *   firmware version 0x0103, battery count 300 (reads as 3.0), module status 0, LED 0,
 *   QC LED flag 0, serial number as plugged, clock: the host's UTC time at plug-in;
 *   port 1: BaudSW 6, mode words 1 and 0, status words 0 and 0, UDefBaudSP 125000 and
 *           875, BaudSP 500000 and 875, filter byte 0, filter words 0 and 0;
 *   port 2: the same, except BaudSW 5 and BaudSP 250000 and 875.
 * Its clock runs on from the time last set; a set time is taken as a calendar time,
 * so impossible fields roll over (31 February 2021 reads as 3 March). A serial number
 * set on it is what its serial-number string says from then on (the library's device
 * list keeps the old number until its interface drops out of a scan). The module
 * reset packet (PK_DATA 0xE0, not answered) restores every setting above except the
 * serial number and the clock, which a real logger keeps in its battery-backed memory.
 * Refusals (PK_NAK, one status byte): 0x02 for a PK_GET or PK_SET code it does not
 * know, 0x03 for a PK_SET whose payload is shorter than the value it sets. Packets of
 * other kinds, and PK_DATA codes other than 0x00, 0x01 and 0xE0, are ignored.
 *
 * Time stamps of the receive records the logger makes itself (wired bus, background
 * traffic): stampMinute = year << 20 | month << 16 | day << 11 | hour << 6 | minute,
 * stampSecond = second << 24 | microseconds (the sub-second count is in microseconds,
 * 0 to 999999), read from the logger's clock when the frame is heard.
 *
 * Background traffic (only the logger present at load has it): every 100 ms, on each
 * port, a standard frame with identifier 0x101 (port 1) or 0x102 (port 2) and 8 data
 * bytes (bytes 0-3 a running tick count, byte 4 the port, byte 5 changing); every
 * fifth tick also an extended frame 0x18FEF101 or 0x18FEF102 with 4 data bytes (the
 * tick count / 5). It runs only while the logger is open.
 *
 * The bus. Input reports reach a handle only while it holds the device open
 * exclusively (KELPO_OpenDevice); what a logger sends while nobody has it open is
 * lost, as on a real bus. While it is open, input reports queue without limit until
 * the library reads them. Each output report is taken by the logger at once, when the
 * write starts, and the frames it carries go on the bus at once, unless wire timing is
 * on (KELPOSIM_SetWireTiming). Delayed answers and background traffic run on one simulator thread,
 * which exists only while such timed work is planned and is joined when the library
 * is unloaded or the process ends.
 */
#ifndef QUORIX_KELPO_SIM_H
#define QUORIX_KELPO_SIM_H

#include "quorix_kelpo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Unplug every virtual logger and forget all their state; the simulator is then
 * empty. A logger still open in a slot behaves as unplugged (see KELPOSIM_Unplug) until
 * the slot is closed. Returns 0. */
KELPO_API int32_t KELPOSIM_Reset(void);

/* Plug in a virtual logger (top-level usage page 0xFF00, usage 1, serial-number string
 * the serial number as eight upper-case hexadecimal digits) under a new interface path
 * of the usual shape, never used before, for example
 *   \\?\hid#vid_6e3d&pid_0c41#sim&7#{4d1e55b2-f16f-11cf-88cb-001111000030}
 * (vendor ID at characters 12-15, product ID at 21-24, lower-case hexadecimal). It
 * starts without background traffic, with its ports wired, answering normally.
 * Interfaces are enumerated in the order they were plugged. Returns its id (0 or more),
 * or -1 when 64 devices are plugged already. */
KELPO_API int32_t KELPOSIM_Plug(uint16_t productId, uint32_t serialNumber);

/* Plug in a device with exactly this interface path, serial-number string and
 * top-level usage. serialText NULL: its serial-number string cannot be read. Behind it
 * is a virtual logger like KELPOSIM_Plug's, with the product ID of path characters
 * 21-24 and the serial number that serialText reads as in hexadecimal; the string
 * stays as given until a new serial number is set on the logger. Returns its id, or
 * -1 (interfacePath NULL, 64 devices plugged). */
KELPO_API int32_t KELPOSIM_PlugRaw(const char *interfacePath, const char *serialText, uint16_t usagePage,
                                   uint16_t usage);

/* The device disappears: it leaves the enumeration, every later open of it fails, and
 * on a handle already open a pending read completes with an error (its event is
 * signalled, its buffer left as it was; the library takes it as its logger gone, see
 * KELPO_GetDeviceState), a write held back by KELPOSIM_StallWrites
 * completes with an error, and every later read or write fails to start, so that no
 * event of that handle is signalled again. Its id stays known (KELPOSIM_TakeReceived and
 * KELPOSIM_TakeTransmitted still work). Returns 0, or -1 for an id not plugged. */
KELPO_API int32_t KELPOSIM_Unplug(int32_t id);

/* openable 0: every open of the device's interface (probe and exclusive) fails, as
 * when another process holds it; 1: opens work again. Handles already open are not
 * affected. Independently of this, and as on Windows, an exclusive open fails while
 * any other handle to the device is open, and a probe open fails while it is open
 * exclusively. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_SetOpenable(int32_t id, int32_t openable);

/* How the logger answers requests. mode 0: normally (the default); 1: every PK_GET and
 * PK_SET gets a PK_NAK whose status byte is the low 8 bits of value, and nothing is
 * stored; 2: no answer at all, and nothing is stored; 3: normally, value milliseconds
 * after the request arrived (the request takes effect and its answer is made on
 * arrival; only the answer's departure waits). PK_DATA packets are handled the same
 * in every mode. Returns 0, or -1 for an unknown id or mode. */
KELPO_API int32_t KELPOSIM_SetAnswer(int32_t id, int32_t mode, uint32_t value);

/* The device sends one input report holding these bytes behind the report ID,
 * zero-filled to the report's end (length 0 to 1024). Returns 0, or -1 (unknown id,
 * length above 1024, device unplugged). */
KELPO_API int32_t KELPOSIM_Inject(int32_t id, const uint8_t *packet, uint32_t length);

/* Takes the oldest output report the device received and has not handed out yet: all
 * 1025 bytes, report ID included, and its arrival time: nanoseconds of the monotonic
 * clock (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock), taken when the
 * write started (arrivalNs may be null). Writes that failed to start, or that
 * KELPOSIM_FailWriteCompletions made fail, are not received. Returns 1 when a report was taken, 0 when none waits, -1
 * for an unknown id. The 4096 most recent reports are kept. */
KELPO_API int32_t KELPOSIM_TakeReceived(int32_t id, uint8_t report[1025], uint64_t *arrivalNs);

/* While stall is nonzero, a write to the device that has started stays in progress:
 * its completion event is signalled only when stall is set back to 0 (or the device is
 * unplugged). The logger has the report all the same: it is received and answered at
 * once. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_StallWrites(int32_t id, int32_t stall);

/* The next count writes to the device fail to start (HidStartWrite returns -1 and
 * the report goes nowhere). Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_FailWrites(int32_t id, uint32_t count);

/* The next count writes to the device start and then complete with an error, as a
 * transfer does that the device does not take before the USB timeout: the report is
 * not received and goes nowhere. They complete at once, or, while KELPOSIM_StallWrites
 * holds writes back, when it lets them go. Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_FailWriteCompletions(int32_t id, uint32_t count);

/* The logger receives count frames on its CAN port 1 or 2 and forwards them to the
 * host: the 24-byte receive records as given (time stamps included), in order, packed
 * into as few data packets as possible (PK_DATA code 0x10 for port 1, 0x11 for port
 * 2, 42 records to a packet). Returns 0, or -1 (unknown id, bad port, device
 * unplugged). */
KELPO_API int32_t KELPOSIM_Receive(int32_t id, uint8_t port, const uint8_t *records, uint32_t count);

/* Takes up to maxCount of the 16-byte transmit records the logger received from the
 * host for that port (PK_DATA code 0 or 1) and sent on its bus, oldest first, into
 * records (16 bytes each). Returns the number taken, or -1 (unknown id, bad port).
 * The 131,072 most recent of each port are kept. */
KELPO_API int32_t KELPOSIM_TakeTransmitted(int32_t id, uint8_t port, uint8_t *records, uint32_t maxCount);

/* wired nonzero: the logger's two ports sit on one bus, so every frame it sends on one
 * port is also received on the other and forwarded to the host as a receive record:
 * idWord and the 8 data bytes as sent, lenWord the data length code (bits 0-3 of the
 * sent lenWord; aux byte 0), stamped with the logger's clock. The frames of one
 * transmit packet come back in one or two data packets, in order. Loggers start wired.
 * Returns 0 or -1. */
KELPO_API int32_t KELPOSIM_SetWired(int32_t id, int32_t wired);

/* The logger's clock, wrong on purpose: from now on it reads the host's wall-clock
 * time (UTC) plus offsetNs, and runs ratePpb parts per billion faster than the host's
 * monotonic clock (negative: slower; 100000 is 100 ppm fast). Every stamp it makes
 * (wired bus, background traffic) and its clock record read this clock; a clock set on
 * the logger later keeps the rate. Returns 0, or -1 (unknown id, a rate of 100 % or
 * more either way). */
KELPO_API int32_t KELPOSIM_SetClockError(int32_t id, int32_t ratePpb, int64_t offsetNs);

/* on nonzero: the logger sends the background traffic of the logger present at load
 * (see above) while it is open, starting now if it is open already; 0: it stops.
 * Returns 0, or -1 for an unknown id. */
KELPO_API int32_t KELPOSIM_SetBackgroundTraffic(int32_t id, int32_t on);

/* Wire timing, off by default. on nonzero: each frame the host sends takes the time it
 * would on a CAN bus at its port's bit rate (the first word of the port's BaudSP pair
 * as bits a second, 500000 and 250000 at plug-in) with the worst case of bit stuffing:
 * 8n + 47 + (8n + 33) / 4 bits for a standard frame of n data bytes (55 bits with none,
 * 135 with eight), 8n + 67 + (8n + 53) / 4 for an extended one, none for a remote
 * frame's data; one frame after the other, and a wired logger's two ports on one bus,
 * so that both together carry at most what one bus can. A frame is sent (kept for
 * KELPOSIM_TakeTransmitted, heard and stamped on the other port when wired) when its
 * time is over. The logger holds the frames of one report while the bus sends those
 * before them: a write of frames completes only when the bus has sent the frames of
 * the earlier reports, so a host writing faster than the bus waits. Requests and
 * their answers are not delayed; frames from KELPOSIM_Receive and background traffic
 * are not timed. 0: frames go at once again (those still on the bus go in their time).
 * Returns 0, or -1 for an unknown id. */
KELPO_API int32_t KELPOSIM_SetWireTiming(int32_t id, int32_t on);

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_KELPO_SIM_H */
