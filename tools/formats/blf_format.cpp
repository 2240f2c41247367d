// blf_format.cpp - Vector's binary logging format: a 144-byte file header (counts,
// start and end time), then log containers, each a zlib-compressed run of objects; a
// CAN frame is a CAN_MESSAGE object of 48 bytes stamped in nanoseconds from the start.
// Every field is written and read byte by byte, little-endian.
#include <cstring>

#include <zlib.h>

#include "formats/capture_time.h"
#include "formats/format_codecs.h"

namespace kelpo {

namespace {

constexpr size_t kFileHeaderSize = 144;
constexpr size_t kObjectHeaderSize = 16;  // "LOBJ", header size, version, object size, type
constexpr size_t kContainerHeaderSize = 16;
constexpr size_t kCanMessageSize = 48;        // object header (16 + 16) and the message (16)
constexpr size_t kContainerBytes = 131072;    // what a container holds uncompressed, as Vector's tools
constexpr uint32_t kMaxObjectSize = 1 << 24;  // far above any object a CAN trace holds
constexpr uint32_t kCanMessage = 1, kLogContainer = 10, kCanErrorExt = 73, kCanMessage2 = 86, kCanFd = 100,
                   kCanFd64 = 101;
constexpr uint32_t kExtendedFlag = 0x80000000;
constexpr uint8_t kRemoteFlag = 0x80;
constexpr uint32_t kTenMicroseconds = 1, kNanoseconds = 2;
constexpr int kLevel = 1;  // the fastest of zlib's levels: CAN traces compress well at any

void Put16(std::string &out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string &out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
void Put64(std::string &out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}
uint32_t Get16(const unsigned char *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const unsigned char *p) {
    return Get16(p) | Get16(p + 2) << 16;
}
uint64_t Get64(const unsigned char *p) {
    return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// SYSTEMTIME: year, month, weekday, day, hour, minute, second, millisecond.
void PutSystemTime(std::string &out, int64_t stampUs) {
    const CalendarTime t = LocalCalendar(stampUs);
    for (int field : {t.year, t.month, t.weekday, t.day, t.hour, t.minute, t.second, t.millisecond})
        Put16(out, static_cast<uint32_t>(field));
}

void PutObjectHeader(std::string &out, uint32_t headerSize, uint32_t objectSize, uint32_t type) {
    out += "LOBJ";
    Put16(out, headerSize);
    Put16(out, 1);
    Put32(out, objectSize);
    Put32(out, type);
}

class BlfWriter : public CaptureWriter {
public:
    void Begin(int64_t startUs, std::string &out) override {
        startUs_ = FloorToMillisecond(startUs);
        stopUs_ = startUs_;
        out += Header(kFileHeaderSize);
    }

    void Add(const CapturedFrame &captured, std::string &out) override {
        const Frame &frame = captured.frame;
        if (pending_.size() + kCanMessageSize > kContainerBytes) Container(out);
        const int64_t us = captured.stampUs > startUs_ ? captured.stampUs - startUs_ : 0;
        if (captured.stampUs > stopUs_) stopUs_ = captured.stampUs;
        PutObjectHeader(pending_, 32, kCanMessageSize, kCanMessage);
        Put32(pending_, kNanoseconds);
        Put16(pending_, 0);  // client index
        Put16(pending_, 0);  // object version
        Put64(pending_, static_cast<uint64_t>(us) * 1000);
        Put16(pending_, captured.channel);
        pending_ += static_cast<char>(frame.remote ? kRemoteFlag : 0);  // received: no direction flag
        pending_ += static_cast<char>(frame.length);
        Put32(pending_, frame.identifier | (frame.extended ? kExtendedFlag : 0));
        char data[8] = {};
        if (!frame.remote) std::memcpy(data, frame.data, frame.length > 8 ? 8 : frame.length);
        pending_.append(data, 8);
        ++objects_;
    }

    bool Gap(uint32_t, int64_t, int64_t, const std::string &, std::string &) override { return false; }

    void Drain(bool force, int64_t nowMs, std::string &out) override {
        if (pending_.empty()) return;
        // A container at least once a second, so that a slow trace reaches the disk.
        if (force || nowMs - lastContainerMs_ >= 1000) {
            lastContainerMs_ = nowMs;
            Container(out);
        }
    }

    void Finish(std::string &out) override { Container(out); }

    std::string FinalHeader(uint64_t fileSize) const override { return Header(fileSize); }
    uint64_t Held() const override { return pending_.size() / kCanMessageSize; }

private:
    std::string Header(uint64_t fileSize) const {
        std::string out = "LOGG";
        Put32(out, kFileHeaderSize);
        const unsigned char versions[8] = {0, 0, 0, 0, 2, 6, 8, 1};  // application, then the format's version
        out.append(reinterpret_cast<const char *>(versions), 8);
        Put64(out, fileSize);
        Put64(out, uncompressed_);
        Put32(out, static_cast<uint32_t>(objects_));
        Put32(out, 0);
        PutSystemTime(out, startUs_);
        PutSystemTime(out, stopUs_);
        out.resize(kFileHeaderSize, '\0');
        return out;
    }

    void Container(std::string &out) {
        if (pending_.empty()) return;
        uLongf size = compressBound(static_cast<uLong>(pending_.size()));
        compressed_.resize(size);
        if (compress2(reinterpret_cast<Bytef *>(&compressed_[0]), &size,
                      reinterpret_cast<const Bytef *>(pending_.data()), static_cast<uLong>(pending_.size()),
                      kLevel) != Z_OK) {
            throw std::runtime_error("zlib could not compress a BLF container");
        }
        const uint32_t objectSize = static_cast<uint32_t>(kObjectHeaderSize + kContainerHeaderSize + size);
        PutObjectHeader(out, kObjectHeaderSize, objectSize, kLogContainer);
        Put16(out, 2);  // zlib's deflate
        out.append(6, '\0');
        Put32(out, static_cast<uint32_t>(pending_.size()));
        out.append(4, '\0');
        out.append(compressed_.data(), size);
        out.append(objectSize % 4, '\0');  // the padding Vector's tools write and read
        uncompressed_ += kObjectHeaderSize + kContainerHeaderSize + pending_.size();
        pending_.clear();
    }

    int64_t startUs_ = 0, stopUs_ = 0, lastContainerMs_ = 0;
    uint64_t objects_ = 0, uncompressed_ = kFileHeaderSize;
    std::string pending_, compressed_;
};

// Reads a BLF file as a stream: the header, then each object; a container's objects
// come from its decompressed bytes, which may end inside an object that the next
// container completes.
class BlfReader : public CaptureReader {
public:
    explicit BlfReader(ByteSource &source) : source_(source) {}

    bool Next(CaptureEntry &entry) override {
        if (!started_) Start();
        for (;;) {
            if (Inner(entry)) return true;
            if (!Outer()) {
                if (innerStart_ < inner_.size()) Fail(innerOffset_, "the file ends inside an object");
                return false;
            }
        }
    }

    std::string Where() const override { return "offset " + std::to_string(frameOffset_); }

private:
    [[noreturn]] void Fail(uint64_t offset, const std::string &why) const {
        throw FormatError("offset " + std::to_string(offset), why);
    }

    // Exactly size bytes, or false at the end before the first; a short read is an error.
    bool Read(unsigned char *out, size_t size, const char *what) {
        size_t got = 0;
        while (got < size) {
            const size_t n = source_.Read(reinterpret_cast<char *>(out) + got, size - got);
            if (n == 0) break;
            got += n;
        }
        offset_ += got;
        if (got == 0) return false;
        if (got < size) Fail(offset_, std::string("the file ends inside ") + what);
        return true;
    }

    void Start() {
        started_ = true;
        unsigned char header[kFileHeaderSize];
        if (!Read(header, 8, "the file header") || std::memcmp(header, "LOGG", 4) != 0)
            Fail(0, "not a BLF file (it does not start with LOGG)");
        const uint32_t size = Get32(header + 4);
        if (size < 72 || size > 65536) Fail(4, "a file header of " + std::to_string(size) + " bytes");
        std::string rest(size - 8, '\0');
        Read(reinterpret_cast<unsigned char *>(&rest[0]), rest.size(), "the file header");
        std::memcpy(header + 8, rest.data(), 64);
        CalendarTime t;
        const unsigned char *s = header + 40;  // the start time; the end time follows
        t.year = static_cast<int>(Get16(s));
        t.month = static_cast<int>(Get16(s + 2));
        t.day = static_cast<int>(Get16(s + 6));
        t.hour = static_cast<int>(Get16(s + 8));
        t.minute = static_cast<int>(Get16(s + 10));
        t.second = static_cast<int>(Get16(s + 12));
        t.millisecond = static_cast<int>(Get16(s + 14));
        if (!CalendarMoment(t, startUs_)) startUs_ = 0;  // no start time: stamps from the file's start
    }

    // The next object of the file itself; false at its end.
    bool Outer() {
        for (;;) {
            unsigned char header[kObjectHeaderSize];
            const uint64_t at = offset_;
            if (!Read(header, kObjectHeaderSize, "an object header")) return false;
            if (std::memcmp(header, "LOBJ", 4) != 0) Fail(at, "no object here (LOBJ expected)");
            const uint32_t size = Get32(header + 8), type = Get32(header + 12);
            if (size < kObjectHeaderSize || size > kMaxObjectSize) {
                Fail(at + 8, "an object of " + std::to_string(size) + " bytes");
            }
            body_.resize(size - kObjectHeaderSize + size % 4);
            if (!body_.empty() && !Read(&body_[0], body_.size(), "an object")) {
                // The padding of the very last object may be missing.
                if (size % 4 == 0) Fail(offset_, "the file ends inside an object");
            }
            if (type != kLogContainer) {
                // An object outside a container: read as if a container held it.
                std::string whole(reinterpret_cast<const char *>(header), kObjectHeaderSize);
                whole.append(reinterpret_cast<const char *>(body_.data()), size - kObjectHeaderSize);
                Append(whole, at);
                return true;
            }
            if (size < kObjectHeaderSize + kContainerHeaderSize) Fail(at, "a container too short for its header");
            const uint32_t method = Get16(&body_[0]), plain = Get32(&body_[8]);
            const unsigned char *data = &body_[kContainerHeaderSize];
            const size_t length = size - kObjectHeaderSize - kContainerHeaderSize;
            if (plain > kMaxObjectSize) Fail(at + 24, "a container of " + std::to_string(plain) + " bytes unpacked");
            std::string unpacked(plain, '\0');
            if (method == 0) {
                if (length < plain) Fail(at, "a container shorter than it says");
                std::memcpy(&unpacked[0], data, plain);
            } else if (method == 2) {
                uLongf got = plain;
                if (plain == 0 ||
                    uncompress(reinterpret_cast<Bytef *>(&unpacked[0]), &got, data, static_cast<uLong>(length)) !=
                        Z_OK ||
                    got != plain) {
                    Fail(at, "a container whose zlib data does not unpack to its " + std::to_string(plain) + " bytes");
                }
            } else {
                Fail(at + 16, "a container of unknown compression " + std::to_string(method));
            }
            Append(unpacked, at);
            return true;
        }
    }

    void Append(const std::string &bytes, uint64_t at) {
        inner_.erase(0, innerStart_);
        innerStart_ = 0;
        if (inner_.empty()) innerOffset_ = at;
        inner_ += bytes;
    }

    // The next CAN frame among the container's objects; false once they are used up.
    bool Inner(CaptureEntry &entry) {
        while (inner_.size() - innerStart_ >= kObjectHeaderSize) {
            const auto *p = reinterpret_cast<const unsigned char *>(inner_.data() + innerStart_);
            if (std::memcmp(p, "LOBJ", 4) != 0) Fail(innerOffset_, "no object inside a container (LOBJ expected)");
            const uint32_t headerSize = Get16(p + 4), version = Get16(p + 6), size = Get32(p + 8), type = Get32(p + 12);
            if (size < kObjectHeaderSize || size > kMaxObjectSize || headerSize > size) {
                Fail(innerOffset_, "an object of " + std::to_string(size) + " bytes inside a container");
            }
            if (inner_.size() - innerStart_ < size) return false;  // the next container holds its end
            const size_t step = inner_.size() - innerStart_ >= size + size % 4 ? size + size % 4 : size;
            frameOffset_ = innerOffset_;
            const bool frame = Object(p, headerSize, version, size, type, entry);
            innerStart_ += step;
            if (frame) return true;
        }
        return false;
    }

    bool Object(const unsigned char *p, uint32_t headerSize, uint32_t version, uint32_t size, uint32_t type,
                CaptureEntry &entry) {
        if (type != kCanMessage && type != kCanMessage2 && type != kCanFd && type != kCanFd64 && type != kCanErrorExt)
            return false;
        if ((version != 1 && version != 2) || headerSize < 32 || size < headerSize + 8) {
            Fail(innerOffset_, "a CAN object with a header of version " + std::to_string(version) + " and " +
                                   std::to_string(headerSize) + " bytes");
        }
        const uint32_t flags = Get32(p + 16);
        const uint64_t stamp = version == 1 ? Get64(p + 24) : Get64(p + 24);
        const unsigned char *m = p + headerSize;
        entry = CaptureEntry();
        const uint64_t us = flags == kTenMicroseconds ? stamp * 10 : stamp / 1000;
        entry.stampUs = startUs_ + static_cast<int64_t>(us > (1ULL << 62) ? 1ULL << 62 : us);
        entry.interface = ChannelInterface(type == kCanFd64 ? m[0] : Get16(m));
        if (type == kCanFd || type == kCanFd64 || type == kCanErrorExt) {
            entry.sendable = false;
            entry.why = type == kCanErrorExt ? "an error frame" : "CAN FD";
            return true;
        }
        if (size < headerSize + 16) Fail(innerOffset_, "a CAN message object of " + std::to_string(size) + " bytes");
        Frame &frame = entry.frame;
        const uint32_t id = Get32(m + 4);
        frame.extended = (id & kExtendedFlag) != 0;
        frame.identifier = id & (frame.extended ? 0x1FFFFFFF : 0x7FF);
        if ((id & ~kExtendedFlag) != frame.identifier) Fail(innerOffset_, "an identifier out of range");
        frame.remote = (m[2] & kRemoteFlag) != 0;
        frame.length = m[3];
        if (frame.length > 15) Fail(innerOffset_, "a length code of " + std::to_string(frame.length));
        if (!frame.remote) std::memcpy(frame.data, m + 8, frame.length > 8 ? 8 : frame.length);
        if (frame.length > 8) {
            entry.sendable = false;
            entry.why = "length code " + std::to_string(frame.length) + " above 8";
        }
        return true;
    }

    ByteSource &source_;
    bool started_ = false;
    uint64_t offset_ = 0, innerOffset_ = 0, frameOffset_ = 0;
    int64_t startUs_ = 0;
    std::vector<unsigned char> body_;
    std::string inner_;
    size_t innerStart_ = 0;
};

}  // namespace

std::unique_ptr<CaptureWriter> MakeBlfWriter() {
    return std::make_unique<BlfWriter>();
}

std::unique_ptr<CaptureReader> MakeBlfReader(ByteSource &source) {
    return std::make_unique<BlfReader>(source);
}

}  // namespace kelpo
