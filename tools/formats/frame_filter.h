// frame_filter.h - candump's identifier filters for dump and stat.
//
//   123:7FF        frames whose identifier & 7FF equals 123 & 7FF
//   123~7FF        the inverse: frames that do not match
//   123:C00007FF   the mask's flag bits make the kind count: 80000000 (extended) and
//                  40000000 (remote) in the mask compare those flags too, so this one
//                  passes standard data frames with identifier 123 only
//   12345678:1FFFFFFF   an identifier above 7FF (or written with eight digits) is an
//                  extended identifier: its extended flag is set for the comparison
//   j              join: a frame must pass every filter instead of any one
// Several filters (several options, or separated by commas) pass a frame that any of
// them passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/frame_text.h"

namespace kelpo {

struct IdFilter {
    uint32_t identifier = 0;  // with the extended flag for an extended identifier
    uint32_t mask = 0;
    bool inverse = false;
};

struct FrameFilters {
    std::vector<IdFilter> filters;
    bool join = false;

    bool Empty() const { return filters.empty(); }
    bool Passes(const Frame &frame) const;
};

// Adds the filters of one option value ("123:7FF,200~700"); false with the reason.
bool AddFilters(const std::string &text, FrameFilters &filters, std::string &why);

// The frame's identifier with SocketCAN's flags: extended 0x80000000, remote 0x40000000.
uint32_t FlaggedIdentifier(const Frame &frame);

}  // namespace kelpo
