// capture_format.h - the capture file formats kelpo dump writes and kelpo replay reads,
// chosen by a file's suffix as python-can chooses them (a .gz after it compresses the
// file), and the writer every format has: bytes before the first frame, one frame at a
// time, a gap where a logger went away, and the bytes that close the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/frame_text.h"

namespace kelpo {

enum class CaptureFormat { Log, Pcapng, Asc, Blf, Trc };

// "log", "pcapng", "asc", "blf", "trc": -F's words and the suffixes without the dot.
const char *CaptureFormatName(CaptureFormat format);
// False for a word that names no format.
bool ParseCaptureFormat(const std::string &word, CaptureFormat &format);
// The format a file name's suffix names (.log, .pcapng, .asc, .blf, .trc, each also
// with .gz behind it, any case); found false for another suffix (the format is then
// the candump log). gz: the name ends in .gz.
CaptureFormat FormatOfName(const std::string &name, bool &found, bool &gz);
// Binary formats are written as bytes, the text ones with the platform's line ends.
bool CaptureFormatIsBinary(CaptureFormat format);

// One received frame as a capture keeps it.
struct CapturedFrame {
    int64_t stampUs = 0;   // microseconds since 1970
    uint32_t channel = 1;  // from 1: the port, or with several loggers 2 * logger + port
    Frame frame;
};

// Writes one format. Every call appends bytes to out: the file is what the calls
// appended, in order. A writer holds no file: kelpo dump's file layer writes the bytes,
// so one writer serves files, standard output, rotation and compression alike.
class CaptureWriter {
public:
    virtual ~CaptureWriter() = default;
    // The bytes before the first frame; startUs is the file's start time (the first
    // frame's stamp, or the time the file was closed when it had none).
    virtual void Begin(int64_t startUs, std::string &out) = 0;
    virtual void Add(const CapturedFrame &frame, std::string &out) = 0;
    // A logger that went away at fromUs and came back at toUs, told in the file where
    // the format has a place for a remark (ASC and TRC comment lines; in pcapng an
    // interface statistics block of each of the logger's interfaces and a comment on its
    // next frame). channel: the logger's first (its port 1). False where the format has
    // none: the caller then tells it in its summary.
    virtual bool Gap(uint32_t channel, int64_t fromUs, int64_t toUs, const std::string &what, std::string &out) = 0;
    // Frames the writer holds back (BLF gathers frames into compressed containers) go
    // out: all of them when force, else when enough have gathered or they have waited
    // heldMs milliseconds of the caller's clock. Others write every frame at once.
    virtual void Drain(bool force, int64_t nowMs, std::string &out) {
        (void)force;
        (void)nowMs;
        (void)out;
    }
    // Frames added whose bytes the writer still holds back (see Drain).
    virtual uint64_t Held() const { return 0; }
    // The bytes that end the file.
    virtual void Finish(std::string &out) = 0;
    // For a file that can be written again at its start once whole: its first bytes as
    // they should then read (BLF's header with its counts and end time). Empty for the
    // others. fileSize: the file's size after Finish.
    virtual std::string FinalHeader(uint64_t fileSize) const {
        (void)fileSize;
        return {};
    }
    // What this format cannot keep of what the logger gives, said once ("the aux byte").
    virtual std::string Loses() const { return "the aux byte"; }
};

// interfaces: the names of channels 1, 2, ... (can1, can2, or 0000000A-can1 with
// several loggers), which the candump log writes and pcapng declares.
std::unique_ptr<CaptureWriter> MakeCaptureWriter(CaptureFormat format, const std::vector<std::string> &interfaces);

}  // namespace kelpo
