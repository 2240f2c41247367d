// capture_reader.cpp - the line splitter of the text formats, gzip streams, the
// candump log reader and the choice of reader by format.
#include "formats/capture_reader.h"

#include <cstring>

#include <zlib.h>

#include "formats/format_codecs.h"

namespace kelpo {

namespace {

class GzipSource : public ByteSource {
public:
    explicit GzipSource(ByteSource &compressed) : compressed_(compressed) {
        std::memset(&stream_, 0, sizeof stream_);
        if (inflateInit2(&stream_, 15 + 32) != Z_OK) throw FormatError("offset 0", "zlib could not start");
    }
    ~GzipSource() override { inflateEnd(&stream_); }
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;

    size_t Read(char *buffer, size_t size) override {
        stream_.next_out = reinterpret_cast<Bytef *>(buffer);
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out == size) {
            if (stream_.avail_in == 0 && !ended_) {
                const size_t got = compressed_.Read(input_, sizeof input_);
                if (got == 0) ended_ = true;
                stream_.next_in = reinterpret_cast<Bytef *>(input_);
                stream_.avail_in = static_cast<uInt>(got);
            }
            if (stream_.avail_in == 0 && ended_) {
                if (inMember_) Fail("the compressed stream ends early (a file cut short)");
                break;
            }
            inMember_ = true;
            const uInt before = stream_.avail_in;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            offset_ += before - stream_.avail_in;
            if (result == Z_STREAM_END) {
                // Another member may follow, as gzip writes concatenated files.
                inMember_ = false;
                inflateReset(&stream_);
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                Fail(stream_.msg != nullptr ? stream_.msg : "not gzip data");
            }
        }
        return size - stream_.avail_out;
    }

private:
    [[noreturn]] void Fail(const std::string &why) const {
        throw FormatError("offset " + std::to_string(offset_) + " of the compressed file", why);
    }

    ByteSource &compressed_;
    z_stream stream_;
    char input_[65536];
    bool ended_ = false, inMember_ = false;
    unsigned long long offset_ = 0;
};

class LogReader : public CaptureReader {
public:
    explicit LogReader(ByteSource &source) : lines_(source) {}

    bool Next(CaptureEntry &entry) override {
        std::string line, why;
        while (lines_.Next(line)) {
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            LogLine log;
            const LogLineKind kind = ReadLogLine(line, log, why);
            if (kind == LogLineKind::Bad) throw FormatError(lines_.Where(), why);
            entry = CaptureEntry();
            // Stamps past 2^62 us (146,000 years) stand at that bound: a replay waits no longer.
            const int64_t limitSeconds = (int64_t(1) << 62) / 1000000;
            entry.stampUs = log.seconds >= limitSeconds ? int64_t(1) << 62 : log.seconds * 1000000 + log.microseconds;
            entry.interface = log.interface;
            entry.frame = log.frame;
            entry.sendable = kind == LogLineKind::Frame;
            if (!entry.sendable) entry.why = why;
            return true;
        }
        return false;
    }
    std::string Where() const override { return lines_.Where(); }

private:
    LineSource lines_;
};

}  // namespace

FormatError::FormatError(const std::string &where_, const std::string &why_)
    : std::runtime_error(where_ + ": " + why_), where(where_), why(why_) {}

std::string FormatError::Message(const std::string &name) const {
    const bool line = !where.empty() && where[0] >= '0' && where[0] <= '9';
    return name + (line ? ":" : ": ") + where + ": " + why;
}

std::unique_ptr<ByteSource> Gunzip(ByteSource &compressed) {
    return std::make_unique<GzipSource>(compressed);
}

bool LooksGzipped(const char *bytes, size_t size) {
    return size >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B;
}

bool LineSource::Next(std::string &line) {
    for (;;) {
        size_t end = input_.find('\n', start_);
        const size_t waiting = input_.size() - start_;
        if (end != std::string::npos || waiting > kLongest || (ended_ && waiting > 0)) {
            if (end == std::string::npos) end = input_.size();
            const size_t length = std::min(end - start_, kLongest);
            line.assign(input_, start_, length);
            start_ += length + (start_ + length == end && end < input_.size() ? 1 : 0);
            ++number_;
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find('\0') != std::string::npos) throw FormatError(Where(), "a NUL byte: not a line of text");
            return true;
        }
        if (ended_) return false;
        input_.erase(0, start_);
        start_ = 0;
        char buffer[65536];
        const size_t got = source_.Read(buffer, sizeof buffer);
        if (got == 0) ended_ = true;
        input_.append(buffer, got);
    }
}

std::unique_ptr<CaptureReader> MakeCaptureReader(CaptureFormat format, ByteSource &source) {
    switch (format) {
    case CaptureFormat::Asc: return MakeAscReader(source);
    case CaptureFormat::Blf: return MakeBlfReader(source);
    case CaptureFormat::Trc: return MakeTrcReader(source);
    case CaptureFormat::Log:
    case CaptureFormat::Pcapng: break;
    }
    return MakeLogReader(source);
}

std::unique_ptr<CaptureReader> MakeLogReader(ByteSource &source) {
    return std::make_unique<LogReader>(source);
}

}  // namespace kelpo
