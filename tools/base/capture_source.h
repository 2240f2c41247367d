// capture_source.h - a capture file (or standard input) as replay reads it: the format
// by -F or by the name's suffix, gzip seen by its first bytes (or a .gz name), the
// frames one at a time in constant memory, read again from the start for -l.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/capture_reader.h"

namespace kelpo {

class CaptureInput {
public:
    // name: a file, or "-" for standard input (read beside Ctrl-C); throws ToolFailure.
    CaptureInput(const std::string &name, bool formatGiven, CaptureFormat format);
    ~CaptureInput();
    CaptureInput(const CaptureInput &) = delete;
    CaptureInput &operator=(const CaptureInput &) = delete;

    CaptureFormat Format() const { return format_; }
    bool Rewindable() const { return file_ != nullptr; }
    // Reads again from the start (files only).
    void Rewind();
    // The next frame; false at the end (or at Ctrl-C on an idle standard input). A file
    // not of its format or unreadable throws ToolFailure ("NAME:12: why").
    bool Next(CaptureEntry &entry);
    // "NAME:12" or "NAME: offset 4096": where the last frame was.
    std::string Where() const;
    // Bytes of the file read so far and its size (0 where unknown), for a progress line.
    uint64_t Position() const { return position_; }
    uint64_t Size() const { return size_; }

private:
    class Source;
    void Open();

    std::string name_;
    CaptureFormat format_;
    std::FILE *file_ = nullptr;
    bool gz_ = false;
    uint64_t position_ = 0, size_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<ByteSource> gunzip_;
    std::unique_ptr<CaptureReader> reader_;
};

}  // namespace kelpo
