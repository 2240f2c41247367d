// device_list.cpp - finding the attached loggers (KELPO_ScanDevice), keeping them in the
// ordered device list and copying the list out (KELPO_ListDevice).
#include "link/device_list.h"

#include <stdlib.h>
#include <string.h>

#include "link/hex_digit.h"
#include "link/hid_platform.h"
#include "link/link_slots.h"
#include "quorix_kelpo.h"

DeviceList deviceList;
PlatformStaticLock deviceListLock;
static uint64_t lastEntryId;
std::atomic<double> counterFrequency;

#define SERIAL_TEXT_MAX 99  // characters of the serial-number string looked at
#define LOGGER_USAGE_PAGE 0xFF00
#define LOGGER_USAGE 1

DeviceEntry *FindEntryByPath(DeviceList *list, const char *path) {
    for (DeviceEntry *e = list->head; e != nullptr; e = e->next) {
        if (strcmp(e->interfacePath, path) == 0) return e;
    }
    return nullptr;
}

DeviceEntry *FindEntryByIds(uint16_t productId, uint32_t serialNumber) {
    for (DeviceEntry *e = deviceList.head; e != nullptr; e = e->next) {
        if (e->productId == productId && e->serialNumber == serialNumber) return e;
    }
    return nullptr;
}

DeviceEntry *FindEntryById(uint64_t entryId) {
    for (DeviceEntry *e = deviceList.head; e != nullptr; e = e->next) {
        if (e->entryId == entryId) return e;
    }
    return nullptr;
}

void UnlinkEntry(DeviceList *list, DeviceEntry *entry) {
    if (entry->prev != nullptr) entry->prev->next = entry->next;
    else list->head = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    entry->prev = nullptr;
    entry->next = nullptr;
}

void InsertEntry(DeviceList *list, DeviceEntry *entry) {
    DeviceEntry *last = nullptr;
    for (DeviceEntry *e = list->head; e != nullptr; last = e, e = e->next) {
        // Before the first entry that sorts after it, or equal to it: a later-found
        // logger with the same IDs stands first.
        if (e->productId > entry->productId ||
            (e->productId == entry->productId && e->serialNumber >= entry->serialNumber)) {
            entry->prev = e->prev;
            entry->next = e;
            if (e->prev != nullptr) e->prev->next = entry;
            else list->head = entry;
            e->prev = entry;
            return;
        }
    }
    entry->prev = last;
    entry->next = nullptr;
    if (last != nullptr) last->next = entry;
    else list->head = entry;
}

static void FreeList(DeviceList *list) {
    DeviceEntry *e = list->head;
    while (e != nullptr) {
        DeviceEntry *next = e->next;
        free(e->interfacePath);
        free(e);
        e = next;
    }
    list->head = nullptr;
}

void FreeDeviceList(void) {
    FreeList(&deviceList);
}

uint32_t ParseHex32(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = HexDigit(*p)) >= 0; p++) {
        value = value * 16 + (uint64_t)d;
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    return negative ? (uint32_t)(0u - (uint32_t)value) : (uint32_t)value;
}

// The product ID from characters 21 to 24 of a path that holds the vendor text; the
// text ends early with a shorter path (none at all: 0).
static uint16_t PathProductId(const char *path, size_t pathLength) {
    char text[5] = {};
    if (pathLength > 21) memcpy(text, path + 21, pathLength - 21 < 4 ? pathLength - 21 : 4);
    return (uint16_t)ParseHex32(text);
}

// Opens the interface shared and reads its serial number and top-level usage. Returns
// true when it is a logger.
static bool ProbeInterface(const char *path, uint32_t *serialNumber) {
    HidHandle probe = HidOpenShared(path);
    if (probe == 0) return false;
    uint16_t wide[256];
    char narrow[SERIAL_TEXT_MAX + 1];
    size_t n = 0;
    if (HidGetSerialString(probe, wide) == 0) {
        for (; n < SERIAL_TEXT_MAX && wide[n] != 0; n++) narrow[n] = wide[n] < 0x80 ? (char)wide[n] : '?';
    }
    narrow[n] = '\0';
    *serialNumber = ParseHex32(narrow);
    uint16_t usagePage = 0, usage = 0;
    bool capsRead = HidGetCaps(probe, &usagePage, &usage) == 0;
    HidClose(probe);
    return capsRead && usagePage == LOGGER_USAGE_PAGE && usage == LOGGER_USAGE;
}

