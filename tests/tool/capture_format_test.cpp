// capture_format_test.cpp - the capture formats of kelpo dump and kelpo replay: every
// format written and read back to the same frames (in one piece, a byte at a time and
// through gzip), BLF's containers and final header, where the gap remarks go, the
// suffixes, and a table of malformed files per format, each refused with its place.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/capture_format.h"
#include "formats/capture_reader.h"
#include "formats/capture_time.h"
#include "formats/gzip_file.h"

namespace kelpo {
namespace {

// Bytes handed out at most chunk at a time.
class StringSource : public ByteSource {
public:
    explicit StringSource(std::string bytes, size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
    size_t Read(char *buffer, size_t size) override {
        const size_t n = std::min({size, chunk_, bytes_.size() - pos_});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    size_t chunk_, pos_ = 0;
};

std::string Gzipped(const std::string &plain) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

CapturedFrame Captured(int64_t stampUs, uint32_t channel, bool extended, bool remote, uint32_t id, uint8_t length,
                       std::vector<uint8_t> data = {}) {
    CapturedFrame c;
    c.stampUs = stampUs;
    c.channel = channel;
    c.frame.extended = extended;
    c.frame.remote = remote;
    c.frame.identifier = id;
    c.frame.length = length;
    for (size_t i = 0; i < data.size() && i < 8; ++i) c.frame.data[i] = data[i];
    return c;
}

// Frames of every shape a logger delivers, stamped to the microsecond across two
// ports (the start time not on a whole millisecond).
std::vector<CapturedFrame> Sample() {
    const int64_t t = 1798965555399306;
    return {
        Captured(t, 1, false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}),
        Captured(t + 1, 2, true, false, 0x1F334455, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}),
        Captured(t + 999, 1, false, false, 0x7FF, 0),
        Captured(t + 1000, 2, false, true, 0x001, 0),
        Captured(t + 123456789, 1, true, true, 0x00000002, 5),
        Captured(t + 3600000001, 2, false, false, 0x456, 12, {8, 7, 6, 5, 4, 3, 2, 1}),
    };
}

std::string Written(CaptureFormat format, const std::vector<CapturedFrame> &frames, uint64_t *headerFileSize = nullptr,
                    std::string *finalHeader = nullptr) {
    auto writer = MakeCaptureWriter(format, {"can1", "can2"});
    std::string out;
    writer->Begin(frames.empty() ? 0 : frames.front().stampUs, out);
    for (const CapturedFrame &frame : frames) writer->Add(frame, out);
    writer->Drain(true, 0, out);
    writer->Finish(out);
    if (finalHeader != nullptr) *finalHeader = writer->FinalHeader(out.size());
    if (headerFileSize != nullptr) *headerFileSize = out.size();
    return out;
}

std::vector<CaptureEntry> ReadAll(CaptureFormat format, ByteSource &source) {
    auto reader = MakeCaptureReader(format, source);
    std::vector<CaptureEntry> entries;
    for (CaptureEntry entry; reader->Next(entry);) entries.push_back(entry);
    return entries;
}

void ExpectSame(const std::vector<CapturedFrame> &written, const std::vector<CaptureEntry> &read, const char *how) {
    ASSERT_EQ(read.size(), written.size()) << how;
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(std::string(how) + " frame " + std::to_string(i));
        EXPECT_EQ(read[i].stampUs, written[i].stampUs);
        EXPECT_EQ(read[i].interface, "can" + std::to_string(written[i].channel));
        EXPECT_TRUE(read[i].frame == written[i].frame);
        EXPECT_EQ(read[i].sendable, written[i].frame.length <= 8) << read[i].why;
    }
}

class EveryReadFormat : public ::testing::TestWithParam<CaptureFormat> {};

TEST_P(EveryReadFormat, ReadsBackWhatItWroteWholeByteByByteAndGzipped) {
    const std::vector<CapturedFrame> frames = Sample();
    const std::string bytes = Written(GetParam(), frames);
    StringSource whole(bytes), bytewise(bytes, 1), compressed(Gzipped(bytes), 7);
    ExpectSame(frames, ReadAll(GetParam(), whole), "whole");
    ExpectSame(frames, ReadAll(GetParam(), bytewise), "a byte at a time");
    auto gunzipped = Gunzip(compressed);
    ExpectSame(frames, ReadAll(GetParam(), *gunzipped), "gzipped");
}

TEST_P(EveryReadFormat, AGapRemarkIsSkippedByTheReader) {
    auto writer = MakeCaptureWriter(GetParam(), {"can1", "can2"});
    std::vector<CapturedFrame> frames = Sample();
    std::string out;
    writer->Begin(frames[0].stampUs, out);
    writer->Add(frames[0], out);
    const bool placed = writer->Gap(1, frames[0].stampUs + 10, frames[1].stampUs, "logger 0000000A went away", out);
    EXPECT_EQ(placed, GetParam() == CaptureFormat::Asc || GetParam() == CaptureFormat::Trc);
    if (placed) {
        EXPECT_NE(out.find("logger 0000000A went away"), std::string::npos);
    }
    writer->Add(frames[1], out);
    writer->Drain(true, 0, out);
    writer->Finish(out);
    StringSource source(out);
    ExpectSame({frames[0], frames[1]}, ReadAll(GetParam(), source), "with a gap");
}

std::string FormatTestName(const ::testing::TestParamInfo<CaptureFormat> &format) {
    return CaptureFormatName(format.param);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryReadFormat,
                         ::testing::Values(CaptureFormat::Log, CaptureFormat::Asc, CaptureFormat::Blf,
                                           CaptureFormat::Trc),
                         FormatTestName);

uint32_t Le32(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(Blf, ManyFramesSpanContainersAndTheFinalHeaderCountsThem) {
    std::vector<CapturedFrame> frames;
    for (uint32_t i = 0; i < 10000; ++i) {
        frames.push_back(Captured(1700000000000000 + i * 37, 1 + i % 2, i % 3 == 0, false, i % 0x7FF, 8,
                                  {uint8_t(i), uint8_t(i >> 8), 1, 2, 3, 4, 5, 6}));
    }
    uint64_t size = 0;
    std::string header;
    const std::string bytes = Written(CaptureFormat::Blf, frames, &size, &header);
    ASSERT_EQ(header.size(), 144u);
    EXPECT_EQ(header.substr(0, 4), "LOGG");
    EXPECT_EQ(Le32(header, 16), size);    // file size
    EXPECT_EQ(Le32(header, 32), 10000u);  // objects
    EXPECT_EQ(Le32(bytes, 32), 0u);       // counts unknown until the file is whole
    size_t containers = 0;
    for (size_t at = 144; at + 16 <= bytes.size(); at += Le32(bytes, at + 8) + Le32(bytes, at + 8) % 4) {
        ASSERT_EQ(bytes.substr(at, 4), "LOBJ");
        EXPECT_EQ(Le32(bytes, at + 12), 10u);  // a log container
        ++containers;
    }
    EXPECT_EQ(containers, 4u);  // 2730 frames of 48 bytes a container
    StringSource source(header + bytes.substr(144), 4096);
    std::vector<CaptureEntry> read = ReadAll(CaptureFormat::Blf, source);
    ExpectSame(frames, read, "many");
}

TEST(Blf, HeldFramesGoOutOnceASecondOrWhenForced) {
    auto writer = MakeCaptureWriter(CaptureFormat::Blf, {"can1", "can2"});
    std::string out;
    writer->Begin(0, out);
    const size_t header = out.size();
    writer->Add(Captured(5, 1, false, false, 1, 0), out);
    writer->Drain(false, 1000, out);  // the first drain after a second
    EXPECT_GT(out.size(), header);
    const size_t first = out.size();
    writer->Add(Captured(6, 1, false, false, 1, 0), out);
    writer->Drain(false, 1500, out);
    EXPECT_EQ(out.size(), first);  // held: not a second yet
    writer->Drain(true, 1500, out);
    EXPECT_GT(out.size(), first);
}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(Pcapng, AGapMarksTheLoggersInterfacesAndItsNextFrame) {
    auto writer = MakeCaptureWriter(CaptureFormat::Pcapng, {"A-can1", "A-can2", "B-can1", "B-can2"});
    std::string out;
    writer->Begin(0, out);
    EXPECT_TRUE(writer->Gap(3, 1, 2, "logger B went away", out));  // logger B: channels 3 and 4
    EXPECT_EQ(Occurrences(out, "logger B went away"), 2u);         // a statistics block each
    writer->Add(Captured(3, 1, false, false, 0x10, 1, {9}), out);  // logger A's frame: no comment
    EXPECT_EQ(Occurrences(out, "logger B went away"), 2u);
    writer->Add(Captured(4, 4, false, false, 0x10, 1, {9}), out);
    EXPECT_EQ(Occurrences(out, "logger B went away"), 3u);
    writer->Add(Captured(5, 3, false, false, 0x10, 1, {9}), out);
    EXPECT_EQ(Occurrences(out, "logger B went away"), 3u);  // once only
}

TEST(CaptureFormatNames, SuffixChoosesTheFormatAndGz) {
    struct Case {
        const char *name;
        CaptureFormat format;
        bool found, gz;
    } cases[] = {
        {"a.log", CaptureFormat::Log, true, false},       {"a.BLF", CaptureFormat::Blf, true, false},
        {"x/a.asc.gz", CaptureFormat::Asc, true, true},   {"a.trc", CaptureFormat::Trc, true, false},
        {"a.pcapng", CaptureFormat::Pcapng, true, false}, {"a.txt", CaptureFormat::Log, false, false},
        {"a.gz", CaptureFormat::Log, false, true},        {"blf", CaptureFormat::Log, false, false},
    };
    for (const Case &c : cases) {
        bool found = false, gz = false;
        EXPECT_EQ(FormatOfName(c.name, found, gz), c.format) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(gz, c.gz) << c.name;
    }
}

struct Malformed {
    CaptureFormat format;
    std::string bytes;
    const char *where, *why;  // substrings of the error
};

std::string BlfWith(size_t at, const std::string &patch) {
    std::string bytes = Written(CaptureFormat::Blf, Sample());
    bytes.replace(at, patch.size(), patch);
    return bytes;
}

TEST(MalformedFiles, EachIsRefusedWithItsLineOrOffset) {
    const std::string asc = "date Sun Jan 03 09:41:00.123 am 2027\nbase hex  timestamps absolute\n";
    const std::string trc = ";$FILEVERSION=2.1\n;$STARTTIME=46390.5\n;$COLUMNS=N,O,T,B,I,d,R,L,D\n";
    const std::string blf = Written(CaptureFormat::Blf, Sample());
    const Malformed cases[] = {
        {CaptureFormat::Log, "(1.000000) can1 123#11\n(2.000000) can1 12G#11\n", "2", "hexadecimal"},
        {CaptureFormat::Log, std::string("(1.000000) can1 123#11\0\n", 24), "1", "NUL"},
        {CaptureFormat::Asc, "LOGG\x90\0\0\0 binary", "1", "not an ASC"},
        {CaptureFormat::Asc, " 0.000100 1  123 Rx d 4 11 22\n", "1", "no date, base"},
        {CaptureFormat::Asc, asc + " 0.000100 1  123 Rx d 4 11 22\n", "3", "length 4 but 2 data bytes"},
        {CaptureFormat::Asc, asc + " 0.000100 1  123 Rx d 99 11\n", "3", "length code"},
        {CaptureFormat::Asc, asc + " 0.000100 1  800 Rx d 1 11\n", "3", "identifier"},
        {CaptureFormat::Asc, asc + " 0.0a0100 1  123 Rx d 1 11\n", "3", "time"},
        {CaptureFormat::Asc, "date Sun Foo 03 09:41:00 2027\n", "1", "date"},
        {CaptureFormat::Asc, asc + std::string(" 0.1 1 1 Rx d 1 1\0", 18), "3", "NUL"},
        {CaptureFormat::Trc, "      1         0.123 DT  1     0123 Rx -  1    11\n", "1", "no ';' header"},
        {CaptureFormat::Trc, trc + "      1         0.123 DT  1     0123 Rx -  4    11 22\n", "4", "length 4 but 2"},
        {CaptureFormat::Trc, trc + "      1         0.123 DT  1     0123 Rx -  16   11\n", "4", "length code"},
        {CaptureFormat::Trc, trc + "      1         x.123 DT  1     0123 Rx -  1    11\n", "4", "time offset"},
        {CaptureFormat::Trc, trc + "      1         0.123 DT\n", "4", "too few fields"},
        {CaptureFormat::Trc, ";$FILEVERSION=3.0\n  1  0.1 DT 1 0123 Rx - 0\n", "2", "version 3.0"},
        {CaptureFormat::Trc, ";$STARTTIME=banana\n", "1", "start time"},
        {CaptureFormat::Blf, "LOGX" + blf.substr(4), "offset 0", "not a BLF"},
        {CaptureFormat::Blf, "LOG", "offset 3", "ends inside the file header"},
        {CaptureFormat::Blf, blf.substr(0, 100), "offset 100", "ends inside the file header"},
        {CaptureFormat::Blf, blf.substr(0, 144 + 10), "offset 154", "ends inside an object header"},
        {CaptureFormat::Blf, blf.substr(0, blf.size() - 20), "offset", "ends inside an object"},
        {CaptureFormat::Blf, BlfWith(4, std::string("\x01\0\0\0", 4)), "offset 4", "file header of 1 bytes"},
        {CaptureFormat::Blf, BlfWith(144, "LOBX"), "offset 144", "LOBJ expected"},
        {CaptureFormat::Blf, BlfWith(152, "\xFF\xFF\xFF\x7F"), "offset 152", "object of 2147483647 bytes"},
        {CaptureFormat::Blf, BlfWith(168, "\xFF\xFF\xFF\x7F"), "offset 168", "unpacked"},
        {CaptureFormat::Blf, BlfWith(160, "\x07\0"), "offset 160", "unknown compression 7"},
        {CaptureFormat::Blf, BlfWith(180, std::string(8, '\x55')), "offset 144", "does not unpack"},
    };
    for (const Malformed &c : cases) {
        StringSource source(c.bytes);
        try {
            ReadAll(c.format, source);
            ADD_FAILURE() << CaptureFormatName(c.format) << " read without complaint: " << c.why;
        } catch (const FormatError &error) {
            EXPECT_NE(error.where.find(c.where), std::string::npos) << error.what() << " (expected " << c.where << ")";
            EXPECT_NE(error.why.find(c.why), std::string::npos) << error.what() << " (expected " << c.why << ")";
        }
    }
}

TEST(MalformedFiles, AGzipStreamCutShortOrCorruptIsAnError) {
    const std::string bytes = Gzipped(Written(CaptureFormat::Asc, Sample()));
    for (const std::string &broken :
         {bytes.substr(0, bytes.size() / 2), bytes.substr(0, 10) + "garbage!" + bytes.substr(18)}) {
        StringSource compressed(broken);
        auto plain = Gunzip(compressed);
        EXPECT_THROW(ReadAll(CaptureFormat::Asc, *plain), FormatError);
    }
}

TEST(GzipFileTest, CompressesAWholeFileOrSaysWhyNot) {
    const std::string folder = ::testing::TempDir();
    const std::string plain = folder + "/kelpo_gzip_test.asc", packed = plain + ".gz";
    const std::string bytes = Written(CaptureFormat::Asc, Sample());
    std::FILE *file = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::string why;
    ASSERT_TRUE(GzipFile(plain, packed, why)) << why;
    file = std::fopen(packed.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string compressed(1 << 16, '\0');
    compressed.resize(std::fread(&compressed[0], 1, compressed.size(), file));
    std::fclose(file);
    StringSource source(compressed);
    auto unpacked = Gunzip(source);
    ExpectSame(Sample(), ReadAll(CaptureFormat::Asc, *unpacked), "gzipped file");
    EXPECT_FALSE(GzipFile(folder + "/no such file", packed, why));
    EXPECT_NE(why.find("no such file"), std::string::npos) << why;
    std::remove(plain.c_str());
    std::remove(packed.c_str());
}

TEST(TextReaders, ReadWhatOtherToolsWrite) {
    // Vector's decimal base with relative times, events that are no frames, an error
    // frame and a CAN FD line; PEAK's 1.1 and 2.0 (no bus column).
    const std::string asc =
        "date Sat Jan 02 14:00:00 2027\nbase dec  timestamps relative\nno internal events logged\n"
        "Begin Triggerblock Sat Jan 02 02:00:00.500 pm 2027\n   0.000000 Start of measurement\n"
        "   1.000000 1  291             Rx   d 2 222 173  Length = 0 BitCount = 64 ID = 291\n"
        "   0.500000 2  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\n"
        "   0.250000 2  ErrorFrame\n"
        "   0.250000 CANFD   1 Rx 100  1 0 8 8 11 22 33 44 55 66 77 88 0 0 1000 0 0 0 0 0\n"
        "End TriggerBlock\n";
    StringSource ascSource(asc);
    std::vector<CaptureEntry> read = ReadAll(CaptureFormat::Asc, ascSource);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].frame.identifier, 291u);
    EXPECT_EQ(read[0].frame.data[0], 222);
    EXPECT_EQ(read[1].stampUs - read[0].stampUs, 750000);  // relative to the events before
    EXPECT_FALSE(read[1].sendable);
    EXPECT_EQ(read[2].why, "CAN FD");
    EXPECT_EQ(read[2].interface, "can1");

    const std::string v11 =
        ";$FILEVERSION=1.1\n;$STARTTIME=46390.5\n     1)      1059.9  Rx     0300  8  00 00 00 00 "
        "04 00 00 00\n     2)      1060.1  Warng  FFFFFFFF  4  00 00 00 08  BUSHEAVY\n"
        "     3)      1070.0  Rx 18EFFF00  1  AA\n";
    StringSource v11Source(v11);
    read = ReadAll(CaptureFormat::Trc, v11Source);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].stampUs - read[0].stampUs, 10100);
    EXPECT_TRUE(read[1].frame.extended);
    const std::string v20 =
        ";$FILEVERSION=2.0\n;$STARTTIME=46390.5\n;$COLUMNS=N,O,T,I,d,l,D\n"
        "      1         0.500 DT     0123 Rx 2  11 22\n      2         0.600 ST Rx 00000000\n";
    StringSource v20Source(v20);
    read = ReadAll(CaptureFormat::Trc, v20Source);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].frame.length, 2);
    EXPECT_EQ(read[0].frame.data[1], 0x22);
}

TEST(CaptureTime, UtcFieldsOfMomentsAroundTheCalendarsEdges) {
    struct Case {
        int64_t stampUs;
        int year, month, day, weekday, hour, minute, second, millisecond;
    } cases[] = {
        {0, 1970, 1, 1, 4, 0, 0, 0, 0},
        {-1, 1969, 12, 31, 3, 23, 59, 59, 999},
        {951782400000000 + 999, 2000, 2, 29, 2, 0, 0, 0, 0},
        {1798965555399306, 2027, 1, 3, 0, 8, 39, 15, 399},
        {4102444799999999, 2099, 12, 31, 4, 23, 59, 59, 999},
    };
    for (const Case &c : cases) {
        const CalendarTime t = UtcCalendar(c.stampUs);
        EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.weekday, t.hour, t.minute, t.second, t.millisecond}),
                  std::vector<int>({c.year, c.month, c.day, c.weekday, c.hour, c.minute, c.second, c.millisecond}))
            << c.stampUs;
    }
}

}  // namespace
}  // namespace kelpo
