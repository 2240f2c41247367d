// hidraw_serial_text_fuzz.cpp - Utf8ToUtf16 against a reference decoder that works
// from the table of well-formed UTF-8 sequences, replacing each maximal ill-formed
// subpart with U+FFFD; valid texts are also checked against iconv.
//
// Input: one byte choosing the output size in code units, then the text.
#include <iconv.h>

#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "link/os/hidraw_parse.h"

namespace {

// Allowed range of each byte of a well-formed sequence, by its first byte.
struct Shape {
    uint8_t firstLow, firstHigh;
    uint8_t ranges[3][2];
    size_t length;
};
const Shape kShapes[] = {
    {0x00, 0x7F, {}, 1},
    {0xC2, 0xDF, {{0x80, 0xBF}}, 2},
    {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}, 3},
    {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}, 3},
    {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
};

// Code points of the text (cut at its first NUL), ill-formed parts as U+FFFD.
std::vector<uint32_t> Decode(const uint8_t *s, size_t n, bool &valid) {
    valid = true;
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos < n) {
        const Shape *shape = nullptr;
        for (const Shape &candidate : kShapes)
            if (s[pos] >= candidate.firstLow && s[pos] <= candidate.firstHigh) shape = &candidate;
        if (shape == nullptr) {
            out.push_back(0xFFFD), valid = false, pos++;
            continue;
        }
        size_t good = 1;  // bytes that still begin a well-formed sequence
        while (good < shape->length && pos + good < n && s[pos + good] >= shape->ranges[good - 1][0] &&
               s[pos + good] <= shape->ranges[good - 1][1])
            good++;
        if (good < shape->length) {
            out.push_back(0xFFFD), valid = false, pos += good;
            continue;
        }
        static const uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        uint32_t code = s[pos] & kLeadMask[shape->length];
        for (size_t i = 1; i < shape->length; i++) code = code << 6 | (s[pos + i] & 0x3F);
        out.push_back(code);
        pos += shape->length;
    }
    return out;
}

// UTF-16 of the code points, whole characters only, at most limit units.
std::vector<uint16_t> Encode(const std::vector<uint32_t> &codes, size_t limit) {
    std::vector<uint16_t> out;
    for (uint32_t c : codes) {
        size_t need = c >= 0x10000 ? 2 : 1;
        if (out.size() + need > limit) break;
        if (need == 2) {
            out.push_back((uint16_t)(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back((uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back((uint16_t)c);
        }
    }
    return out;
}

std::vector<uint16_t> Iconv(const uint8_t *s, size_t n) {
    static iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    std::vector<char> in(s, s + n), out(4 * n + 4);
    char *inPtr = in.data(), *outPtr = out.data();
    size_t inLeft = n, outLeft = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    FUZZ_CHECK(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != (size_t)-1, "iconv refused a valid text");
    std::vector<uint16_t> units;
    for (char *p = out.data(); p + 1 < outPtr; p += 2) units.push_back((uint16_t)((uint8_t)p[0] | (uint8_t)p[1] << 8));
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t units = 1 + data[0] % 40;
    const uint8_t *text = data + 1;
    size_t length = size - 1;
    size_t untilNul = 0;
    while (untilNul < length && text[untilNul] != 0) untilNul++;

    bool valid = false;
    std::vector<uint16_t> want = Encode(Decode(text, untilNul, valid), units - 1);
    if (valid) FUZZ_CHECK(Encode(Decode(text, untilNul, valid), 1 << 20) == Iconv(text, untilNul), "iconv differs");

    std::vector<char> copy(text, text + length);  // exact size: a read past it is caught
    std::vector<uint16_t> out(units + 4, 0xAAAA);
    Utf8ToUtf16(copy.data(), length, out.data(), units);
    size_t written = 0;
    while (written < units && out[written] != 0) written++;
    FUZZ_CHECK(written < units, "no terminating NUL within %zu units", units);
    FUZZ_CHECK(std::vector<uint16_t>(out.begin(), out.begin() + (long)written) == want,
               "%zu units differ from the reference's %zu", written, want.size());
    for (size_t i = units; i < out.size(); i++) FUZZ_CHECK(out[i] == 0xAAAA, "written past %zu units", units);
    return 0;
}
