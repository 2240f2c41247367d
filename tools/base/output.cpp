// output.cpp - checked writes to standard output and to capture files.
#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/tool_platform.h"

namespace kelpo {

namespace {

std::string Reason(int error) {
    std::string reason = std::strerror(error);
    if (error == EPIPE) reason += " (its reader has gone)";
    return reason;
}

// The error of a stdio failure; errno as the failed write left it, else EIO.
int StdioError() {
    return errno != 0 ? errno : EIO;
}

}  // namespace

WriteFailure::WriteFailure(const std::string &what, int error)
    : ToolFailure("writing " + what + ": " + Reason(error)), target(what), errorNumber(error) {}

void PrintText(const std::string &text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
        throw WriteFailure("standard output", StdioError());
    }
}

void Print(const char *format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) throw ToolFailure("formatting output");
    if (static_cast<size_t>(length) < sizeof small) {
        PrintText(std::string(small, static_cast<size_t>(length)));
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.pop_back();
    PrintText(text);
}

void FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw WriteFailure("standard output", StdioError());
}

RecordOutput::RecordOutput(const std::string &name, bool binary) : name_(name) {
    if (name == "-") {
        // What earlier commands printed through stdio goes first.
        FlushStandardOutput();
        fd_ = StandardOutputFd();
    } else {
        int error = 0;
        fd_ = OpenFileForWriting(name, binary, error);
        if (fd_ < 0) throw ToolFailure("opening " + name + " for writing: " + std::strerror(error));
        ownsFd_ = true;
    }
    committed_ = FileOffset(fd_);
}

RecordOutput::~RecordOutput() {
    int error = 0;
    if (ownsFd_) CloseFile(fd_, error);
}

std::string RecordOutput::Target() const {
    return name_ == "-" ? "standard output" : name_;
}

void RecordOutput::Flush() {
    if (pending_.empty() || failed_) return;
    int error = 0;
    if (!WriteAll(fd_, pending_.data(), pending_.size(), error)) {
        failed_ = true;
        // A write cut short leaves part of a record; what was whole stays.
        if (committed_ >= 0) TruncateFile(fd_, committed_);
        throw WriteFailure(Target(), error);
    }
    written_ += pendingRecords_;
    pending_.clear();
    pendingRecords_ = 0;
    if (committed_ >= 0) committed_ = FileOffset(fd_);
}

void RecordOutput::Close() {
    Flush();
    if (!ownsFd_) return;
    ownsFd_ = false;
    int error = 0;
    if (!CloseFile(fd_, error)) throw WriteFailure(Target(), error);
}

}  // namespace kelpo
