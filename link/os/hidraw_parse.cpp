// hidraw_parse.cpp - parsing of what the Linux hidraw backend reads from sysfs, the
// serial-number conversion and the interface paths (see hidraw_parse.h).
#include "link/os/hidraw_parse.h"

#include <stdio.h>
#include <string.h>

#include "link/hex_digit.h"

namespace {

// Reads 1 to 8 hexadecimal digits from text[*pos..end). Returns 0, or -1.
int ReadHexField(const char *text, size_t end, size_t *pos, uint32_t *value) {
    uint32_t result = 0;
    size_t digits = 0;
    while (*pos < end && HexDigit(text[*pos]) >= 0) {
        if (++digits > 8) return -1;
        result = (result << 4) | (uint32_t)HexDigit(text[*pos]);
        ++*pos;
    }
    if (digits == 0) return -1;
    *value = result;
    return 0;
}

// "bus:vendor:product" filling the whole of text[begin..end).
int ParseHidId(const char *text, size_t begin, size_t end, uint16_t *vendorId, uint16_t *productId) {
    uint32_t bus, vendor, product;
    size_t pos = begin;
    if (ReadHexField(text, end, &pos, &bus) != 0 || pos >= end || text[pos++] != ':') return -1;
    if (ReadHexField(text, end, &pos, &vendor) != 0 || pos >= end || text[pos++] != ':') return -1;
    if (ReadHexField(text, end, &pos, &product) != 0 || pos != end) return -1;
    if (vendor > 0xFFFF || product > 0xFFFF) return -1;
    *vendorId = (uint16_t)vendor;
    *productId = (uint16_t)product;
    return 0;
}

bool LineHasKey(const char *text, size_t begin, size_t end, const char *key) {
    size_t keyLength = strlen(key);
    return end - begin >= keyLength && memcmp(text + begin, key, keyLength) == 0;
}

}  // namespace

int ParseHidUevent(const char *text, size_t length, uint16_t *vendorId, uint16_t *productId, char *uniq,
                   size_t uniqSize) {
    static const char kId[] = "HID_ID=";
    static const char kUniq[] = "HID_UNIQ=";
    bool haveId = false;
    uint16_t vendor = 0, product = 0;
    size_t uniqBegin = 0, uniqEnd = 0;
    size_t begin = 0;
    while (begin < length) {
        size_t end = begin;
        while (end < length && text[end] != '\n') ++end;
        if (!haveId && LineHasKey(text, begin, end, kId)) {
            if (ParseHidId(text, begin + sizeof kId - 1, end, &vendor, &product) != 0) return -1;
            haveId = true;
        } else if (uniqEnd == 0 && LineHasKey(text, begin, end, kUniq)) {
            uniqBegin = begin + sizeof kUniq - 1;
            uniqEnd = end;
        }
        begin = end + 1;
    }
    if (!haveId) return -1;
    size_t copy = uniqEnd - uniqBegin;
    if (copy > uniqSize - 1) copy = uniqSize - 1;
    memcpy(uniq, text + uniqBegin, copy);
    uniq[copy] = '\0';
    *vendorId = vendor;
    *productId = product;
    return 0;
}

int ParseTopCollection(const uint8_t *descriptor, size_t length, uint16_t *usagePage, uint16_t *usage) {
    enum { kMain = 0, kGlobal = 1, kLocal = 2 };
    enum { kCollection = 0xA, kEndCollection = 0xC, kUsagePage = 0x0, kPush = 0xA, kPop = 0xB, kUsage = 0x0 };
    enum { kStackDepth = 16 };
    static const uint8_t kDataBytes[4] = {0, 1, 2, 4};

    uint32_t page = 0;  // the global usage page; the only global state that matters here
    uint32_t pageStack[kStackDepth];
    int stackDepth = 0;
    bool haveUsage = false, usageExtended = false;
    uint32_t firstUsage = 0;
    int nesting = 0;
    bool found = false;
    uint16_t foundPage = 0, foundUsage = 0;

    size_t pos = 0;
    while (pos < length) {
        uint8_t prefix = descriptor[pos];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (length - pos < 3 || length - pos - 3 < descriptor[pos + 1]) return -1;
            pos += 3 + descriptor[pos + 1];
            continue;
        }
        size_t dataBytes = kDataBytes[prefix & 3];
        if (length - pos - 1 < dataBytes) return -1;
        uint32_t value = 0;
        for (size_t i = 0; i < dataBytes; ++i) value |= (uint32_t)descriptor[pos + 1 + i] << (8 * i);
        int type = (prefix >> 2) & 3;
        int tag = prefix >> 4;
        pos += 1 + dataBytes;

        if (type == kMain) {
            if (tag == kCollection) {
                if (nesting == 0 && !found) {
                    // A 32-bit usage names its own page; a shorter one takes the page in
                    // force at the main item.
                    foundPage = (uint16_t)(haveUsage && usageExtended ? firstUsage >> 16 : page);
                    foundUsage = (uint16_t)(haveUsage ? firstUsage & 0xFFFF : 0);
                    found = true;
                }
                ++nesting;
            } else if (tag == kEndCollection) {
                if (nesting == 0) return -1;
                --nesting;
            }
            haveUsage = false;  // local items end with every main item
        } else if (type == kGlobal) {
            if (tag == kUsagePage) {
                page = value & 0xFFFF;
            } else if (tag == kPush) {
                if (stackDepth == kStackDepth) return -1;
                pageStack[stackDepth++] = page;
            } else if (tag == kPop) {
                if (stackDepth == 0) return -1;
                page = pageStack[--stackDepth];
            }
        } else if (type == kLocal) {
            if (tag == kUsage && !haveUsage) {
                haveUsage = true;
                usageExtended = dataBytes == 4;
                firstUsage = value;
            }
        }
    }
    if (nesting != 0 || !found) return -1;
    *usagePage = foundPage;
    *usage = foundUsage;
    return 0;
}

