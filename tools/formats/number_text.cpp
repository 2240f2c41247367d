// number_text.cpp - hexadecimal digits and bounded whole numbers.
#include "formats/number_text.h"

namespace kelpo {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadDigits(const std::string &text, int base, uint32_t max, uint32_t &value) {
    if (text.empty()) return false;
    uint64_t total = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0 || digit >= base) return false;
        total = total * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (total > max) return false;
    }
    value = static_cast<uint32_t>(total);
    return true;
}

bool HasHexPrefix(const std::string &text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool ReadHex(const std::string &text, uint32_t max, uint32_t &value) {
    return ReadDigits(HasHexPrefix(text) ? text.substr(2) : text, 16, max, value);
}

}  // namespace kelpo
