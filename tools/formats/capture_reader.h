// capture_reader.h - reading capture files back, a frame at a time in constant memory:
// the bytes from a source (a file, standard input, a .gz stream), split into lines for
// the text formats, and a reader per format that hands out each frame with its stamp
// and interface. What is not of the format is a FormatError naming the line or the
// byte offset, never a crash or a guess.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "formats/capture_format.h"

namespace kelpo {

// Where the bytes come from. Read returns 0 at the end (or when the caller's source
// gives up, as standard input at Ctrl-C); a failure to read is thrown by the source.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t Read(char *buffer, size_t size) = 0;
};

// A file that is not of its format: where (a line "12", or "offset 4096") and why.
struct FormatError : std::runtime_error {
    FormatError(const std::string &where, const std::string &why);
    std::string where, why;
    // "NAME:12: why" or "NAME: offset 4096: why".
    std::string Message(const std::string &name) const;
};

// The decompressed bytes of a gzip (or zlib) stream, members one after another.
std::unique_ptr<ByteSource> Gunzip(ByteSource &compressed);

// True for the first two bytes of a gzip stream.
bool LooksGzipped(const char *bytes, size_t size);

// A frame read from a capture.
struct CaptureEntry {
    int64_t stampUs = 0;    // microseconds since 1970 (or since the file's start where it keeps none)
    std::string interface;  // can1, can2 (a channel n is "can<n>"), or a candump log's own name
    Frame frame;
    // False for a frame a logger cannot send (CAN FD, error frames, length codes above 8),
    // with the reason in why; its stamp and interface are read.
    bool sendable = true;
    std::string why;
};

class CaptureReader {
public:
    virtual ~CaptureReader() = default;
    // The next frame; false at the end. Throws FormatError.
    virtual bool Next(CaptureEntry &entry) = 0;
    // Where the last frame was: its line ("12") or "offset 4096".
    virtual std::string Where() const = 0;
};

std::unique_ptr<CaptureReader> MakeCaptureReader(CaptureFormat format, ByteSource &source);

// Lines of text from a source, without their line ends (LF or CR LF). A line longer
// than kLongest is handed out in pieces, so that a file without line ends is never read
// whole into memory. NUL bytes are refused: a text format has none.
class LineSource {
public:
    static constexpr size_t kLongest = 4096;
    explicit LineSource(ByteSource &source) : source_(source) {}
    bool Next(std::string &line);  // false at the end; throws FormatError for a NUL byte
    unsigned long long Number() const { return number_; }
    std::string Where() const { return std::to_string(number_); }

private:
    ByteSource &source_;
    std::string input_;
    size_t start_ = 0;
    bool ended_ = false;
    unsigned long long number_ = 0;
};

}  // namespace kelpo
