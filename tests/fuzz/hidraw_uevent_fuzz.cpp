// hidraw_uevent_fuzz.cpp - ParseHidUevent against a line-by-line reference reading of
// the same uevent text, for every size of the uniq buffer.
//
// Input: one byte choosing the uniq buffer's size, then the uevent text.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "link/os/hidraw_parse.h"

namespace {

struct Uevent {
    bool ok = false;
    uint16_t vendor = 0, product = 0;
    std::string uniq;
};

// 1 to 8 hexadecimal digits, nothing else.
bool HexField(const std::string &text, uint32_t &value) {
    if (text.empty() || text.size() > 8) return false;
    for (char c : text) {
        if (!std::isxdigit((unsigned char)c)) return false;
    }
    value = (uint32_t)std::strtoul(text.c_str(), nullptr, 16);
    return true;
}

// The first HID_ID line decides; the first HID_UNIQ line gives the uniq text.
Uevent Reference(const std::string &text) {
    Uevent result;
    bool haveId = false, haveUniq = false;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!haveId && line.rfind("HID_ID=", 0) == 0) {
            std::string value = line.substr(7);
            size_t first = value.find(':');
            size_t second = first == std::string::npos ? first : value.find(':', first + 1);
            if (second == std::string::npos) return {};
            uint32_t bus, vendor, product;
            if (!HexField(value.substr(0, first), bus) ||
                !HexField(value.substr(first + 1, second - first - 1), vendor) ||
                !HexField(value.substr(second + 1), product) || vendor > 0xFFFF || product > 0xFFFF)
                return {};
            result.vendor = (uint16_t)vendor;
            result.product = (uint16_t)product;
            haveId = true;
        } else if (!haveUniq && line.rfind("HID_UNIQ=", 0) == 0) {
            result.uniq = line.substr(9);
            haveUniq = true;
        }
    }
    result.ok = haveId;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t uniqSize = 1 + data[0] % 72;
    std::string text((const char *)data + 1, size - 1);
    Uevent want = Reference(text);

    // The text sits at the end of its own allocation, so any read past it is caught.
    char *copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    char uniq[80];
    std::memset(uniq, 0x5A, sizeof uniq);
    uint16_t vendor = 0xBEEF, product = 0xBEEF;
    int rc = ParseHidUevent(copy, text.size(), &vendor, &product, uniq, uniqSize);
    delete[] copy;

    FUZZ_CHECK(rc == (want.ok ? 0 : -1), "result %d", rc);
    if (!want.ok) {
        FUZZ_CHECK(vendor == 0xBEEF && product == 0xBEEF && (unsigned char)uniq[0] == 0x5A, "written on failure");
        return 0;
    }
    FUZZ_CHECK(vendor == want.vendor && product == want.product, "ids %04X:%04X, want %04X:%04X", vendor, product,
               want.vendor, want.product);
    std::string cut = want.uniq.substr(0, uniqSize - 1);
    FUZZ_CHECK(std::memcmp(uniq, cut.data(), cut.size()) == 0 && uniq[cut.size()] == '\0', "uniq text");
    for (size_t i = uniqSize; i < sizeof uniq; i++) FUZZ_CHECK(uniq[i] == 0x5A, "written past the uniq buffer");
    return 0;
}
