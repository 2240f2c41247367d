// line_buffer.h - the lines of a byte stream, one at a time, for the programs that speak
// to a helper a line per request and answer (tests/qemu/line_process.h,
// tests/qemu-wine/windows_process.h, the Wine suite's socket to kelpo_logger_socket and
// that program itself).
#pragma once

#include <cstddef>
#include <string>

namespace support {

class LineBuffer {
public:
    // Moves the oldest whole line read so far into *line, without its newline; false
    // when no whole line has come yet.
    bool Take(std::string *line) {
        size_t newline = buffered_.find('\n');
        if (newline == std::string::npos) return false;
        *line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return true;
    }
    // Keeps bytes just read from the stream.
    void Append(const char *bytes, size_t count) { buffered_.append(bytes, count); }

private:
    std::string buffered_;
};

}  // namespace support
