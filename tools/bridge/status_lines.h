// status_lines.h - a block of status lines on standard error (a terminal), redrawn in
// place: the cursor goes back up over the lines drawn before.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelpo {

class StatusLines {
public:
    explicit StatusLines(bool shown) : shown_(shown) {}
    bool Shown() const { return shown_; }

    // Draws the lines over the ones drawn before.
    void Draw(const std::vector<std::string> &lines);
    // Erases the lines drawn, leaving the cursor where the first one began.
    void Clear();

private:
    bool shown_;
    size_t drawn_ = 0;
};

}  // namespace kelpo
