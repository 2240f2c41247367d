// capture_file.h - one capture output of kelpo dump in any format (chosen by suffix or
// -F), to a file or standard output, compressed when its name ends in .gz, rotated
// into a series of files when asked. Frames are switched between files, never split
// or doubled, and every file is closed whole (a BLF file's header rewritten with its
// counts and end time). Writes are checked as RecordOutput checks them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/capture_rotation.h"
#include "base/output.h"
#include "formats/capture_format.h"

namespace kelpo {

class CaptureFile {
public:
    // name: a file or "-"; gz: compress each file when closed (a name ending in .gz);
    // interfaces: the names of channels 1, 2, ... Opens the first file; throws ToolFailure.
    CaptureFile(const std::string &name, CaptureFormat format, const RotationChoice &rotation,
                const std::vector<std::string> &interfaces);
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // "standard output" or the file's name (the one being written), as messages say it.
    std::string Target() const;
    CaptureFormat Format() const { return format_; }
    // What the format cannot keep of a frame ("the aux byte").
    std::string Loses() const { return writer_->Loses(); }

    // One frame; before it, the file switches when its size or time is up.
    void Add(const CapturedFrame &frame);
    // A logger that went away (the dump's reconnect calls it; channel: its first);
    // false when the format has no place for it, so that the summary tells it instead.
    bool Gap(uint32_t channel, int64_t fromUs, int64_t toUs, const std::string &what);
    // The next frame goes into a new file (a trigger's new capture).
    void StartNewFile();
    // Writes what waits (and closes a file whose time is up); throws WriteFailure.
    void Flush();
    // Closes the last file and waits for the closed ones to be finished; throws
    // WriteFailure.
    void Close();

    // Frames in the bytes written so far, all files together.
    uint64_t Written() const { return written_; }
    // The files closed whole so far (their final names).
    uint64_t FilesClosed() const { return filesClosed_; }

private:
    void Open();
    void CloseCurrent();
    void Write(const std::string &bytes);
    bool TimeIsUp(int64_t nowUs) const;

    std::string name_;
    CaptureFormat format_;
    RotationChoice rotation_;
    std::vector<std::string> interfaces_;
    bool staged_ = false;  // written under NAME.part and finished by the finisher
    std::unique_ptr<FileFinisher> finisher_;
    std::unique_ptr<CaptureWriter> writer_;
    std::unique_ptr<RecordOutput> output_;
    std::string current_, final_;  // the file being written and its name once finished
    std::string bytes_;
    bool begun_ = false, newFileDue_ = false;
    uint64_t size_ = 0, sequence_ = 0, filesClosed_ = 0;
    uint64_t added_ = 0, inBytes_ = 0, written_ = 0, fileBase_ = 0;
    int64_t boundaryUs_ = 0;
};

// Microseconds since 1970 on the host's clock.
int64_t WallClockMicroseconds();

}  // namespace kelpo
