// hidraw_parse.h - pure helpers of the Linux hidraw backend: the texts and bytes it
// reads from sysfs (uevent, report descriptor), the serial-number conversion and the
// interface paths it hands to discovery. No system calls, no heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reads HID_ID ("bus:vendor:product", hexadecimal, as "0003:00006E3D:00000C41") and
// HID_UNIQ from the text of a HID device's uevent file (length bytes, need not end in
// NUL). The uniq text is copied, NUL-terminated and cut to uniqSize - 1 bytes; it is
// empty when the file has no HID_UNIQ line. Returns 0, or -1 when HID_ID is missing or
// malformed (nothing is written then).
int ParseHidUevent(const char *text, size_t length, uint16_t *vendorId, uint16_t *productId, char *uniq,
                   size_t uniqSize);

// Finds the first top-level collection of a HID report descriptor and gives its usage
// page and usage (from the first usage before it; an extended 32-bit usage carries its
// own page). Long items are skipped; unknown tags are ignored. Returns 0, or -1 when
// the descriptor cannot be parsed: an item runs past the end, collections do not
// balance, a push or pop of the global state has nothing to push to or pop, or there
// is no collection at all.
int ParseTopCollection(const uint8_t *descriptor, size_t length, uint16_t *usagePage, uint16_t *usage);

// Converts length bytes of UTF-8 (ASCII included) into at most units - 1 UTF-16 code
// units and a terminating NUL. Malformed sequences become U+FFFD; a character beyond
// the basic plane becomes a surrogate pair, or is left out whole when the pair does
// not fit. A NUL byte in the text ends it. units must be at least 1.
void Utf8ToUtf16(const char *text, size_t length, uint16_t *out, size_t units);

// Interface paths of hidraw nodes, shaped so that characters 12 to 15 hold the vendor
// ID and 21 to 24 the product ID in lower-case hexadecimal, as on Windows:
//   hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0002/hidraw3
// The third part is the HID device's sysfs name, which the kernel never gives twice
// while it runs, so a re-plugged logger gets a new path; the last part is the node.
enum { HIDRAW_PATH_MAX = 128, HIDRAW_NAME_MAX = 64 };

// Writes the path into buffer (size bytes). Returns its length, or -1 when a name is
// empty, holds a '/' or the path does not fit.
int FormatHidrawPath(uint16_t vendorId, uint16_t productId, const char *deviceName, const char *nodeName, char *buffer,
                     size_t size);

// Splits a path made by FormatHidrawPath into the device's sysfs name and the node
// name (each buffer HIDRAW_NAME_MAX bytes). Returns 0, or -1 for any other text. The
// node name is checked to be "hidraw" followed by digits.
int ParseHidrawPath(const char *path, char *deviceName, char *nodeName);

// 1 when name is "hidraw" followed by one or more decimal digits, else 0.
int IsHidrawNodeName(const char *name);
