// status_lines.cpp - redrawing the status lines with ANSI cursor movement.
#include "bridge/status_lines.h"

#include <cstdio>

namespace kelpo {

void StatusLines::Draw(const std::vector<std::string> &lines) {
    if (!shown_) return;
    std::string text = "\r";
    if (drawn_ > 1) text += "\033[" + std::to_string(drawn_ - 1) + "A";
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i] + "\033[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = lines.size();
}

void StatusLines::Clear() {
    if (drawn_ == 0) return;
    std::string text = "\r";
    if (drawn_ > 1) text += "\033[" + std::to_string(drawn_ - 1) + "A";
    std::fputs((text + "\033[J").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = 0;
}

}  // namespace kelpo
