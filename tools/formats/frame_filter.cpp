// frame_filter.cpp - parsing and applying candump's identifier filters.
#include "formats/frame_filter.h"

#include "formats/number_text.h"

namespace kelpo {

namespace {
constexpr uint32_t kExtendedFlag = 0x80000000u;
constexpr uint32_t kRemoteFlag = 0x40000000u;
constexpr uint32_t kErrorFlag = 0x20000000u;
}  // namespace

uint32_t FlaggedIdentifier(const Frame &frame) {
    return frame.identifier | (frame.extended ? kExtendedFlag : 0) | (frame.remote ? kRemoteFlag : 0);
}

bool FrameFilters::Passes(const Frame &frame) const {
    if (filters.empty()) return true;
    const uint32_t id = FlaggedIdentifier(frame);
    for (const IdFilter &f : filters) {
        bool match = ((id & f.mask) == (f.identifier & f.mask)) != f.inverse;
        if (join && !match) return false;
        if (!join && match) return true;
    }
    return join;
}

bool AddFilters(const std::string &text, FrameFilters &filters, std::string &why) {
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        const std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (one == "j" || one == "J") {
            filters.join = true;
        } else {
            size_t cut = one.find_first_of(":~");
            IdFilter filter;
            uint32_t mask = 0;
            if (cut == std::string::npos || cut == 0 || cut > 8 ||
                !ReadHex(one.substr(0, cut), 0xFFFFFFFF, filter.identifier) || cut + 1 >= one.size() ||
                one.size() - cut - 1 > 8 || !ReadHex(one.substr(cut + 1), 0xFFFFFFFF, mask)) {
                why = "bad filter '" + one + "' (ID:MASK or ID~MASK in hexadecimal, as 123:7FF)";
                return false;
            }
            filter.inverse = one[cut] == '~';
            filter.mask = mask & ~kErrorFlag;  // the logger forwards no error frames
            if ((filter.identifier & 0x1FFFFFFF) > 0x7FF || cut == 8) filter.identifier |= kExtendedFlag;
            filters.filters.push_back(filter);
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace kelpo
