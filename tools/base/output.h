// output.h - the tool's writes, every one checked. A failed write ends the command
// with the system's reason (exit status 1), standard output included, so that output
// lost to a full disk or to a reader that has gone is never reported as success.
// Captures write whole records: after a failure a file is cut back to the last record
// written whole, so it always ends on a whole line or block.
#pragma once

#include <cstdint>
#include <string>

#include "host/printf_format.h"
#include "host/tool_errors.h"

namespace kelpo {

// A write that failed; what() is "writing WHAT: REASON".
struct WriteFailure : ToolFailure {
    WriteFailure(const std::string &what, int error);
    std::string target;  // WHAT
    int errorNumber;     // the system's error number
};

// Writes to standard output through stdio, checked; throws WriteFailure.
void Print(const char *format, ...) KELPO_PRINTF_FORMAT(1, 2);
void PrintText(const std::string &text);
// Flushes standard output; throws WriteFailure.
void FlushStandardOutput();

// A capture written record by record to a file or to standard output ("-"). Records
// wait in memory until Flush writes them in one go.
class RecordOutput {
public:
    // Creates or empties the file (binary: as bytes, else as text); throws ToolFailure.
    RecordOutput(const std::string &name, bool binary);
    ~RecordOutput();
    RecordOutput(const RecordOutput &) = delete;
    RecordOutput &operator=(const RecordOutput &) = delete;

    const std::string &Name() const { return name_; }
    // "standard output" or the file's name, as messages say it.
    std::string Target() const;

    // One whole record (a frame's line or block); header: bytes that are no frame's record
    // (before the first record, or a marker between records).
    void Add(const std::string &record) {
        pending_ += record;
        ++pendingRecords_;
    }
    void AddHeader(const std::string &bytes) { pending_ += bytes; }

    // Writes what waits. On failure cuts a file back to its last whole record and
    // throws WriteFailure; the output then takes no more writes.
    void Flush();
    // Flushes and closes; throws WriteFailure.
    void Close();

    // Records written whole so far.
    uint64_t Written() const { return written_; }

private:
    std::string name_;
    int fd_ = -1;
    bool ownsFd_ = false;
    bool failed_ = false;
    long long committed_ = -1;  // the file's size after the last whole record; -1: no position
    std::string pending_;
    uint64_t pendingRecords_ = 0;
    uint64_t written_ = 0;
};

}  // namespace kelpo
