// capture_reader_fuzz.cpp - one capture format's reader (KELPO_FUZZ_FORMAT: log, asc,
// blf or trc) on any bytes: it refuses them with a FormatError that says where and
// why, or hands out frames within CAN's ranges; frames it read with stamps in order
// are written by the same format's writer and read back unchanged.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/capture_format.h"
#include "formats/capture_reader.h"
#include "fuzz_check.h"

using namespace kelpo;

namespace {

class BytesSource : public ByteSource {
public:
    BytesSource(const char *data, size_t size) : data_(data), size_(size) {}
    size_t Read(char *buffer, size_t size) override {
        // Uneven pieces, so that every reader meets records split across reads.
        const size_t n = std::min({size, size_ - pos_, 1 + pos_ % 97});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const char *data_;
    size_t size_, pos_ = 0;
};

CaptureFormat Format() {
    CaptureFormat format = CaptureFormat::Log;
    FUZZ_CHECK(ParseCaptureFormat(KELPO_FUZZ_FORMAT, format), "unknown format %s", KELPO_FUZZ_FORMAT);
    return format;
}

bool ReadAll(CaptureFormat format, ByteSource &source, std::vector<CaptureEntry> &entries) {
    try {
        auto reader = MakeCaptureReader(format, source);
        for (CaptureEntry entry; entries.size() < 100000 && reader->Next(entry);) entries.push_back(entry);
        return true;
    } catch (const FormatError &error) {
        FUZZ_CHECK(!error.where.empty() && !error.why.empty(), "an error without its place or reason: %s",
                   error.what());
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const CaptureFormat format = Format();
    BytesSource source(reinterpret_cast<const char *>(data), size);
    std::vector<CaptureEntry> entries;
    ReadAll(format, source, entries);
    std::vector<CapturedFrame> frames;
    for (const CaptureEntry &entry : entries) {
        const Frame &f = entry.frame;
        if (!entry.sendable) continue;
        FUZZ_CHECK(f.length <= 8 && f.identifier <= (f.extended ? 0x1FFFFFFFu : 0x7FFu),
                   "a sendable frame out of range: id %X length %u", f.identifier, f.length);
        const bool numbered = entry.interface.size() > 3 && entry.interface.compare(0, 3, "can") == 0 &&
                              entry.interface.size() <= 5 &&
                              entry.interface.find_first_not_of("0123456789", 3) == std::string::npos;
        if (!numbered || entry.stampUs < 0 || entry.stampUs > (int64_t(1) << 52)) return 0;
        if (!frames.empty() && entry.stampUs < frames.back().stampUs) return 0;
        CapturedFrame captured;
        captured.stampUs = entry.stampUs;
        captured.channel = static_cast<uint32_t>(std::stoul(entry.interface.substr(3)));
        captured.frame = f;
        if (captured.channel == 0 || captured.channel > 255) return 0;
        frames.push_back(captured);
    }
    if (frames.empty()) return 0;
    auto writer = MakeCaptureWriter(format, {});
    std::string out;
    writer->Begin(frames.front().stampUs, out);
    for (const CapturedFrame &frame : frames) writer->Add(frame, out);
    writer->Drain(true, 0, out);
    writer->Finish(out);
    BytesSource again(out.data(), out.size());
    std::vector<CaptureEntry> back;
    FUZZ_CHECK(ReadAll(format, again, back), "what the writer wrote does not read back");
    FUZZ_CHECK(back.size() == frames.size(), "%zu frames written, %zu read back", frames.size(), back.size());
    for (size_t i = 0; i < back.size(); ++i) {
        FUZZ_CHECK(back[i].frame == frames[i].frame && back[i].stampUs == frames[i].stampUs,
                   "frame %zu reads back differently", i);
    }
    return 0;
}
