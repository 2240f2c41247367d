// capture_file.cpp - a capture output: the format's writer over checked files.
#include "base/capture_file.h"

#include <chrono>
#include <fstream>

namespace kelpo {

int64_t WallClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CaptureFile::CaptureFile(const std::string &name, CaptureFormat format, const RotationChoice &rotation,
                         const std::vector<std::string> &interfaces)
    : name_(name), format_(format), rotation_(rotation), interfaces_(interfaces) {
    staged_ = name != "-" && (rotation.Rotates() || rotation.gzip);
    if (staged_) finisher_ = std::make_unique<FileFinisher>(name, rotation);
    if (rotation.Rotates()) sequence_ = LastSequence(ExistingRotatedFiles(name));
    Open();
}

CaptureFile::~CaptureFile() = default;

std::string CaptureFile::Target() const {
    return name_ == "-" ? "standard output" : current_;
}

void CaptureFile::Open() {
    const int64_t now = WallClockMicroseconds();
    ++sequence_;
    std::string plain = name_;
    if (rotation_.gzip && plain.size() > 3 && plain.compare(plain.size() - 3, 3, ".gz") == 0)
        plain.resize(plain.size() - 3);
    final_ = rotation_.Rotates() && name_ != "-" ? RotatedName(plain, now, sequence_) : plain;
    current_ = staged_ ? final_ + ".part" : final_;
    output_ = std::make_unique<RecordOutput>(current_, CaptureFormatIsBinary(format_));
    writer_ = MakeCaptureWriter(format_, interfaces_);
    begun_ = false;
    size_ = 0;
    fileBase_ = added_;
    if (rotation_.everySeconds != 0) boundaryUs_ = NextBoundaryUs(now, rotation_.everySeconds);
}

bool CaptureFile::TimeIsUp(int64_t nowUs) const {
    return rotation_.everySeconds != 0 && nowUs >= boundaryUs_;
}

void CaptureFile::Write(const std::string &bytes) {
    if (bytes.empty()) return;
    output_->Add(bytes);
    size_ += bytes.size();
}

void CaptureFile::Add(const CapturedFrame &frame) {
    if (newFileDue_ ||
        (output_ && rotation_.Rotates() &&
         ((rotation_.maxBytes != 0 && size_ >= rotation_.maxBytes) || TimeIsUp(WallClockMicroseconds())))) {
        if (output_) CloseCurrent();
        newFileDue_ = false;
    }
    if (!output_) Open();
    bytes_.clear();
    if (!begun_) {
        writer_->Begin(frame.stampUs, bytes_);
        begun_ = true;
    }
    writer_->Add(frame, bytes_);
    ++added_;
    if (!bytes_.empty()) inBytes_ = added_ - writer_->Held();
    Write(bytes_);
}

bool CaptureFile::Gap(uint32_t channel, int64_t fromUs, int64_t toUs, const std::string &what) {
    if (!output_) Open();
    bytes_.clear();
    if (!begun_) {
        writer_->Begin(fromUs, bytes_);
        begun_ = true;
    }
    const bool placed = writer_->Gap(channel, fromUs, toUs, what, bytes_);
    Write(bytes_);
    return placed;
}

void CaptureFile::StartNewFile() {
    if (name_ != "-") newFileDue_ = true;
}

void CaptureFile::Flush() {
    if (!output_) return;
    bytes_.clear();
    writer_->Drain(false, WallClockMicroseconds() / 1000, bytes_);
    if (!bytes_.empty()) inBytes_ = added_ - writer_->Held();
    Write(bytes_);
    output_->Flush();
    written_ = inBytes_;
    // A file whose time is up closes now, so that it is whole by its boundary even when
    // no frame comes; the next file opens at the next frame.
    if (TimeIsUp(WallClockMicroseconds())) CloseCurrent();
}

void CaptureFile::CloseCurrent() {
    bytes_.clear();
    if (!begun_) writer_->Begin(WallClockMicroseconds(), bytes_);
    writer_->Finish(bytes_);
    Write(bytes_);
    inBytes_ = added_;
    output_->Close();
    written_ = inBytes_;
    const std::string header = writer_->FinalHeader(size_);
    if (!header.empty() && name_ != "-") {
        std::fstream file(current_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.write(header.data(), static_cast<std::streamsize>(header.size()));
        file.close();
        if (!file) throw WriteFailure(current_, EIO);
    }
    output_.reset();
    ++filesClosed_;
    if (staged_) finisher_->Finish(current_, final_);
}

void CaptureFile::Close() {
    if (output_) CloseCurrent();
    if (finisher_ && finisher_->Wait() != 0)
        throw ToolFailure("dump: some closed files could not be finished (see above)");
}

}  // namespace kelpo
