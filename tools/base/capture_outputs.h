// capture_outputs.h - where a dump's frames go: a candump log file, a pcapng file and
// the frames shown on standard output (the human view or the log format), each a
// RecordOutput whose writes are checked. The dump hands every frame here once; a
// writer that rotates files or starts on a trigger plugs in behind this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/output.h"
#include "formats/received_frames.h"

namespace kelpo {

struct CaptureChoice {
    std::string logName;   // candump log file ("-": standard output); empty: none
    std::string pcapName;  // pcapng file ("-": standard output); empty: none
    bool showFrames = false;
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
    // block too. A candump log has no place for it.
    void MarkGap(size_t source, int64_t startUs, int64_t endUs, const std::string &comment);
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
    std::vector<RecordOutput *> All() const;

    std::unique_ptr<RecordOutput> log_, pcap_, shown_;
    std::vector<std::string> pendingComments_;  // per source, for its next packet block
};

}  // namespace kelpo