// Whether the entry's logger is open in a slot whose logger has gone: a logger that
// came back under the same path is another attachment, listed anew and not in use.
static bool HeldByGoneSlot(const DeviceEntry *entry) {
    if (entry->inUse == 0) return false;
    for (const LinkSlot &slot : linkSlots) {
        if (slot.isOpen.load(std::memory_order_acquire) == 1 && slot.entryId == entry->entryId &&
            slot.deviceGone.load(std::memory_order_acquire) != 0)
            return true;
    }
    return false;
}

// Looks at interface index of the set; a logger is moved or added to fresh.
static void ScanInterface(HidEnumeration *set, uint32_t index, uint32_t pathSize, DeviceList *fresh) {
    if (pathSize == 0) return;
    char *path = static_cast<char *>(malloc(pathSize));
    if (path == nullptr) return;
    if (HidEnumGetPath(set, index, path, pathSize) != 0) {
        free(path);
        return;
    }
    path[pathSize - 1] = '\0';
    uint16_t productId = 0;
    size_t pathLength = strlen(path);
    bool candidate = pathLength >= 16 && memcmp(path + 12, KELPO_VENDOR_TEXT, 4) == 0;
    if (candidate) {
        productId = PathProductId(path, pathLength);
        candidate = productId == 0x0000 || productId == 0x0C41 || productId == 0x0C42;
    }
    if (!candidate) {
        free(path);
        return;
    }
    DeviceEntry *known = FindEntryByPath(&deviceList, path);
    if (known != nullptr && !HeldByGoneSlot(known)) {
        // Still present: carried over unchanged, never probed again.
        UnlinkEntry(&deviceList, known);
        InsertEntry(fresh, known);
        free(path);
        return;
    }
    uint32_t serialNumber = 0;
    DeviceEntry *entry = nullptr;
    if (ProbeInterface(path, &serialNumber)) entry = static_cast<DeviceEntry *>(malloc(sizeof(DeviceEntry)));
    if (entry == nullptr) {
        free(path);
        return;
    }
    *entry = DeviceEntry{nullptr, nullptr, path, productId, serialNumber, 0, ++lastEntryId};
    InsertEntry(fresh, entry);
}

static int32_t ScanDevices(void) {
    counterFrequency.store((double)PlatformCounterFrequency(), std::memory_order_relaxed);
    HidEnumeration set;
    if (HidEnumBegin(&set) != 0) return LINK_ENUM_FAILED;
    DeviceList fresh = {nullptr};
    uint32_t pathSize = 0;
    for (uint32_t index = 0; HidEnumNext(&set, index, &pathSize) == 1; index++) {
        ScanInterface(&set, index, pathSize, &fresh);
    }
    HidEnumEnd(&set);
    FreeDeviceList();  // loggers gone, or present under another path
    deviceList = fresh;
    return RC_OK;
}

extern "C" KELPO_API int32_t KELPO_ScanDevice(void) {
    PlatformStaticLockAcquire(&deviceListLock);
    int32_t result = ScanDevices();
    PlatformStaticLockRelease(&deviceListLock);
    return result;
}

extern "C" KELPO_API uint8_t KELPO_ListDevice(uint16_t *productIds, uint32_t *serialNumbers) {
    PlatformStaticLockAcquire(&deviceListLock);
    uint32_t count = 0;
    for (DeviceEntry *e = deviceList.head; e != nullptr && count < LIST_COUNT_MAX; e = e->next, count++) {
        productIds[count] = e->productId;
        serialNumbers[count] = e->serialNumber;
    }
    PlatformStaticLockRelease(&deviceListLock);
    return (uint8_t)count;
}
