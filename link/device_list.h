// device_list.h - the list of attached loggers that the scan builds, ordered by product
// ID and serial number. Read and written by scan, list, open and close only, which run
// one at a time under deviceListLock; the slot threads never touch it.
#pragma once

#include <stdint.h>
#include <atomic>

#include "link/hid_platform.h"

#define KELPO_VENDOR_TEXT "6e3d"
#define LIST_COUNT_MAX 255  // the most entries the 8-bit list count can report

struct DeviceEntry {
    DeviceEntry *prev;
    DeviceEntry *next;
    char *interfacePath;  // owned, NUL-terminated, freed with the entry
    uint16_t productId;
    uint32_t serialNumber;
    uint32_t inUse;    // 1 while a slot has this logger open
    uint64_t entryId;  // unique for the life of the process: names this entry, not its IDs
};

struct DeviceList {
    DeviceEntry *head;
};

extern DeviceList deviceList;
// Serialises scan, list, open and close across the process.
extern PlatformStaticLock deviceListLock;
// Performance-counter rate, sampled at every scan and read by every writer thread.
extern std::atomic<double> counterFrequency;

DeviceEntry *FindEntryByPath(DeviceList *list, const char *path);
DeviceEntry *FindEntryByIds(uint16_t productId, uint32_t serialNumber);
// The listed entry with this entryId, or nullptr once a scan has dropped it.
DeviceEntry *FindEntryById(uint64_t entryId);
void UnlinkEntry(DeviceList *list, DeviceEntry *entry);
void InsertEntry(DeviceList *list, DeviceEntry *entry);
void FreeDeviceList(void);

// strtoul with base 16 as on a platform whose unsigned long has 32 bits: leading white
// space, a sign and a 0x prefix allowed, conversion stops at the first other
// character, no digits give 0, a value beyond 32 bits gives 0xFFFFFFFF.
uint32_t ParseHex32(const char *text);
