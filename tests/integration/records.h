// records.h - building and reading the 24-byte receive and 16-byte transmit records.
#pragma once

#include <stdint.h>

#include <vector>

inline void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

inline uint32_t GetLe32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline std::vector<uint8_t> RxRecord(uint32_t idWord, uint32_t lenWord, std::vector<uint8_t> data,
                                     uint32_t stampMinute = 0, uint32_t stampSecond = 0) {
    std::vector<uint8_t> r;
    PutLe32(r, idWord);
    PutLe32(r, lenWord);
    data.resize(8, 0);
    r.insert(r.end(), data.begin(), data.end());
    PutLe32(r, stampMinute);
    PutLe32(r, stampSecond);
    return r;
}

inline uint32_t StampMinute(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute) {
    return year << 20 | month << 16 | day << 11 | hour << 6 | minute;
}
