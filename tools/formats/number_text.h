// number_text.h - numbers as the tool reads them: hexadecimal digits, and whole numbers
// in a base with an upper bound. Shared by the frame text, the filters and the command
// line, so that every hexadecimal digit is read by one function.
#pragma once

#include <cstdint>
#include <string>

namespace kelpo {

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// The digits of text in base 10 or 16 (no sign, no prefix), at most max; false when
// text is empty, holds another character or is above max.
bool ReadDigits(const std::string &text, int base, uint32_t max, uint32_t &value);

// Hexadecimal with or without 0x, at most max; false when not such a number.
bool ReadHex(const std::string &text, uint32_t max, uint32_t &value);

// Whether text starts with 0x or 0X and has digits after it.
bool HasHexPrefix(const std::string &text);

}  // namespace kelpo
