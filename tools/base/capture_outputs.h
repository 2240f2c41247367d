// capture_outputs.h - where a dump's frames go: a capture file in any format (-o, by
// suffix or -F), a pcapng file (-w), each a CaptureFile that may rotate, and the
// frames shown on standard output (the human view or the log format), a RecordOutput.
// Every write is checked. The dump hands every frame here once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/capture_choice.h"
#include "base/output.h"
#include "formats/received_frames.h"

namespace kelpo {

struct CaptureChoice {
    std::string logName;   // capture file, any format ("-": standard output); empty: none
    std::string pcapName;  // pcapng file ("-": standard output); empty: none
    bool showFrames = false;
    CaptureFileChoice files;  // -F, --rotate, --rotate-every, --keep, --gzip
};

class CaptureOutputs {
public:
    // Opens the files (throws ToolFailure); interfaces names the pcapng interfaces in
    // order, two a logger.
    CaptureOutputs(const CaptureChoice &choice, const std::vector<std::string> &interfaces);

    bool Showing() const { return shown_ != nullptr; }
    bool Logging() const { return log_ != nullptr; }

    // The frame into the files; source numbers the logger (its pcapng interfaces are
    // 2 * source and the next).
    void Add(const Received &received, size_t source, int64_t stampUs);
    // A gap in the source's frames (its logger was away): in pcapng an interface
    // statistics block for each of its interfaces, and the comment on its next packet
    // block too; a comment line in ASC and TRC. False when no file has a place for it
    // (a candump log, BLF): the summary tells it then.
    bool MarkGap(size_t source, int64_t startUs, int64_t endUs, const std::string &comment);
    // The next frame goes into new files (a trigger's next capture).
    void StartNewFiles();
    // One line (without its newline) onto standard output; only while Showing().
    void Show(const std::string &line);

    // Writes what waits; throws WriteFailure.
    void Flush();
    // Flushes and closes every output; throws WriteFailure.
    void Close();
    // After a write failed: closes the other outputs (their failures unsaid) and
    // returns the records the failed one wrote whole.
    uint64_t CloseAfter(const WriteFailure &failure);

private:
    std::vector<CaptureFile *> Files() const;

    std::unique_ptr<CaptureFile> log_, pcap_;
    std::unique_ptr<RecordOutput> shown_;
    bool lossTold_ = false;  // what the log file's format cannot keep, said once
};

}  // namespace kelpo
