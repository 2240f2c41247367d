// hex_digit.h - the value of one hexadecimal digit, for the parsers of interface paths
// and serial numbers (link/device_list.cpp, link/os/hidraw_parse.cpp).
#pragma once

// 0 to 15 for a digit of either case, -1 for any other character.
static inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