void Utf8ToUtf16(const char *text, size_t length, uint16_t *out, size_t units) {
    const uint8_t *bytes = (const uint8_t *)text;
    size_t written = 0;
    size_t pos = 0;
    while (pos < length && bytes[pos] != 0) {
        uint8_t lead = bytes[pos];
        uint32_t code = 0xFFFD;
        size_t need = 0;
        uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no encoded surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        ++pos;
        for (size_t i = 0; i < need; ++i) {
            uint8_t next = pos < length ? bytes[pos] : 0;
            if (next < low || next > high) {  // cut short: the bad byte starts anew
                code = 0xFFFD;
                break;
            }
            code = (code << 6) | (next & 0x3F);
            low = 0x80, high = 0xBF;
            ++pos;
        }
        if (code >= 0x10000) {
            if (written + 2 > units - 1) break;
            code -= 0x10000;
            out[written++] = (uint16_t)(0xD800 + (code >> 10));
            out[written++] = (uint16_t)(0xDC00 + (code & 0x3FF));
        } else {
            if (written + 1 > units - 1) break;
            out[written++] = (uint16_t)code;
        }
    }
    out[written] = 0;
}

int IsHidrawNodeName(const char *name) {
    static const char kPrefix[] = "hidraw";
    if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char *digits = name + sizeof kPrefix - 1;
    if (*digits == '\0') return 0;
    for (; *digits; ++digits)
        if (*digits < '0' || *digits > '9') return 0;
    return 1;
}

int FormatHidrawPath(uint16_t vendorId, uint16_t productId, const char *deviceName, const char *nodeName, char *buffer,
                     size_t size) {
    if (!*deviceName || !*nodeName || strchr(deviceName, '/') || strchr(nodeName, '/')) return -1;
    if (strlen(deviceName) >= HIDRAW_NAME_MAX || strlen(nodeName) >= HIDRAW_NAME_MAX) return -1;
    int written = snprintf(buffer, size, "hidraw:/vid_%04x&pid_%04x/%s/%s", vendorId, productId, deviceName, nodeName);
    if (written < 0 || (size_t)written >= size) return -1;
    return written;
}

int ParseHidrawPath(const char *path, char *deviceName, char *nodeName) {
    static const char kPrefix[] = "hidraw:/vid_";
    size_t length = strlen(path);
    if (length < 26 || memcmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
    for (int i = 12; i < 25; ++i) {
        if (i >= 16 && i <= 20) continue;
        if (HexDigit(path[i]) < 0 || (path[i] >= 'A' && path[i] <= 'F')) return -1;
    }
    if (memcmp(path + 16, "&pid_", 5) != 0 || path[25] != '/') return -1;
    const char *device = path + 26;
    const char *slash = strchr(device, '/');
    if (!slash || slash == device || (size_t)(slash - device) >= HIDRAW_NAME_MAX) return -1;
    const char *node = slash + 1;
    if (strlen(node) >= HIDRAW_NAME_MAX || !IsHidrawNodeName(node)) return -1;
    memcpy(deviceName, device, (size_t)(slash - device));
    deviceName[slash - device] = '\0';
    strcpy(nodeName, node);
    return 0;
}
