// frame_text_fuzz.cpp - the tool's cansend frame text: every text a strict reading of
// the syntax accepts parses to the same frame, whatever ParseFrame accepts is a valid
// frame that formats back to itself, and every frame formats to a text that parses
// back to it.
//
// Input: the frame text, or (first byte 0xFF) the bytes of a frame to format.
#include <cstring>
#include <string>

#include "formats/frame_text.h"
#include "fuzz_check.h"

using kelpo::Frame;

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The plain forms: ID#, ID#R, ID#Rn, ID#HH..HH (1 to 8 pairs, single dots between
// pairs), ID#<8 pairs>_X. False for anything else.
bool StrictParse(const std::string &text, Frame &frame) {
    size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash > 8) return false;
    frame = Frame();
    for (size_t i = 0; i < hash; i++) {
        if (Hex(text[i]) < 0) return false;
        frame.identifier = frame.identifier * 16 + (uint32_t)Hex(text[i]);
    }
    frame.extended = hash > 3;
    if (frame.identifier > (frame.extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
    std::string data = text.substr(hash + 1);
    if (data == "R" || (data.size() == 2 && data[0] == 'R' && data[1] >= '0' && data[1] <= '8')) {
        frame.remote = true;
        frame.length = data.size() == 2 ? (uint8_t)(data[1] - '0') : 0;
        return true;
    }
    size_t pos = 0;
    int count = 0;
    while (pos < data.size() && data[pos] != '_') {
        if (count > 0 && data[pos] == '.') pos++;
        if (pos + 1 >= data.size() + 0 || Hex(data[pos]) < 0 || Hex(data[pos + 1]) < 0 || count == 8) return false;
        frame.data[count++] = (uint8_t)(Hex(data[pos]) * 16 + Hex(data[pos + 1]));
        pos += 2;
    }
    frame.length = (uint8_t)count;
    if (pos < data.size()) {
        if (count != 8 || pos + 2 != data.size() || Hex(data[pos + 1]) < 9) return false;
        frame.length = (uint8_t)Hex(data[pos + 1]);
    }
    return true;
}

void CheckValid(const Frame &f, const std::string &text) {
    FUZZ_CHECK(f.identifier <= (f.extended ? 0x1FFFFFFFu : 0x7FFu), "identifier of '%s'", text.c_str());
    FUZZ_CHECK(f.length <= (f.remote ? 8 : 15), "length code %u of '%s'", f.length, text.c_str());
}

void RoundTrip(const Frame &f) {
    std::string text = kelpo::FormatFrame(f), why;
    Frame back;
    FUZZ_CHECK(kelpo::ParseFrame(text, back, why), "'%s' does not parse: %s", text.c_str(), why.c_str());
    FUZZ_CHECK(back == f, "'%s' parses to another frame", text.c_str());
    FUZZ_CHECK(kelpo::FormatFrame(back) == text, "'%s' formats differently", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 1 && data[0] == 0xFF) {
        FuzzInput in(data + 1, size - 1);
        Frame f;
        uint8_t flags = in.Byte();
        f.extended = flags & 1;
        f.remote = flags & 2;
        f.identifier = in.Long() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        f.length = (uint8_t)(in.Byte() % (f.remote ? 9 : 16));
        in.Bytes(f.data, sizeof f.data);
        RoundTrip(f);
        return 0;
    }
    std::string text((const char *)data, size);
    Frame parsed, strict;
    std::string why;
    bool ok = kelpo::ParseFrame(text, parsed, why);
    if (StrictParse(text, strict)) {
        FUZZ_CHECK(ok, "'%s' refused: %s", text.c_str(), why.c_str());
        FUZZ_CHECK(parsed == strict, "'%s' parsed to another frame", text.c_str());
    }
    if (!ok) {
        FUZZ_CHECK(!why.empty(), "'%s' refused without a reason", text.c_str());
        return 0;
    }
    CheckValid(parsed, text);
    RoundTrip(parsed);
    return 0;
}
